// Decoders: ByteLevel, Metaspace, Replace, ByteFallback, Fuse, Strip, WordPiece, BPEDecoder,
// CTC and Sequence. Each works on the list of token strings and hands the list on.

#include "engine/text/tokenizer/byte_level.hpp"
#include "engine/text/tokenizer/components.hpp"
#include "engine/text/tokenizer/pattern.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

using json_field::fail;

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t last = 0, pos = 0;
  while ((pos = s.find(from, last)) != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
  }
  if (last == 0) return;
  out.append(s, last);
  s = std::move(out);
}

class ByteLevel final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string bytes;
    for (const std::string& t : tokens) {
      // A token with a character outside the byte alphabet passes as its own bytes.
      const std::size_t mark = bytes.size();
      bool mapped = true;
      std::size_t pos = 0;
      while (pos < t.size()) {
        const int b = byte_level::byte_of(utf8::next(t, pos));
        if (b < 0) {
          mapped = false;
          break;
        }
        bytes += static_cast<char>(b);
      }
      if (!mapped) {
        bytes.resize(mark);
        bytes += t;
      }
    }
    tokens.assign(1, utf8::repair(bytes));
  }
};

class Metaspace final : public Decoder {
 public:
  Metaspace(std::string replacement, bool prepends)
      : replacement_(std::move(replacement)), prepends_(prepends) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replace_all(tokens[i], replacement_, i == 0 && prepends_ ? "" : " ");
  }

 private:
  std::string replacement_;
  bool prepends_;
};

class Replace final : public Decoder {
 public:
  Replace(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) t = pattern_.replace(t, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xAB>" names the byte 0xAB; a sign before one digit is accepted, as integer parsing
// of the two characters would.
int fallback_byte(const std::string& t) {
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  if (t[3] == '+') return hex_digit(t[4]);
  const int hi = hex_digit(t[3]), lo = hex_digit(t[4]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

class ByteFallback final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    out.reserve(tokens.size());
    std::string pending;
    const auto flush = [&] {
      if (pending.empty()) return;
      if (utf8::valid(pending))
        out.push_back(pending);
      else
        for (std::size_t i = 0; i < pending.size(); ++i) out.emplace_back("\xEF\xBF\xBD");
      pending.clear();
    };
    for (std::string& t : tokens) {
      const int b = fallback_byte(t);
      if (b >= 0) {
        pending += static_cast<char>(b);
        continue;
      }
      flush();
      out.push_back(std::move(t));
    }
    flush();
    tokens = std::move(out);
  }
};

class Fuse final : public Decoder {
 public:
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::string all;
    for (const std::string& t : tokens) all += t;
    tokens.assign(1, std::move(all));
  }
};

class Strip final : public Decoder {
 public:
  Strip(char32_t content, std::size_t start, std::size_t stop)
      : content_(content), start_(start), stop_(stop) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::string& t : tokens) {
      std::vector<std::size_t> starts;  // byte offset of every character
      std::vector<char32_t> chars;
      std::size_t pos = 0;
      while (pos < t.size()) {
        starts.push_back(pos);
        chars.push_back(utf8::next(t, pos));
      }
      std::size_t start_cut = 0;
      while (start_cut < start_ && start_cut < chars.size() && chars[start_cut] == content_)
        ++start_cut;
      std::size_t stop_cut = chars.size();
      for (std::size_t i = 0; i < stop_ && stop_cut > 0 && chars[stop_cut - 1] == content_; ++i)
        --stop_cut;
      // Cuts that meet leave nothing (the reference implementation panics there).
      if (stop_cut < start_cut) stop_cut = start_cut;
      const std::size_t b0 = start_cut < chars.size() ? starts[start_cut] : t.size();
      const std::size_t b1 = stop_cut < chars.size() ? starts[stop_cut] : t.size();
      t = t.substr(b0, b1 - b0);
    }
  }

 private:
  char32_t content_;
  std::size_t start_, stop_;
};

std::string cleanup(std::string s) {
  static const std::pair<std::string_view, std::string_view> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},    {" ,", ","},
      {" ' ", "'"},  {" n't", "n't"}, {" 'm", "'m"},  {" do not", " don't"},
      {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : kRules) replace_all(s, from, to);
  return s;
}

