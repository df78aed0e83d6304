#include "engine/text/tokenizer/tokenizer.hpp"
#include <algorithm>

#include <stdexcept>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "engine/text/tokenizer/bpe.hpp"
#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/loader.hpp"
#include "engine/text/tokenizer/models.hpp"
#include "engine/text/tokenizer/text_file.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {

struct Tokenizer::Impl {
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post_processor;
  std::unique_ptr<Decoder> decoder;
  AddedVocabulary added;
  std::size_t vocab_size = 0;

  void encode_text(std::string_view text, bool at_origin, std::vector<std::uint32_t>& ids) const {
    const auto to_model = [&](std::string_view piece, bool) { model->tokenize(piece, ids); };
    if (pre_tokenizer)
      pre_tokenizer->split(text, at_origin, to_model);
    else
      model->tokenize(text, ids);
  }
};

namespace {

std::vector<AddedToken> read_added_tokens(const nlohmann::json& j) {
  std::vector<AddedToken> out;
  if (j.is_null()) return out;
  if (!j.is_array()) json_field::fail("\"added_tokens\" must be a list");
  for (const auto& t : j) {
    if (!t.is_object() || !t.contains("content") || !t["content"].is_string() ||
        !t.contains("id") || !t["id"].is_number_unsigned() ||
        t["id"].get<std::uint64_t>() > 0xFFFFFFFFull)
      json_field::fail(
          "every added token needs a \"content\" string and an unsigned 32-bit \"id\"");
    AddedToken a;
    a.content = t["content"].get<std::string>();
    a.id = t["id"].get<std::uint32_t>();
    a.special = json_field::bool_or(t, "special", false);
    a.single_word = json_field::bool_or(t, "single_word", false);
    a.lstrip = json_field::bool_or(t, "lstrip", false);
    a.rstrip = json_field::bool_or(t, "rstrip", false);
    a.normalized = json_field::bool_or(t, "normalized", !a.special);
    if (!a.content.empty()) out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Tokenizer Tokenizer::from_json(std::string_view json_text) {
  ModelTables tables;
  const nlohmann::json j = load_document(json_text, tables);
  if (!j.is_object()) json_field::fail("tokenizer.json must hold an object");
  auto impl = std::make_shared<Impl>();
  const auto model = j.find("model");
  if (model == j.end() || !model->is_object()) json_field::fail("tokenizer.json has no \"model\"");
  impl->model = make_model(*model, tables);
  impl->normalizer = make_normalizer(j.value("normalizer", nlohmann::json()));
  impl->pre_tokenizer = make_pre_tokenizer(j.value("pre_tokenizer", nlohmann::json()));
  impl->post_processor = make_post_processor(j.value("post_processor", nlohmann::json()));
  impl->decoder = make_decoder(j.value("decoder", nlohmann::json()));
  impl->added = AddedVocabulary(read_added_tokens(j.value("added_tokens", nlohmann::json())),
                                impl->normalizer.get());
  impl->vocab_size = impl->model->vocab_size();
  std::unordered_map<std::string_view, bool> seen;
  for (const AddedToken& t : impl->added.tokens())
    if (!impl->model->token_to_id(t.content) && seen.emplace(t.content, true).second)
      ++impl->vocab_size;
  return Tokenizer(std::move(impl));
}

Tokenizer Tokenizer::from_file(const std::filesystem::path& path) {
  return from_json(read_text_file(path));
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  return encode(text, add_special_tokens, {});
}

namespace {

// Answers, for ranges that come in order of their starts, whether they overlap a literal: one
// sweep over the sorted literals in all, however many ranges and literals there are.
class LiteralCursor {
 public:
  explicit LiteralCursor(std::span<const Tokenizer::Literal> literals) : literals_(literals) {}

  bool overlaps(std::size_t begin, std::size_t end) {
    while (at_ < literals_.size() && literals_[at_].end <= begin) ++at_;
    return at_ < literals_.size() && literals_[at_].begin < end;
  }
  // The literals from the one overlaps() last stopped at.
  std::span<const Tokenizer::Literal> rest() const { return literals_.subspan(at_); }

 private:
  std::span<const Tokenizer::Literal> literals_;
  std::size_t at_ = 0;
};

// Token segments that overlap a literal become text again, joined with their neighbours.
void unmatch_literals(std::vector<Segment>& segments,
                      std::span<const Tokenizer::Literal> literals) {
  if (literals.empty()) return;
  LiteralCursor cursor(literals);
  std::vector<Segment> out;
  out.reserve(segments.size());
  for (Segment seg : segments) {
    if (seg.is_token && cursor.overlaps(seg.begin, seg.end)) seg.is_token = false;
    if (!seg.is_token && !out.empty() && !out.back().is_token) {
      out.back().end = seg.end;
      continue;
    }
    out.push_back(seg);
  }
  segments = std::move(out);
}

}  // namespace

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text, bool add_special_tokens,
                                             std::span<const Literal> literals) const {
  if (const auto bad = utf8::find_invalid(text))
    throw std::invalid_argument("tokenizer: " + utf8::describe(text, *bad));
  const Impl& t = *impl_;
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 8);
  std::vector<Segment> raw, normalized;
  t.added.split(text, false, raw);
  unmatch_literals(raw, literals);
  LiteralCursor cursor(literals);
  std::string buffer;
  for (const Segment& seg : raw) {
    if (seg.is_token) {
      ids.push_back(seg.id);
      continue;
    }
    const bool at_origin = seg.begin == 0;
    std::string_view part = text.substr(seg.begin, seg.end - seg.begin);
    if (t.normalizer) {
      buffer.assign(part);
      t.normalizer->normalize(buffer);
      part = buffer;
    }
    t.added.split(part, true, normalized);
    if (cursor.overlaps(seg.begin, seg.end)) {
      if (part == text.substr(seg.begin, seg.end - seg.begin)) {
        // Normalisation changed nothing, so offsets in the part are offsets in the text.
        std::vector<Tokenizer::Literal> shifted;
        for (const auto& l : cursor.rest()) {
          if (l.begin >= seg.end) break;
          shifted.push_back(
              {std::max(l.begin, seg.begin) - seg.begin, std::min(l.end, seg.end) - seg.begin});
        }
        unmatch_literals(normalized, shifted);
      } else {
        normalized.assign(1, Segment{0, part.size(), false, 0});
      }
    }
    for (const Segment& n : normalized) {
      if (n.is_token)
        ids.push_back(n.id);
      else if (n.end > n.begin)
        t.encode_text(part.substr(n.begin, n.end - n.begin), at_origin && n.begin == 0, ids);
    }
  }
  if (t.post_processor) return t.post_processor->process(std::move(ids), add_special_tokens);
  return ids;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  const Impl& t = *impl_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (const std::uint32_t id : ids) {
    const std::string* token = t.added.token(id);
    if (!token) token = t.model->id_to_token(id);
    if (!token) continue;
    if (skip_special_tokens && t.added.is_special(*token)) continue;
    tokens.push_back(*token);
  }
  if (!t.decoder) {
    std::string out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i) out += ' ';
      out += tokens[i];
    }
    return out;
  }
  t.decoder->decode_chain(tokens);
  std::string out;
  for (const std::string& s : tokens) out += s;
  // Decoders that work on bytes repair what they produce; others pass token text, which
  // is valid already. Check anyway so callers can rely on valid UTF-8.
  return utf8::repair(out);
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  if (const std::uint32_t* id = impl_->added.id(token)) return *id;
  if (const std::uint32_t* id = impl_->model->token_to_id(token)) return *id;
  return std::nullopt;
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (const std::string* s = impl_->added.token(id)) return *s;
  return model_token(id);
}

std::optional<std::string> Tokenizer::model_token(std::uint32_t id) const {
  if (const std::string* s = impl_->model->id_to_token(id)) return *s;
  return std::nullopt;
}

const std::vector<AddedToken>& Tokenizer::added_tokens() const {
  return impl_->added.tokens();
}

std::size_t Tokenizer::vocab_size() const {
  return impl_->vocab_size;
}

std::vector<std::pair<std::string, std::uint32_t>> Tokenizer::vocabulary() const {
  std::unordered_map<std::string, std::uint32_t> merged;
  for (const auto& [token, id] : impl_->model->vocabulary()) merged.emplace(token, id);
  for (const AddedToken& t : impl_->added.tokens()) merged.insert_or_assign(t.content, t.id);
  return {merged.begin(), merged.end()};
}

}  // namespace vorn::text::tokenizer
