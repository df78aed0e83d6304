#include "engine/grammar/core/json_schema_parts.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "engine/grammar/core/budget.hpp"
#include "engine/grammar/core/free_later.hpp"

// Reading a schema document: the JSON reader with the library's number model, literal
// texts, integer bounds of number bounds, JSON pointer segments.

namespace vorn::grammar {
namespace {

std::string format_double(double v) {
  char buf[64];
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9007199254740992.0) {
    std::snprintf(buf, sizeof buf, "%.f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

// Plain decimal digits of a number text, or empty when it has a fraction that is not zero.
std::string integer_digits(std::string s) {
  long exponent = 0;
  auto e = s.find_first_of("eE");
  if (e != std::string::npos) {
    exponent = std::strtol(s.c_str() + e + 1, nullptr, 10);
    s.resize(e);
  }
  bool negative = !s.empty() && s[0] == '-';
  if (negative) s.erase(0, 1);
  auto dot = s.find('.');
  if (dot != std::string::npos) {
    exponent -= static_cast<long>(s.size() - dot - 1);
    s.erase(dot, 1);
  }
  if (exponent > 400) return {};
  if (exponent >= 0) {
    s.append(static_cast<std::size_t>(exponent), '0');
  } else {
    for (long i = 0; i < -exponent; ++i) {
      if (s.empty() || s.back() != '0') return {};
      s.pop_back();
    }
  }
  auto nz = s.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  s.erase(0, nz);
  return (negative ? "-" : "") + s;
}

// Builds the document with the library's number model and refuses integer literals
// inside "const" or "enum" that the model would change.
class SchemaSax {
 public:
  Json result;

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(std::int64_t v) { return put(Json(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Json(v)); }
  bool number_float(double v, const std::string& raw) {
    bool integer_text = raw.find_first_of(".eE") == std::string::npos;
    if (integer_text && in_literal() && integer_digits(format_double(v)) != integer_digits(raw)) {
      fail_check_plain("integer literal loses precision in XGrammar: " + raw);
    }
    // A divisor too small for a double reads as 0, and the schema reader would then say
    // the value written is not above 0: this is the one place that still has its text.
    if (v == 0 && names_nonzero(raw) && key_ == "multipleOf" && !frames_.empty() &&
        frames_.back().object && !in_data()) {
      fail_check_plain("grammar: multipleOf " + cut_number(raw) +
                       " is nearer 0 than any double and reads as 0; it must be a number above 0");
    }
    return put(Json(v));
  }
  bool string(std::string& v) { return put(Json(v)); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    throw CheckError(std::string("Failed to parse JSON: ") + e.what() + ". The JSON string is:" + *text_);
  }
  const std::string* text_ = nullptr;
  std::size_t placed() const { return placed_; }

 private:
  [[noreturn]] static void fail_check_plain(const std::string& m) { throw CheckError(m); }
  bool in_literal() const {
    for (const auto& k : keys_) {
      if (k == "const" || k == "enum") return true;
    }
    return key_ == "const" || key_ == "enum";
  }
  // Inside a value the schema holds as data rather than as keywords.
  bool in_data() const {
    auto data = [](const std::string& k) {
      return k == "const" || k == "enum" || k == "default" || k == "examples";
    };
    return std::any_of(keys_.begin(), keys_.end(), data);
  }
  // Whether a number's text names a value other than 0 (a digit before any exponent).
  static bool names_nonzero(const std::string& raw) {
    for (char c : raw) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return true;
    }
    return false;
  }
  // A number's text for a message, cut where it is long (it has no bound of its own).
  static std::string cut_number(const std::string& raw) {
    constexpr std::size_t kShown = 40;
    return raw.size() <= kShown ? raw : raw.substr(0, kShown) + "...";
  }
  // An open object or array. Members are gathered apart and moved into the object when it
  // closes: the ordered map's members cannot move when it grows (their keys are const), so
  // growing it in place would copy every member read so far, however large.
  struct Frame {
    bool object = false;
    Json array;
    std::vector<std::pair<std::string, Json>> members;
    // The object's own key index: the ordered map looks keys up one by one, which is
    // quadratic on objects of many members.
    std::unordered_map<std::string, std::size_t> index;
  };
  void place(Json v) {
    ++placed_;
    if (frames_.empty()) {
      result = std::move(v);
      return;
    }
    CompileBudget::check_current();
    auto& top = frames_.back();
    if (!top.object) {
      top.array.push_back(std::move(v));
      return;
    }
    // A repeated key keeps its place and takes the later value.
    auto [it, fresh] = top.index.emplace(key_, top.members.size());
    if (fresh) {
      top.members.emplace_back(key_, std::move(v));
    } else {
      top.members[it->second].second = std::move(v);
    }
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(bool object) {
    if (frames_.size() >= 512) throw CheckError("grammar: JSON nesting deeper than 512 levels");
    bool in_object = !frames_.empty() && frames_.back().object;
    keys_.push_back(in_object ? key_ : std::string());
    frames_.emplace_back();
    frames_.back().object = object;
    if (!object) frames_.back().array = Json::array();
    return true;
  }
  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    key_ = std::move(keys_.back());
    keys_.pop_back();
    if (!frame.object) {
      place(std::move(frame.array));
      return true;
    }
    Json object = Json::object();
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(*object.get_ptr<Json::object_t*>());
    members.reserve(frame.members.size());
    for (auto& [k, v] : frame.members) members.emplace_back(std::move(k), std::move(v));
    place(std::move(object));
    return true;
  }
  std::vector<Frame> frames_;
  std::size_t placed_ = 0;
  std::vector<std::string> keys_;
  std::string key_;
};

}  // namespace

void dump_literal(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.items()) {
        if (!first) out += ',';
        first = false;
        out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ':';
        dump_literal(x, out);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        dump_literal(v[i], out);
      }
      out += ']';
      return;
    }
    case Json::value_t::number_float: out += format_double(v.get<double>()); return;
    default: out += v.dump(-1, ' ', false, Json::error_handler_t::replace); return;
  }
}

std::optional<BigInteger> integer_bound(double d, bool exclusive, bool lower, bool& empty) {
  if (std::isinf(d)) {
    // Every integer lies below +inf and above -inf.
    if ((d > 0) == lower) empty = true;
    return std::nullopt;
  }
  return lower ? BigInteger::ceil_of(d, exclusive) : BigInteger::floor_of(d, exclusive);
}

SchemaSpecPtr make_spec(SchemaSpec spec) { return std::make_shared<const SchemaSpec>(std::move(spec)); }

std::string pointer_segment(const std::string& s) {
  std::string pct;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      pct += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      pct += s[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < pct.size(); ++i) {
    if (pct[i] == '~' && i + 1 < pct.size() && (pct[i + 1] == '0' || pct[i + 1] == '1')) {
      out += pct[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += pct[i];
    }
  }
  return out;
}

Json parse_schema_json(const std::string& text) {
  if (text.size() > kMaxJsonText) {
    throw CheckError("grammar: JSON text cap of " + std::to_string(kMaxJsonText) + " bytes reached: the text has " +
                     std::to_string(text.size()) + " bytes");
  }
  SchemaSax sax;
  // A large document left half read by an error (the time cap) is freed off this thread.
  FreeOnExit<SchemaSax> later(sax, false);
  sax.text_ = &text;
  try {
    Json::sax_parse(text, &sax);
  } catch (...) {
    later.set_large(sax.placed() >= kLargeStructure);
    throw;
  }
  return std::move(sax.result);
}

}  // namespace vorn::grammar