class WordPiece final : public Decoder {
 public:
  WordPiece(std::string prefix, bool clean) : prefix_(std::move(prefix)), clean_(clean) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      std::string& t = tokens[i];
      if (i != 0) {
        if (t.compare(0, prefix_.size(), prefix_) == 0) {
          // The first occurrence of the prefix goes, wherever it stands.
          t.erase(0, prefix_.size());
        } else {
          t.insert(0, " ");
        }
      }
      if (clean_) t = cleanup(std::move(t));
    }
  }

 private:
  std::string prefix_;
  bool clean_;
};

class BpeDecoder final : public Decoder {
 public:
  explicit BpeDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (std::size_t i = 0; i < tokens.size(); ++i)
      replace_all(tokens[i], suffix_, i + 1 == tokens.size() ? "" : " ");
  }

 private:
  std::string suffix_;
};

class Ctc final : public Decoder {
 public:
  Ctc(std::string pad, std::string delimiter, bool clean)
      : pad_(std::move(pad)), delimiter_(std::move(delimiter)), clean_(clean) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i > 0 && tokens[i] == tokens[i - 1]) continue;
      std::string t = tokens[i];
      replace_all(t, pad_, "");
      if (clean_) {
        t = cleanup(std::move(t));
        replace_all(t, delimiter_, " ");
      }
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }

 private:
  std::string pad_, delimiter_;
  bool clean_;
};

class Sequence final : public Decoder {
 public:
  explicit Sequence(std::vector<std::unique_ptr<Decoder>> steps) : steps_(std::move(steps)) {}
  void decode_chain(std::vector<std::string>& tokens) const override {
    for (const auto& s : steps_) s->decode_chain(tokens);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> steps_;
};

char32_t one_char(const std::string& s, const char* what) {
  if (utf8::count(s) != 1) fail(std::string(what) + " must be one character");
  std::size_t p = 0;
  return utf8::next(s, p);
}

}  // namespace

std::unique_ptr<Decoder> make_decoder(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  const std::string& type = json_field::type_of(j, "decoder");
  if (type == "ByteLevel") return std::make_unique<ByteLevel>();
  if (type == "Metaspace") {
    const std::string replacement = json_field::string_or(j, "replacement", "\xE2\x96\x81");
    one_char(replacement, "Metaspace replacement");
    const std::string scheme = json_field::string_or(j, "prepend_scheme", "always");
    if (scheme != "always" && scheme != "first" && scheme != "never")
      fail("unknown prepend_scheme \"" + scheme + "\"");
    if (j.contains("add_prefix_space") && j["add_prefix_space"].is_boolean() &&
        !j["add_prefix_space"].get<bool>() && scheme != "never")
      fail("Metaspace add_prefix_space false does not match prepend_scheme \"" + scheme + "\"");
    return std::make_unique<Metaspace>(replacement, scheme != "never");
  }
  if (type == "Replace") {
    if (!j.contains("pattern")) fail("Replace decoder needs a \"pattern\"");
    return std::make_unique<Replace>(Pattern::from_json(j["pattern"]),
                                     json_field::string_or(j, "content", ""));
  }
  if (type == "ByteFallback") return std::make_unique<ByteFallback>();
  if (type == "Fuse") return std::make_unique<Fuse>();
  if (type == "Strip") {
    const auto number = [&](const char* key) -> std::size_t {
      const auto it = j.find(key);
      if (it == j.end() || it->is_null()) return 0;
      if (!it->is_number_unsigned()) fail(std::string("Strip \"") + key + "\" must be a count");
      return it->get<std::size_t>();
    };
    return std::make_unique<Strip>(
        one_char(json_field::string_or(j, "content", " "), "Strip content"), number("start"),
        number("stop"));
  }
  if (type == "WordPiece")
    return std::make_unique<WordPiece>(json_field::string_or(j, "prefix", "##"),
                                       json_field::bool_or(j, "cleanup", true));
  if (type == "BPEDecoder")
    return std::make_unique<BpeDecoder>(json_field::string_or(j, "suffix", "</w>"));
  if (type == "CTC")
    return std::make_unique<Ctc>(json_field::string_or(j, "pad_token", "<pad>"),
                                 json_field::string_or(j, "word_delimiter_token", "|"),
                                 json_field::bool_or(j, "cleanup", true));
  if (type == "Sequence") {
    const auto it = j.find("decoders");
    if (it == j.end() || !it->is_array()) fail("Sequence decoder needs \"decoders\"");
    std::vector<std::unique_ptr<Decoder>> steps;
    for (const auto& step : *it)
      if (auto d = make_decoder(step)) steps.push_back(std::move(d));
    return std::make_unique<Sequence>(std::move(steps));
  }
  fail("unknown decoder type \"" + type + "\"");
}

}  // namespace vorn::text::tokenizer
