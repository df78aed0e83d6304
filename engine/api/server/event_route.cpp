#include "engine/api/server/event_route.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::engine::api {
namespace {

// Longest number token read: 18 characters hold no integer beyond 64 bits and no fraction
// that overflows a double. Exponents are left to the full reader.
constexpr std::size_t kNumberChars = 18;

bool digit(char c) { return c >= '0' && c <= '9'; }

bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) {
  if (digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// The place in a line that both readers below move through.
class Cursor {
 protected:
  explicit Cursor(std::string_view text) : s_(text) {}

  bool at(char c) const { return at_ < s_.size() && s_[at_] == c; }

  void space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }

  bool word(std::string_view text) {
    if (s_.substr(at_, text.size()) != text) return false;
    at_ += text.size();
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

// A strict recursive reader that only says yes or no; bounded by kRouteDepth.
class Scanner : Cursor {
 public:
  explicit Scanner(std::string_view text) : Cursor(text) {}

  std::optional<EventRoute> event() {
    space();
    if (!at('{')) return std::nullopt;
    EventRoute route;
    if (!object(1, &route)) return std::nullopt;
    space();
    if (at_ != s_.size() || !have_type_ || !have_id_) return std::nullopt;
    return route;
  }

 private:
  std::uint8_t byte(std::size_t i) const { return static_cast<std::uint8_t>(s_[i]); }

  bool value(std::size_t depth) {
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return depth <= kRouteDepth && object(depth, nullptr);
      case '[': return depth <= kRouteDepth && array(depth);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // At '{'. `route` is set for the event object itself, whose "type" and "id" it takes.
  bool object(std::size_t depth, EventRoute* route) {
    ++at_;
    space();
    if (at('}')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!at('"')) return false;
      std::string_view key;
      if (!string(&key)) return false;
      space();
      if (!at(':')) return false;
      ++at_;
      space();
      if (route != nullptr) {
        // A key with escapes might spell "type" or "id"; a repeated one would replace it.
        if (key.data() == nullptr) return false;
        std::string_view* target = nullptr;
        bool* seen = nullptr;
        if (key == "type") {
          target = &route->type;
          seen = &have_type_;
        } else if (key == "id") {
          target = &route->id;
          seen = &have_id_;
        }
        if (target != nullptr) {
          if (*seen || !at('"') || !string(target) || target->data() == nullptr) return false;
          *seen = true;
        } else if (!value(depth + 1)) {
          return false;
        }
      } else if (!value(depth + 1)) {
        return false;
      }
      space();
      if (at('}')) {
        ++at_;
        return true;
      }
      if (!at(',')) return false;
      ++at_;
      space();
    }
  }

  // At '['.
  bool array(std::size_t depth) {
    ++at_;
    space();
    if (at(']')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value(depth + 1)) return false;
      space();
      if (at(']')) {
        ++at_;
        return true;
      }
      if (!at(',')) return false;
      ++at_;
      space();
    }
  }

  // At '"'. With `plain`, the string's bytes are given there when it holds no escape (and a
  // null view when it does).
  bool string(std::string_view* plain) {
    const std::size_t start = ++at_;
    bool escaped = false;
    while (at_ < s_.size()) {
      const std::uint8_t c = byte(at_);
      if (c == '"') {
        if (plain != nullptr) *plain = escaped ? std::string_view() : s_.substr(start, at_ - start);
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++at_;
      } else if (!multibyte()) {
        return false;
      }
    }
    return false;
  }

  // At '\\'. Surrogate escapes, which pair up across escapes, are left to the full reader.
  bool escape() {
    if (at_ + 1 >= s_.size()) return false;
    const char c = s_[at_ + 1];
    if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      at_ += 2;
      return true;
    }
    if (c != 'u' || at_ + 6 > s_.size()) return false;
    int code = 0;
    for (std::size_t i = at_ + 2; i < at_ + 6; ++i) {
      if (!hex(s_[i])) return false;
      code = code * 16 + hex_value(s_[i]);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;
    at_ += 6;
    return true;
  }

  // One UTF-8 sequence of two to four bytes, as RFC 3629 allows them.
  bool multibyte() {
    const std::size_t length = text::utf8::valid_length(s_, at_);
    if (length < 2) return false;
    at_ += length;
    return true;
  }

  bool number() {
    const std::size_t start = at_;
    if (at('-')) ++at_;
    if (at('0')) {
      ++at_;
    } else if (at_ < s_.size() && digit(s_[at_])) {
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    } else {
      return false;
    }
    if (at('.')) {
      ++at_;
      if (at_ >= s_.size() || !digit(s_[at_])) return false;
      while (at_ < s_.size() && digit(s_[at_])) ++at_;
    }
    if (at('e') || at('E')) return false;
    return at_ - start <= kNumberChars;
  }

  bool have_type_ = false;
  bool have_id_ = false;
};

// Builds the value of text that `Scanner` accepted. It still checks every step, and gives up
// (`failed`) at anything outside that subset, so that the caller can fall back on the general
// reader.
class Builder : Cursor {
 public:
  explicit Builder(std::string_view text) : Cursor(text) {}

  std::optional<Json> event() {
    space();
    Json out = value(1);
    space();
    if (failed_ || at_ != s_.size() || !out.is_object()) return std::nullopt;
    return out;
  }

 private:

  Json fail() {
    failed_ = true;
    return Json();
  }

  Json value(std::size_t depth) {
    if (failed_ || at_ >= s_.size() || depth > kRouteDepth + 1) return fail();
    switch (s_[at_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        std::string text;
        if (!string(text)) return fail();
        return Json(std::move(text));
      }
      case 't': return word("true") ? Json(true) : fail();
      case 'f': return word("false") ? Json(false) : fail();
      case 'n': return word("null") ? Json(nullptr) : fail();
      default: return number();
    }
  }

  Json object(std::size_t depth) {
    ++at_;
    Json out = Json::object();
    space();
    if (at('}')) {
      ++at_;
      return out;
    }
    for (;;) {
      std::string key;
      if (!at('"') || !string(key)) return fail();
      space();
      if (!at(':')) return fail();
      ++at_;
      space();
      // As the general reader: a repeated key keeps its first place and takes the later value.
      out[key] = value(depth + 1);
      if (failed_) return Json();
      space();
      if (at('}')) {
        ++at_;
        return out;
      }
      if (!at(',')) return fail();
      ++at_;
      space();
    }
  }

  Json array(std::size_t depth) {
    ++at_;
    Json out = Json::array();
    space();
    if (at(']')) {
      ++at_;
      return out;
    }
    for (;;) {
      out.push_back(value(depth + 1));
      if (failed_) return Json();
      space();
      if (at(']')) {
        ++at_;
        return out;
      }
      if (!at(',')) return fail();
      ++at_;
      space();
    }
  }

  // At '"'; the decoded text. Bytes were checked as UTF-8 by the scanner.
  bool string(std::string& out) {
    ++at_;
    for (;;) {
      const std::size_t plain = s_.find_first_of("\"\\", at_);
      if (plain == std::string_view::npos) return false;
      out.append(s_.data() + at_, plain - at_);
      at_ = plain;
      if (s_[at_] == '"') {
        ++at_;
        return true;
      }
      if (at_ + 1 >= s_.size()) return false;
      const char c = s_[at_ + 1];
      at_ += 2;
      switch (c) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          if (at_ + 4 > s_.size()) return false;
          unsigned code = 0;
          for (std::size_t i = at_; i < at_ + 4; ++i) {
            if (!hex(s_[i])) return false;
            code = code * 16 + static_cast<unsigned>(hex_value(s_[i]));
          }
          at_ += 4;
          if (code >= 0xD800 && code <= 0xDFFF) return false;
          text::utf8::append(out, static_cast<char32_t>(code));
          break;
        }
        default: return false;
      }
    }
  }

  // As the general reader types them: a fraction is a double, a minus sign a signed integer,
  // anything else an unsigned one.
  Json number() {
    const std::size_t start = at_;
    bool fraction = false;
    while (at_ < s_.size() && (digit(s_[at_]) || s_[at_] == '-' || s_[at_] == '.')) {
      fraction = fraction || s_[at_] == '.';
      ++at_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (at_ == start || at_ - start > kNumberChars || at('e') || at('E')) return fail();
    if (fraction) {
      double value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last) return fail();
      return Json(value);
    }
    if (*first == '-') {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (error != std::errc() || end != last) return fail();
      return Json(value);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last) return fail();
    return Json(value);
  }

  bool failed_ = false;
};

// Longer lines go to the general reader, which indexes the members of large objects.
constexpr std::size_t kBuiltBytes = 64 * 1024;

}  // namespace

std::optional<EventRoute> route_event(std::string_view line) { return Scanner(line).event(); }

Json routed_value(std::string_view line) {
  if (line.size() < kBuiltBytes && route_event(line)) {
    if (auto built = Builder(line).event()) return std::move(*built);
  }
  return parse_json(line);
}

}  // namespace vorn::engine::api
