#include "engine/grammar/core/tokenizer_info.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <numeric>

#include "engine/grammar/core/grammar.hpp"
#include "engine/grammar/core/utf8.hpp"

namespace vorn::grammar {
namespace {

// Byte-level BPE shows each byte as a printable character: printable Latin-1 bytes as
// themselves, the others as U+0100 onwards in byte order.
std::array<std::int32_t, 0x144> char_to_byte_table() {
  std::array<std::int32_t, 0x144> table{};
  table.fill(-1);
  std::uint32_t next = 0x100;
  for (std::uint32_t b = 0; b < 256; ++b) {
    bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    table[printable ? b : next++] = static_cast<std::int32_t>(b);
  }
  return table;
}

std::string decode_byte_level(std::string_view token) {
  static const auto kTable = char_to_byte_table();
  std::string out;
  std::size_t i = 0;
  while (i < token.size()) {
    std::uint32_t cp = 0;
    auto n = decode_utf8(token.substr(i), cp);
    if (n == 0 || cp >= kTable.size() || kTable[cp] < 0) return std::string(token);
    out += static_cast<char>(kTable[cp]);
    i += n;
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string decode_byte_fallback(std::string_view token) {
  if (token.size() == 6 && token.substr(0, 3) == "<0x" && token[5] == '>' &&
      hex_value(token[3]) >= 0 && hex_value(token[4]) >= 0) {
    return std::string(1, static_cast<char>(hex_value(token[3]) * 16 + hex_value(token[4])));
  }
  static constexpr std::string_view kSpaceMark = "\xE2\x96\x81";
  std::string out;
  for (std::size_t i = 0; i < token.size();) {
    if (token.substr(i, 3) == kSpaceMark) {
      out += ' ';
      i += 3;
    } else {
      out += token[i++];
    }
  }
  return out;
}

bool decoder_is_byte_fallback(const nlohmann::json& d, int depth) {
  if (!d.is_object() || depth > 8) return false;
  auto type = d.value("type", std::string());
  if (type == "ByteFallback" || type == "Metaspace") return true;
  if (type == "Replace") {
    auto pattern = d.find("pattern");
    if (pattern != d.end() && pattern->is_object()) {
      auto s = pattern->find("String");
      if (s != pattern->end() && *s == "\xE2\x96\x81") return true;
    }
  }
  if (type == "Sequence" && d.contains("decoders") && d["decoders"].is_array()) {
    for (const auto& x : d["decoders"]) {
      if (decoder_is_byte_fallback(x, depth + 1)) return true;
    }
  }
  return false;
}

bool decoder_is_byte_level(const nlohmann::json& d, int depth) {
  if (!d.is_object() || depth > 8) return false;
  if (d.value("type", std::string()) == "ByteLevel") return true;
  if (d.value("type", std::string()) == "Sequence" && d.contains("decoders") &&
      d["decoders"].is_array()) {
    for (const auto& x : d["decoders"]) {
      if (decoder_is_byte_level(x, depth + 1)) return true;
    }
  }
  return false;
}

}  // namespace

std::string decode_token(std::string_view token, VocabType type) {
  switch (type) {
    case VocabType::BYTE_LEVEL: return decode_byte_level(token);
    case VocabType::BYTE_FALLBACK: return decode_byte_fallback(token);
    case VocabType::RAW: break;
  }
  return std::string(token);
}

VocabType vocab_type_of(std::string_view tokenizer_json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(tokenizer_json);
  } catch (const nlohmann::json::exception& e) {
    fail(std::string("tokenizer.json is not JSON: ") + e.what());
  }
  if (!doc.is_object() || !doc.contains("decoder")) return VocabType::RAW;
  const auto& d = doc["decoder"];
  if (decoder_is_byte_level(d, 0)) return VocabType::BYTE_LEVEL;
  if (decoder_is_byte_fallback(d, 0)) return VocabType::BYTE_FALLBACK;
  return VocabType::RAW;
}

TokenizerInfo::TokenizerInfo(const std::vector<std::string>& encoded_vocab, VocabType vocab_type,
                             std::int32_t vocab_size,
                             std::optional<std::vector<std::int32_t>> stop_ids,
                             bool add_prefix_space, std::vector<std::int32_t> special_ids) {
  auto impl = std::make_shared<Impl>();
  if (encoded_vocab.size() > static_cast<std::size_t>(kMaxRepeatCount)) fail("vocabulary too large");
  auto n = static_cast<std::int32_t>(encoded_vocab.size());
  if (vocab_size < 0) vocab_size = n;
  if (vocab_size < n) {
    fail("vocabulary size " + std::to_string(vocab_size) + " is below the " +
         std::to_string(n) + " token strings");
  }
  impl->type = vocab_type;
  impl->vocab_size = vocab_size;
  impl->add_prefix_space = add_prefix_space;
  impl->decoded.reserve(encoded_vocab.size());
  for (const auto& t : encoded_vocab) impl->decoded.push_back(decode_token(t, vocab_type));

  auto check_id = [&](std::int32_t id, const char* what) {
    if (id < 0 || id >= vocab_size) {
      fail(std::string(what) + " id " + std::to_string(id) + " is outside the vocabulary");
    }
  };
  if (stop_ids) {
    for (auto id : *stop_ids) check_id(id, "stop");
    impl->stop_ids = *stop_ids;
  } else {
    static const std::array<std::string_view, 7> kStopNames{
        "</s>", "<|endoftext|>", "<|im_end|>", "<|eot_id|>", "<|end_of_text|>", "<eos>",
        "<end_of_turn>"};
    for (std::int32_t id = 0; id < n; ++id) {
      if (std::find(kStopNames.begin(), kStopNames.end(), encoded_vocab[id]) != kStopNames.end()) {
        impl->stop_ids.push_back(id);
      }
    }
  }
  for (auto id : special_ids) check_id(id, "special");
  impl->special_ids = std::move(special_ids);

  impl->text_token.assign(static_cast<std::size_t>(vocab_size), false);
  for (std::int32_t id = 0; id < n; ++id) impl->text_token[id] = !impl->decoded[id].empty();
  for (auto id : impl->special_ids) impl->text_token[id] = false;
  for (auto id : impl->stop_ids) impl->text_token[id] = false;

  for (std::int32_t id = 0; id < n; ++id) {
    if (impl->text_token[id]) impl->sorted.push_back(id);
  }
  const auto& dec = impl->decoded;
  std::sort(impl->sorted.begin(), impl->sorted.end(),
            [&](std::int32_t a, std::int32_t b) { return dec[a] < dec[b] || (dec[a] == dec[b] && a < b); });
  auto count = impl->sorted.size();
  impl->position.assign(static_cast<std::size_t>(vocab_size), -1);
  for (std::size_t i = 0; i < count; ++i)
    impl->position[static_cast<std::size_t>(impl->sorted[i])] = static_cast<std::int32_t>(i);
  impl->sorted_begin.reserve(count + 1);
  for (auto id : impl->sorted) {
    impl->sorted_begin.push_back(static_cast<std::uint32_t>(impl->sorted_text.size()));
    impl->sorted_text += dec[static_cast<std::size_t>(id)];
  }
  impl->sorted_begin.push_back(static_cast<std::uint32_t>(impl->sorted_text.size()));
  impl->lcp.assign(count, 0);
  impl->subtree_end.assign(count, static_cast<std::int32_t>(count));
  for (std::size_t i = 1; i < count; ++i) {
    const auto& a = dec[impl->sorted[i - 1]];
    const auto& b = dec[impl->sorted[i]];
    std::size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
    impl->lcp[i] = static_cast<std::int32_t>(k);
  }
  // Subtree end: the first later token whose shared prefix drops below this token's length.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < count; ++i) {
    while (!open.empty() &&
           static_cast<std::size_t>(impl->lcp[i]) < dec[impl->sorted[open.back()]].size()) {
      impl->subtree_end[open.back()] = static_cast<std::int32_t>(i);
      open.pop_back();
    }
    open.push_back(i);
  }
  impl_ = std::move(impl);
}

std::size_t TokenizerInfo::PrefixRunEnd(std::size_t i, std::size_t len) const {
  const auto& sorted = impl_->sorted;
  const auto& dec = impl_->decoded;
  std::string_view prefix = dec[static_cast<std::size_t>(sorted[i])];
  if (len >= prefix.size()) return static_cast<std::size_t>(impl_->subtree_end[i]);
  if (i + 1 >= sorted.size() || static_cast<std::size_t>(impl_->lcp[i + 1]) < len) return i + 1;
  prefix = prefix.substr(0, len);
  // Tokens with the prefix form one run; search its end.
  std::size_t lo = i + 1, hi = sorted.size();
  while (lo < hi) {
    auto mid = lo + (hi - lo) / 2;
    std::string_view t = dec[static_cast<std::size_t>(sorted[mid])];
    if (t.substr(0, len) == prefix) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool TokenizerInfo::IsStopToken(std::int32_t id) const {
  return std::find(impl_->stop_ids.begin(), impl_->stop_ids.end(), id) != impl_->stop_ids.end();
}

}  // namespace vorn::grammar
