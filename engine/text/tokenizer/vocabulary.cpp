#include "text/tokenizer/vocabulary.hpp"

namespace vorn_text::tokenizer {

void Vocabulary::add(std::string token, std::uint32_t id) {
    if (id >= tokens_.size()) {
        const std::size_t n = std::max<std::size_t>(id + 1, tokens_.size() + tokens_.size() / 2);
        tokens_.resize(n);
        present_.resize(n, false);
    }
    tokens_[id] = token;
    present_[id] = true;
    ids_.insert_or_assign(std::move(token), id);
}

std::vector<std::pair<std::string_view, std::uint32_t>> Vocabulary::entries() const {
    std::vector<std::pair<std::string_view, std::uint32_t>> out;
    out.reserve(ids_.size());
    for (const auto& [token, id] : ids_) out.emplace_back(token, id);
    return out;
}

}  // namespace vorn_text::tokenizer
