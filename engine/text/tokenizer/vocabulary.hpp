#pragma once
// A token vocabulary: strings to ids with lookups by string view, and ids back to strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn_text::tokenizer {

struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Vocabulary {
public:
    void reserve(std::size_t n) { ids_.reserve(n); }
    // A later entry for the same string wins, as a JSON object's last member does.
    void add(std::string token, std::uint32_t id);

    const std::uint32_t* find(std::string_view token) const {
        const auto it = ids_.find(token);
        return it == ids_.end() ? nullptr : &it->second;
    }
    const std::string* token(std::uint32_t id) const {
        return id < tokens_.size() && present_[id] ? &tokens_[id] : nullptr;
    }
    std::size_t size() const { return ids_.size(); }
    std::vector<std::pair<std::string_view, std::uint32_t>> entries() const;

private:
    std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids_;
    std::vector<std::string> tokens_;
    std::vector<bool> present_;
};

}  // namespace vorn_text::tokenizer
