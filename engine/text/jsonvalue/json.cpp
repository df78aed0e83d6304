#include "engine/text/jsonvalue/json.hpp"

#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "common/jsonl/escape.hpp"
#include "common/jsonl/writer.hpp"
#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::json {

bool Number::is_integer() const {
  return text.find_first_of(".eE") == std::string::npos;
}

const Value* Object::find(std::string_view key) const {
  for (const Member& member : members_) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

void Object::set(std::string key, Value value) {
  for (Member& member : members_) {
    if (member.first == key) {
      member.second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(key), std::move(value));
}

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Value document() {
    if (const auto invalid = utf8::find_invalid(text_)) {
      at_ = invalid->offset;
      fail("invalid UTF-8 in JSON text");
    }
    Value value = read_value(0);
    skip_space();
    if (at_ < text_.size()) fail("trailing characters");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    // Line and column of the byte the reader stopped at, both from 1.
    std::size_t line = 1;
    std::size_t column = 0;
    const std::size_t end = std::min(at_ + 1, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    throw Error(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  void skip_space() {
    while (at_ < text_.size() && is_space(text_[at_])) ++at_;
  }

  bool at_end() const { return at_ >= text_.size(); }

  Value read_value(std::size_t depth) {
    skip_space();
    if (at_end()) fail("EOF while parsing a value");
    switch (text_[at_]) {
      case '{':
        return read_object(depth + 1);
      case '[':
        return read_array(depth + 1);
      case '"':
        return Value(read_string());
      case 't':
        return literal("true", Value(true));
      case 'f':
        return literal("false", Value(false));
      case 'n':
        return literal("null", Value(nullptr));
      default:
        if (text_[at_] == '-' || is_digit(text_[at_])) return Value(read_number());
        fail("expected value");
    }
  }

  Value literal(std::string_view word, Value value) {
    for (char c : word) {
      if (at_end()) fail("EOF while parsing a value");
      if (text_[at_] != c) fail("expected ident");
      ++at_;
    }
    return value;
  }

  void enter(std::size_t depth) {
    if (depth > kMaxDepth) fail("recursion limit exceeded");
  }

  Value read_array(std::size_t depth) {
    enter(depth);
    ++at_;
    Array items;
    skip_space();
    if (!at_end() && text_[at_] == ']') {
      ++at_;
      return Value(std::move(items));
    }
    for (;;) {
      items.push_back(read_value(depth));
      skip_space();
      if (at_end()) fail("EOF while parsing a list");
      if (text_[at_] == ']') {
        ++at_;
        return Value(std::move(items));
      }
      if (text_[at_] != ',') fail("expected `,` or `]`");
      ++at_;
      skip_space();
      if (!at_end() && text_[at_] == ']') fail("trailing comma");
    }
  }

  Value read_object(std::size_t depth) {
    enter(depth);
    ++at_;
    Object object;
    std::unordered_map<std::string, std::size_t> index;
    skip_space();
    if (!at_end() && text_[at_] == '}') {
      ++at_;
      return Value(std::move(object));
    }
    for (;;) {
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (text_[at_] != '"') fail("key must be a string");
      std::string key = read_string();
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (text_[at_] != ':') fail("expected `:`");
      ++at_;
      Value member = read_value(depth);
      place(object, index, std::move(key), std::move(member));
      skip_space();
      if (at_end()) fail("EOF while parsing an object");
      if (text_[at_] == '}') {
        ++at_;
        return Value(std::move(object));
      }
      if (text_[at_] != ',') fail("expected `,` or `}`");
      ++at_;
      skip_space();
      if (!at_end() && text_[at_] == '}') fail("trailing comma");
    }
  }

  // Large objects get a key index so that reading stays linear.
  static void place(Object& object, std::unordered_map<std::string, std::size_t>& index,
                    std::string key, Value value) {
    auto& members = object.members();
    if (members.size() < 16) {
      object.set(std::move(key), std::move(value));
      return;
    }
    if (index.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first, i);
    }
    const auto [slot, inserted] = index.emplace(key, members.size());
    if (!inserted) {
      members[slot->second].second = std::move(value);
      return;
    }
    members.emplace_back(std::move(key), std::move(value));
  }

  Number read_number() {
    const std::size_t start = at_;
    if (text_[at_] == '-') ++at_;
    if (at_end()) fail("EOF while parsing a value");
    if (text_[at_] == '0') {
      ++at_;
    } else if (is_digit(text_[at_])) {
      while (!at_end() && is_digit(text_[at_])) ++at_;
    } else {
      fail("invalid number");
    }
    if (!at_end() && text_[at_] == '.') {
      ++at_;
      if (at_end() || !is_digit(text_[at_]))
        fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && is_digit(text_[at_])) ++at_;
    }
    if (!at_end() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (!at_end() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (at_end() || !is_digit(text_[at_]))
        fail(at_end() ? "EOF while parsing a value" : "invalid number");
      while (!at_end() && is_digit(text_[at_])) ++at_;
    }
    return Number{std::string(text_.substr(start, at_ - start))};
  }

  std::uint32_t read_hex4() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = text_[at_];
      std::uint32_t digit = 0;
      if (is_digit(c)) {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        fail("invalid escape");
      }
      value = value * 16 + digit;
      ++at_;
    }
    return value;
  }

  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char c = text_[at_++];
    if (c != 'u') {
      const int plain = vorn::jsonl::short_escape(static_cast<unsigned char>(c));
      if (plain < 0) {
        --at_;
        fail("invalid escape");
      }
      out.push_back(static_cast<char>(plain));
      return;
    }
    std::uint32_t cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
        fail("unexpected end of hex escape");
      }
      at_ += 2;
      const std::uint32_t low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
  }

  std::string read_string() {
    ++at_;  // opening quote
    std::string out;
    for (;;) {
      if (at_end()) fail("EOF while parsing a string");
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++at_;
      if (c == '\\') {
        read_escape(out);
      } else {
        out.push_back(c);
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

class Writer {
 public:
  Writer(std::string& out, const Format& format) : out_(out), format_(format) {}

  void value(const Value& v) {
    std::visit([this](const auto& data) { write(data); }, v.data());
  }

 private:
  void write(std::nullptr_t) { out_ += "null"; }
  void write(bool b) { out_ += b ? "true" : "false"; }
  void write(const Number& n) {
    if (format_.number != nullptr) {
      format_.number(out_, n);
    } else {
      out_ += n.text;
    }
  }
  void write(const std::string& s) { write_string(out_, s); }
  void write(const Array& items) {
    out_.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += format_.item_separator;
      value(items[i]);
    }
    out_.push_back(']');
  }
  void write(const Object& object) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : object.members()) {
      if (!first) out_ += format_.item_separator;
      first = false;
      write_string(out_, key);
      out_ += format_.key_separator;
      value(member);
    }
    out_.push_back('}');
  }

  std::string& out_;
  const Format& format_;
};

}  // namespace

Value parse(std::string_view text) {
  return Reader(text).document();
}

void write_string(std::string& out, std::string_view text) {
  // The same escaping as the small programs' JSON lines: short forms, \u00xx for the rest of
  // the control characters, everything else as it is.
  vorn::jsonl::write_string(out, text);
}

void write(std::string& out, const Value& value, const Format& format) {
  Writer(out, format).value(value);
}

std::string write(const Value& value, const Format& format) {
  std::string out;
  write(out, value, format);
  return out;
}

}  // namespace vorn::text::json
