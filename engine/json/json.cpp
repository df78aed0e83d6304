#include "engine/json/json.hpp"

#include <cmath>
#include <cstddef>
#include <exception>
#include <istream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::engine {
namespace {

// Objects of this many members find their keys through a hash index while being read.
constexpr std::size_t kIndexedMembers = 64;
// Texts this long are read by our own builder (which indexes large objects); shorter ones,
// which cannot hold an object large enough to matter, by the library's parser directly.
constexpr std::size_t kDirectParseBytes = 64 * 1024;

static_assert(std::is_same_v<Json::binary_t::subtype_type, std::uint64_t>,
              "the big-integer tag needs 64-bit binary subtypes");

constexpr const char* kEmptyInput =
    "attempting to parse an empty input; check that your input string or stream contains the "
    "expected JSON";
constexpr std::string_view kMaxSigned = "9223372036854775808";     // magnitude of INT64_MIN
constexpr std::string_view kMaxUnsigned = "18446744073709551615";  // UINT64_MAX

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_number_byte(char c) {
  return is_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// An optional "-" and digits without a leading zero (the single digit zero excepted).
bool is_integer_literal(std::string_view token) {
  std::string_view digits = token;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  return digits.size() == 1 || digits.front() != '0';
}

bool exceeds(std::string_view digits, std::string_view limit) {
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

bool out_of_64_bits(std::string_view literal) {
  if (literal.front() == '-') return exceeds(literal.substr(1), kMaxSigned);
  return exceeds(literal, kMaxUnsigned);
}

struct Replacement {
  std::size_t ordinal;  // among all number tokens of the text, from 0
  std::string literal;
};

struct Normalized {
  std::string text;
  std::vector<Replacement> replaced;
  // Where the nesting first went past the limit, counted in the normalized text the way the
  // JSON library counts positions (after reading the offending bracket).
  bool too_deep = false;
  nlohmann::detail::position_t deep_at{};
};

nlohmann::detail::position_t position_after(std::string_view text, std::size_t offset) {
  nlohmann::detail::position_t pos{};
  for (std::size_t i = 0; i <= offset && i < text.size(); ++i) {
    ++pos.chars_read_total;
    ++pos.chars_read_current_line;
    if (text[i] == '\n') {
      ++pos.lines_read;
      pos.chars_read_current_line = 0;
    }
  }
  return pos;
}

// One pass over the text: out-of-range integer literals become "0" (remembered by their
// ordinal among number tokens) and the nesting depth is watched.
Normalized normalize(std::string_view input) {
  Normalized n;
  n.text.reserve(input.size());
  std::size_t numbers = 0;
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < input.size()) {
    const char c = input[i];
    if (c == '"') {
      std::size_t end = i + 1;
      while (end < input.size() && input[end] != '"') end += input[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, input.size());
      n.text.append(input.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '-' || is_digit(c)) {
      std::size_t end = i + 1;
      while (end < input.size() && is_number_byte(input[end])) ++end;
      const std::string_view token = input.substr(i, end - i);
      if (is_integer_literal(token) && out_of_64_bits(token)) {
        n.replaced.push_back({numbers, std::string(token)});
        n.text.push_back('0');
      } else {
        n.text.append(token);
      }
      ++numbers;
      i = end;
      continue;
    }
    if (c == '[' || c == '{') {
      ++depth;
      if (depth > kJsonMaxDepth && !n.too_deep) {
        n.too_deep = true;
        n.deep_at = position_after(n.text + c, n.text.size());
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    n.text.push_back(c);
    ++i;
  }
  return n;
}

Json big_integer(std::string_view literal) {
  return Json::binary(std::vector<std::uint8_t>(literal.begin(), literal.end()),
                      kBigIntegerSubtype);
}

// Builds the value from parser events, putting the remembered literals back in place of
// their "0" stand-ins and refusing nesting past the limit.
class Builder final : public nlohmann::json_sax<Json> {
 public:
  Builder(Json& result, const Normalized& normalized) : result_(result), normalized_(normalized) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return number(value); }
  bool number_unsigned(number_unsigned_t value) override { return number(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    if (!std::isfinite(value)) {
      return fail(
          Json::out_of_range::create(406, "number overflow parsing '" + text + "'", nullptr));
    }
    return number(value);
  }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t& value) override { return place(Json::binary(std::move(value))); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& value) override {
    stack_.back().key = std::move(value);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (const auto* e = dynamic_cast<const Json::parse_error*>(&ex)) return fail(*e);
    if (const auto* e = dynamic_cast<const Json::out_of_range*>(&ex)) return fail(*e);
    message_ = ex.what();
    failure_ = std::make_exception_ptr(std::invalid_argument(message_));
    return false;
  }

  bool failed() const { return failure_ != nullptr; }
  const std::string& message() const { return message_; }
  const std::exception_ptr& failure() const { return failure_; }

 private:
  struct Frame {
    Json* container;
    std::string key;
    // Positions of the members of a large object by key: the ordered object finds a key by
    // scanning, which makes an object of n members cost n * n to build without this.
    std::unordered_map<std::string, std::size_t> positions;
  };

  template <typename Error>
  bool fail(const Error& error) {
    message_ = error.what();
    failure_ = std::make_exception_ptr(error);
    return false;
  }

  Json* put(Json value) {
    if (stack_.empty()) {
      result_ = std::move(value);
      return &result_;
    }
    Frame& top = stack_.back();
    if (top.container->is_array()) {
      top.container->push_back(std::move(value));
      return &top.container->back();
    }
    // Assignment: a repeated key keeps its first position and takes the later value.
    auto& members = top.container->get_ref<Json::object_t&>();
    if (members.size() < kIndexedMembers) {
      Json& slot = (*top.container)[top.key];
      slot = std::move(value);
      return &slot;
    }
    if (top.positions.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) top.positions.emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
    }
    const auto [found, added] = top.positions.emplace(top.key, members.size());
    if (!added) {
      Json& slot = (members.begin() + static_cast<std::ptrdiff_t>(found->second))->second;
      slot = std::move(value);
      return &slot;
    }
    members.emplace_back(std::move(top.key), std::move(value));
    return &members.back().second;
  }

  bool place(Json value) {
    put(std::move(value));
    return true;
  }

  bool number(Json value) {
    const auto& replaced = normalized_.replaced;
    if (next_ < replaced.size() && replaced[next_].ordinal == numbers_) {
      value = big_integer(replaced[next_].literal);
      ++next_;
    }
    ++numbers_;
    return place(std::move(value));
  }

  bool open(Json container) {
    if (stack_.size() >= kJsonMaxDepth) {
      return fail(Json::parse_error::create(
          101, normalized_.deep_at,
          "syntax error while parsing value - nesting depth exceeds the limit of " +
              std::to_string(kJsonMaxDepth),
          nullptr));
    }
    stack_.push_back({put(std::move(container)), {}, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& result_;
  const Normalized& normalized_;
  std::vector<Frame> stack_;
  std::size_t next_ = 0;
  std::size_t numbers_ = 0;
  std::string message_;
  std::exception_ptr failure_;
};

bool is_literal_binary(const Json& value) {
  if (!is_big_integer(value)) return false;
  const auto& bytes = value.get_binary();
  return is_integer_literal(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class Writer {
 public:
  explicit Writer(std::string& out)
      : out_(out),
        serializer_(std::make_shared<nlohmann::detail::output_string_adapter<char>>(out), ' ',
                    nlohmann::detail::error_handler_t::strict) {}

  void write(const Json& value, std::size_t depth) {
    switch (value.type()) {
      case Json::value_t::object:
        enter(depth);
        write_object(value, depth + 1);
        return;
      case Json::value_t::array:
        enter(depth);
        write_array(value, depth + 1);
        return;
      case Json::value_t::binary:
        write_binary(value);
        return;
      default:
        serializer_.dump(value, false, false, 0);
    }
  }

 private:
  static void enter(std::size_t depth) {
    if (depth >= kJsonMaxDepth) {
      throw std::invalid_argument("json nesting depth exceeds the limit of " +
                                  std::to_string(kJsonMaxDepth));
    }
  }

  void write_object(const Json& value, std::size_t depth) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out_.push_back(',');
      first = false;
      serializer_.dump(Json(key), false, false, 0);
      out_.push_back(':');
      write(member, depth);
    }
    out_.push_back('}');
  }

  void write_array(const Json& value, std::size_t depth) {
    out_.push_back('[');
    bool first = true;
    for (const Json& element : value) {
      if (!first) out_.push_back(',');
      first = false;
      write(element, depth);
    }
    out_.push_back(']');
  }

  void write_binary(const Json& value) {
    if (!is_literal_binary(value)) throw std::invalid_argument("binary data is not a JSON integer");
    const auto& bytes = value.get_binary();
    out_.append(bytes.begin(), bytes.end());
  }

  std::string& out_;
  nlohmann::detail::serializer<Json> serializer_;
};

}  // namespace

Json parse_json(std::string_view text) {
  // Newer releases of the JSON library name this case plainly; the engine's callers show the
  // plain text whatever library release it is built with.
  if (text.empty()) {
    nlohmann::detail::position_t start{};
    start.chars_read_total = 1;
    start.chars_read_current_line = 1;
    throw Json::parse_error::create(101, start, kEmptyInput, nullptr);
  }
  Normalized normalized = normalize(text);
  if (normalized.replaced.empty() && !normalized.too_deep && text.size() < kDirectParseBytes) {
    return Json::parse(text, nullptr, true, false);
  }
  Json result;
  Builder builder(result, normalized);
  const bool ok = Json::sax_parse(normalized.text, &builder, nlohmann::detail::input_format_t::json,
                                  true, false);
  if (!ok || builder.failed()) {
    // Text without replaced literals fails exactly as the library's own parser would.
    if (normalized.replaced.empty() && builder.failure()) std::rethrow_exception(builder.failure());
    throw std::invalid_argument(builder.message());
  }
  return result;
}

Json parse_json(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_json(text);
}

std::string dump_json(const Json& value) {
  std::string out;
  Writer(out).write(value, 0);
  return out;
}

std::string space_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() + compact.size() / 4);
  bool in_string = false;
  bool escaped = false;  // the previous byte inside a string began an escape
  for (const char c : compact) {
    out.push_back(c);
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string_view big_integer_text(const Json& value) {
  if (!is_big_integer(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Json make_big_integer(std::string_view literal) {
  if (!is_integer_literal(literal)) {
    throw std::invalid_argument("big integer text must be decimal digits with an optional '-'");
  }
  return big_integer(literal);
}

}  // namespace vorn::engine
