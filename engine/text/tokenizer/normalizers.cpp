// Normalizers: NFC, NFD, NFKC, NFKD, Lowercase, Strip, StripAccents, Replace, Prepend,
// ByteLevel, BertNormalizer and Sequence.

#include <utf8proc.h>

#include "engine/text/tokenizer/byte_level.hpp"
#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/pattern.hpp"
#include "engine/text/tokenizer/precompiled.hpp"
#include "engine/text/tokenizer/unicode.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::bool_or;
using json_field::fail;

class UnicodeForm final : public Normalizer {
 public:
  explicit UnicodeForm(unicode::Form form) : form_(form) {}
  void normalize(std::string& text) const override { text = unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class Lowercase final : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = unicode::lowercase(text); }
};

class Strip final : public Normalizer {
 public:
  Strip(bool left, bool right) : left_(left), right_(right) {}
  void normalize(std::string& text) const override {
    std::size_t begin = 0, end = text.size();
    if (left_) {
      while (begin < end) {
        std::size_t p = begin;
        if (!unicode::is_whitespace(utf8::next(text, p))) break;
        begin = p;
      }
    }
    if (right_) {
      while (end > begin) {
        std::size_t s = end - 1;
        while (s > begin && (static_cast<unsigned char>(text[s]) & 0xC0) == 0x80) --s;
        std::size_t p = s;
        if (!unicode::is_whitespace(utf8::next(text, p))) break;
        end = s;
      }
    }
    text = text.substr(begin, end - begin);
  }

 private:
  bool left_, right_;
};

void strip_marks(std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = utf8::next(text, pos);
    if (!unicode::is_mark_nonspacing(c)) out.append(text, start, pos - start);
  }
  text = std::move(out);
}

class StripAccents final : public Normalizer {
 public:
  void normalize(std::string& text) const override { strip_marks(text); }
};

class Replace final : public Normalizer {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void normalize(std::string& text) const override { text = pattern_.replace(text, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class Prepend final : public Normalizer {
 public:
  explicit Prepend(std::string prefix) : prefix_(std::move(prefix)) {}
  void normalize(std::string& text) const override {
    if (!text.empty()) text.insert(0, prefix_);
  }

 private:
  std::string prefix_;
};

class ByteLevelNormalizer final : public Normalizer {
 public:
  void normalize(std::string& text) const override { text = byte_level::encode(text); }
};

bool is_chinese(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_bert_control(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF ||
         cat == UTF8PROC_CATEGORY_CO || cat == UTF8PROC_CATEGORY_CS;  // unassigned code points stay
}

class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean, bool chinese, bool strip, bool lower)
      : clean_(clean), chinese_(chinese), strip_(strip), lower_(lower) {}
  void normalize(std::string& text) const override {
    if (clean_ || chinese_) {
      std::string out;
      out.reserve(text.size());
      std::size_t pos = 0;
      while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = utf8::next(text, pos);
        if (clean_ && (c == 0 || c == 0xFFFD || is_bert_control(c))) continue;
        if (clean_ && unicode::is_whitespace(c)) {
          out += ' ';
          continue;
        }
        if (chinese_ && is_chinese(c)) {
          out += ' ';
          out.append(text, start, pos - start);
          out += ' ';
          continue;
        }
        out.append(text, start, pos - start);
      }
      text = std::move(out);
    }
    if (strip_) {
      text = unicode::normalize(text, unicode::Form::Nfd);
      strip_marks(text);
    }
    if (lower_) text = unicode::lowercase(text);
  }

 private:
  bool clean_, chinese_, strip_, lower_;
};

class Sequence final : public Normalizer {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  void normalize(std::string& text) const override {
    for (const auto& s : steps_) s->normalize(text);
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

}  // namespace

std::unique_ptr<Normalizer> make_normalizer(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  const std::string& type = json_field::type_of(j, "normalizer");
  if (type == "NFC") return std::make_unique<UnicodeForm>(unicode::Form::Nfc);
  if (type == "NFD") return std::make_unique<UnicodeForm>(unicode::Form::Nfd);
  if (type == "NFKC") return std::make_unique<UnicodeForm>(unicode::Form::Nfkc);
  if (type == "NFKD") return std::make_unique<UnicodeForm>(unicode::Form::Nfkd);
  if (type == "Lowercase") return std::make_unique<Lowercase>();
  if (type == "Strip")
    return std::make_unique<Strip>(bool_or(j, "strip_left", true), bool_or(j, "strip_right", true));
  if (type == "StripAccents") return std::make_unique<StripAccents>();
  if (type == "ByteLevel") return std::make_unique<ByteLevelNormalizer>();
  if (type == "Replace") {
    if (!j.contains("pattern")) fail("Replace needs a \"pattern\"");
    return std::make_unique<Replace>(Pattern::from_json(j["pattern"]),
                                     json_field::string_or(j, "content", ""));
  }
  if (type == "Prepend") return std::make_unique<Prepend>(json_field::string_or(j, "prepend", ""));
  if (type == "BertNormalizer") {
    const bool lower = bool_or(j, "lowercase", true);
    return std::make_unique<BertNormalizer>(bool_or(j, "clean_text", true),
                                            bool_or(j, "handle_chinese_chars", true),
                                            bool_or(j, "strip_accents", lower), lower);
  }
  if (type == "Precompiled") {
    // An empty table changes nothing.
    const auto it = j.find("precompiled_charsmap");
    if (it == j.end() || it->is_null() ||
        (it->is_string() && it->get_ref<const std::string&>().empty()))
      return std::make_unique<Sequence>(std::vector<std::unique_ptr<Normalizer>>{});
    if (!it->is_string()) fail("precompiled_charsmap must be a base64 string");
    return std::make_unique<Precompiled>(decode_base64(it->get_ref<const std::string&>()));
  }
  if (type == "Sequence") {
    const auto it = j.find("normalizers");
    if (it == j.end() || !it->is_array()) fail("Sequence normalizer needs \"normalizers\"");
    std::vector<std::unique_ptr<Normalizer>> steps;
    for (const auto& step : *it)
      if (auto n = make_normalizer(step)) steps.push_back(std::move(n));
    return std::make_unique<Sequence>(std::move(steps));
  }
  fail("unknown normalizer type \"" + type + "\"");
}

}  // namespace vorn::text::tokenizer
