// The built-in filters, tests and global functions, with Jinja's names and Python's
// semantics.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "engine/text/jsonvalue/template_values.hpp"
#include "engine/text/template/arguments.hpp"
#include "engine/text/template/decimal.hpp"
#include "engine/text/template/environment.hpp"
#include "engine/text/template/objects.hpp"
#include "engine/text/template/operators.hpp"
#include "engine/text/template/python_text.hpp"
#include "engine/text/template/tojson.hpp"

namespace vorn::text::templates {
namespace {

// Jinja's title filter: words begin after whitespace, '-', '(', '{', '[' or '<'; each word
// gets its first character upper-cased and the rest lower-cased.
std::string title_words(const std::string& text) {
  const auto cps = python::decode(text);
  std::string out;
  bool word_start = true;
  for (std::uint32_t cp : cps) {
    const bool separator =
        python::is_space(cp) || cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<';
    const std::string one = python::encode({cp});
    if (separator) {
      out += one;
      word_start = true;
    } else {
      out += word_start ? python::upper(one) : python::lower(one);
      word_start = false;
    }
  }
  return out;
}

// A text that is equal for values Python's set treats as one element (1, 1.0 and True).
std::string hash_key(const Value& key) {
  switch (key.kind()) {
    case Kind::String:
      return "s" + key.as_string();
    case Kind::None:
      return "n";
    case Kind::Bool:
    case Kind::Int:
      if (const auto n = key.as_i128()) return "i" + integer_text(*n);
      return "i" + integer_text(*key.as_u128());
    case Kind::Float: {
      const double x = key.as_float();
      if (std::trunc(x) == x && std::fabs(x) < 1e38)
        return "i" + integer_text(static_cast<Int128>(x));
      return "f" + float_repr(x);
    }
    case Kind::Object:
      if (key.as_object()->shape() == Object::Shape::Plain) return "o" + key.render();
      break;
    default:
      break;
  }
  throw Error(ErrorKind::InvalidOperation,
              "unhashable type: '" + std::string(python_type(key)) + "'");
}

std::vector<Value> items_of(const Value& value, std::string_view filter) {
  auto items = value.iterate();
  if (!items) {
    throw Error(
        ErrorKind::InvalidOperation,
        std::string(filter) + ": '" + std::string(python_type(value)) + "' object is not iterable");
  }
  return std::move(*items);
}

// An attribute path "a.b.0" as Jinja's make_attrgetter resolves it.
Value attribute_path(const Value& value, const std::string& path) {
  Value current = value;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t dot = path.find('.', start);
    const std::string part =
        path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (current.is_undefined()) {
      throw Error(ErrorKind::UndefinedError,
                  "cannot look up attribute " + part + " of an undefined value");
    }
    Value next = current.attribute(part);
    long long index = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), index);
    if (next.is_undefined() && !part.empty() && error == std::errc() &&
        end == part.data() + part.size()) {
      next = current.item(Value(index));
    }
    current = next;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return current;
}

Value sort_key(const Value& value, bool case_sensitive) {
  if (!case_sensitive && value.is_string()) return Value(python::lower(value.as_string()));
  return value;
}

void sort_values(std::vector<Value>& items, const std::function<Value(const Value&)>& key,
                 bool reverse) {
  std::vector<std::pair<Value, Value>> keyed;
  keyed.reserve(items.size());
  for (const Value& item : items) keyed.emplace_back(key(item), item);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    const auto order = compare(reverse ? b.first : a.first, reverse ? a.first : b.first);
    if (!order) {
      throw Error(ErrorKind::InvalidOperation, "'<' not supported between instances of '" +
                                                   std::string(python_type(a.first)) + "' and '" +
                                                   std::string(python_type(b.first)) + "'");
    }
    return *order < 0;
  });
  for (std::size_t i = 0; i < items.size(); ++i) items[i] = std::move(keyed[i].second);
}

// select / reject / selectattr / rejectattr.
Value select(State& state, const Value& input, const Arguments& arguments, bool keep,
             bool by_attribute) {
  std::vector<Value> out;
  std::size_t first = 0;
  std::string attribute;
  if (by_attribute) {
    if (arguments.positional.empty())
      throw Error(ErrorKind::MissingArgument, "missing attribute name");
    attribute = string_argument(arguments.positional[0], "selectattr");
    first = 1;
  }
  const Test* test = nullptr;
  Arguments test_arguments;
  if (arguments.positional.size() > first) {
    const std::string& name = string_argument(arguments.positional[first], "select");
    test = state.environment().test(name);
    if (test == nullptr) throw Error(ErrorKind::UnknownTest, "test " + name + " is unknown");
    test_arguments.positional.assign(
        arguments.positional.begin() + static_cast<std::ptrdiff_t>(first) + 1,
        arguments.positional.end());
    test_arguments.keywords = arguments.keywords;
  }
  // Jinja yields nothing for any false input, iterable or not.
  if (!input.truthy()) return Value::list({});
  for (const Value& item : items_of(input, "select")) {
    state.consume(1);
    const Value subject = by_attribute ? attribute_path(item, attribute) : item;
    const bool passed =
        test != nullptr ? (*test)(state, subject, test_arguments) : subject.truthy();
    if (passed == keep) out.push_back(item);
  }
  return Value::list(std::move(out));
}

Value map_filter(State& state, const Value& input, const Arguments& arguments) {
  std::vector<Value> out;
  if (!input.truthy()) return Value::list({});
  const auto items = items_of(input, "map");
  bool by_attribute = false;
  std::string attribute;
  Value fallback;
  for (const auto& [key, value] : arguments.keywords) {
    if (key == "attribute") {
      by_attribute = true;
      attribute = value.is_string() ? value.as_string() : value.render();
    } else if (key == "default") {
      fallback = value;
    }
  }
  if (by_attribute) {
    for (const Value& item : items) {
      state.consume(1);
      Value v = attribute_path(item, attribute);
      out.push_back(v.is_undefined() && !fallback.is_undefined() ? fallback : v);
    }
    return Value::list(std::move(out));
  }
  if (arguments.positional.empty())
    throw Error(ErrorKind::MissingArgument, "map needs a filter name or attribute");
  const std::string& name = string_argument(arguments.positional[0], "map");
  const Filter* filter = state.environment().filter(name);
  if (filter == nullptr) throw Error(ErrorKind::UnknownFilter, "filter " + name + " is unknown");
  Arguments rest;
  rest.positional.assign(arguments.positional.begin() + 1, arguments.positional.end());
  rest.keywords = arguments.keywords;
  for (const Value& item : items) {
    state.consume(1);
    out.push_back((*filter)(state, item, rest));
  }
  return Value::list(std::move(out));
}

Value length_of(const Value& value) {
  const auto n = value.length();
  if (!n) {
    if (value.is_undefined()) return Value(0);
    throw Error(ErrorKind::InvalidOperation,
                "object of type '" + std::string(python_type(value)) + "' has no len()");
  }
  return Value(*n);
}

[[noreturn]] void undefined_number() {
  throw Error(ErrorKind::UndefinedError, "an undefined value cannot become a number");
}

// Python's int() of a decimal text: an optional sign, then digits, single underscores allowed
// between them; the canonical digits, or nothing. Longer than Python prints is nothing too.
std::optional<std::string> decimal_integer(std::string_view text) {
  std::string digits;
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) ++i;
  bool after_digit = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_' && after_digit && i + 1 < text.size() && text[i + 1] != '_') {
      after_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    if (!(digits.empty() && c == '0')) digits.push_back(c);
    after_digit = true;
  }
  if (!after_digit || digits.size() > decimal::kMaxDigits) return std::nullopt;
  if (digits.empty()) return std::string("0");
  return negative ? "-" + digits : digits;
}

Value to_int(const Value& value, const Value& fallback_value, const Value& base_value) {
  if (value.is_undefined()) undefined_number();
  if (value.is_object() && value.as_object()->integer_literal()) return value;
  const Value fallback = fallback_value.is_undefined() ? Value(0) : fallback_value;
  if (value.is_int()) return value;
  if (value.is_bool()) return Value(value.as_bool() ? 1 : 0);
  // Python's int() of a float is exact however large; an infinity fails, NaN gives the default.
  const auto from_float = [&fallback](double x) {
    if (std::isnan(x)) return fallback;
    return integer_from_text(float_integer_text(x));
  };
  if (value.is_float()) return from_float(value.as_float());
  if (value.is_string()) {
    const std::string text = python::strip(value.as_string(), std::nullopt, true, true);
    const long long base = integer_argument(base_value, "int", 10);
    if (base == 10) {
      if (auto digits = decimal_integer(text)) return integer_from_text(*digits);
    } else {
      try {
        std::size_t used = 0;
        const long long n = std::stoll(text, &used, static_cast<int>(base));
        if (used == text.size()) return Value(n);
      } catch (const std::exception&) {
      }
    }
    try {
      std::size_t used = 0;
      const double x = std::stod(text, &used);
      if (used == text.size()) return from_float(x);
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

Value to_float(const Value& value, const Value& fallback_value) {
  if (value.is_undefined()) undefined_number();
  if (value.is_object()) {
    if (const auto digits = value.as_object()->integer_literal())
      return Value(std::strtod(digits->c_str(), nullptr));
  }
  const Value fallback = fallback_value.is_undefined() ? Value(0.0) : fallback_value;
  if (value.is_float()) return value;
  if (value.is_int() || value.is_bool()) return Value(*value.as_double());
  if (value.is_string()) {
    const std::string text = python::strip(value.as_string(), std::nullopt, true, true);
    try {
      std::size_t used = 0;
      const double x = std::stod(text, &used);
      if (used == text.size()) return Value(x);
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Jinja's round: Python's round() (the nearest decimal, ties to even) or floor / ceil at the
// given number of decimals.
Value round_filter(const Value& value, const std::vector<Value>& bound) {
  if (value.is_object() && value.as_object()->integer_literal()) return value;
  const long long precision = integer_argument(bound[0], "round", 0);
  const std::string method = bound[1].is_string() ? bound[1].as_string() : "common";
  const auto x = value.as_double();
  if (!x) throw Error(ErrorKind::InvalidOperation, "round needs a number");
  if (!std::isfinite(*x)) return Value(*x);
  if (method == "common") {
    // Python's round() keeps an integer an integer.
    if ((value.is_int() || value.is_bool()) && precision >= 0)
      return Value::from_i128(*value.as_i128());
    if (precision >= 0 && precision <= 300) {
      // printf rounds the exact binary value correctly, ties to even, as Python does.
      char buffer[512];
      std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(precision), *x);
      return Value(json::literal_double(buffer));
    }
    const double factor = std::pow(10.0, static_cast<double>(-precision));
    return Value(std::nearbyint(*x / factor) * factor);
  }
  const double factor = std::pow(10.0, static_cast<double>(precision));
  if (method == "floor") return Value(std::floor(*x * factor) / factor);
  if (method == "ceil") return Value(std::ceil(*x * factor) / factor);
  throw Error(ErrorKind::InvalidOperation, "method must be common, ceil or floor");
}

std::string html_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Jinja's batch: the items in lists of linecount, the last one filled up with fill_with when
// it is given (not none). A count below one gives an empty list first, as Jinja's does.
Value batch(State& state, const Value& value, long long linecount, const Value& fill_with) {
  auto items = value.iterate();
  if (!items) {
    throw Error(ErrorKind::InvalidOperation,
                "'" + std::string(python_type(value)) + "' object is not iterable");
  }
  std::vector<Value> out;
  std::vector<Value> row;
  for (Value& item : *items) {
    state.consume(1);
    if (static_cast<long long>(row.size()) == linecount) {
      out.push_back(Value::list(std::move(row)));
      row.clear();
    }
    row.push_back(std::move(item));
  }
  if (!row.empty()) {
    if (!fill_with.is_undefined() && !fill_with.is_none() &&
        static_cast<long long>(row.size()) < linecount) {
      // The filling is bounded as every list a template builds is.
      if (linecount > (1ll << 20))
        throw Error(ErrorKind::InvalidOperation, "list longer than 1048576 items");
      state.consume(static_cast<std::uint64_t>(linecount) / 2);
      row.resize(static_cast<std::size_t>(linecount), fill_with);
    }
    out.push_back(Value::list(std::move(row)));
  }
  return Value::list(std::move(out));
}

Value indent(const Value& value, const std::vector<Value>& bound) {
  if (!value.is_string()) {
    throw Error(ErrorKind::InvalidOperation,
                "indent needs a string, not '" + std::string(python_type(value)) + "'");
  }
  std::string prefix;
  if (bound[0].is_string()) {
    prefix = bound[0].as_string();
  } else {
    // Python repeats a space width times: nothing for a negative width. The width is checked
    // before anything is built.
    const long long width = integer_argument(bound[0], "indent", 4);
    if (width > 0) {
      check_text_size(static_cast<std::size_t>(width));
      prefix.assign(static_cast<std::size_t>(width), ' ');
    }
  }
  const bool first = bound[1].truthy();
  const bool blank = bound[2].truthy();
  const std::string text = value.render();
  std::string out;
  std::size_t start = 0;
  bool is_first = true;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line =
        text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const bool add = (is_first ? first : true) &&
                     (blank || !python::strip(line, std::nullopt, true, true).empty());
    check_text_size(out.size() + (add ? prefix.size() : 0) + line.size());
    if (add) out += prefix;
    out += line;
    if (nl == std::string::npos) break;
    out += '\n';
    start = nl + 1;
    is_first = false;
  }
  return Value(std::move(out));
}

Value extreme(State& state, const Value& input, const Arguments& arguments, bool want_max) {
  const auto bound = bind(arguments, want_max ? "max" : "min", {"case_sensitive", "attribute"});
  const bool case_sensitive = bound[0].truthy();
  const std::string attribute = bound[1].is_string() ? bound[1].as_string() : "";
  std::optional<Value> best;
  Value best_key;
  for (const Value& item : items_of(input, "min")) {
    state.consume(1);
    Value key =
        sort_key(attribute.empty() ? item : attribute_path(item, attribute), case_sensitive);
    if (best) {
      const auto order = compare(key, best_key);
      if (!order) throw Error(ErrorKind::InvalidOperation, "values cannot be compared");
      if (!(want_max ? *order > 0 : *order < 0)) continue;
    }
    best = item;
    best_key = key;
  }
  return best ? *best : Value();
}

// Filters on text: conversion, escaping, case, trimming, replacing, layout and formatting.
void add_text_filters(Environment& env) {
  env.add_filter("tojson", [](State&, const Value& v, const Arguments& a) { return tojson(v, a); });
  env.add_filter("safe", [](State&, const Value& v, const Arguments&) {
    return Value::safe_string(v.render());
  });
  env.add_filter("string", [](State&, const Value& v, const Arguments&) {
    return v.is_string() ? v : Value(v.render());
  });
  const Filter escape = [](State&, const Value& v, const Arguments&) {
    return v.is_safe() ? v : Value::safe_string(html_escape(v.render()));
  };
  env.add_filter("escape", escape);
  env.add_filter("e", escape);
  env.add_filter("lower", [](State&, const Value& v, const Arguments&) {
    return Value(python::lower(v.render()));
  });
  env.add_filter("upper", [](State&, const Value& v, const Arguments&) {
    return Value(python::upper(v.render()));
  });
  env.add_filter("title", [](State&, const Value& v, const Arguments&) {
    return Value(title_words(v.render()));
  });
  env.add_filter("capitalize", [](State&, const Value& v, const Arguments&) {
    return Value(python::capitalize(v.render()));
  });
  env.add_filter("trim", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "trim", {"chars"});
    std::optional<std::string> chars;
    if (bound[0].is_string()) chars = bound[0].as_string();
    return Value(python::strip(v.render(), chars, true, true));
  });
  env.add_filter("replace", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "replace", {"old", "new", "count"});
    return Value(python::replace(v.render(), required(bound, 0, "replace").render(),
                                 required(bound, 1, "replace").render(),
                                 integer_argument(bound[2], "replace", -1)));
  });
  env.add_filter("indent", [](State&, const Value& v, const Arguments& a) {
    return indent(v, bind(a, "indent", {"width", "first", "blank"}));
  });
  env.add_filter("center", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "center", {"width"});
    const std::string text = v.render();
    const auto width =
        static_cast<std::size_t>(std::max(0LL, integer_argument(bound[0], "center", 80)));
    const std::size_t length = python::decode(text).size();
    if (length >= width) return Value(text);
    check_text_size(width);
    // Python's str.center puts the odd space on the right when the text length is even.
    const std::size_t missing = width - length;
    const std::size_t left = missing / 2 + (missing & width & 1);
    return Value(std::string(left, ' ') + text + std::string(missing - left, ' '));
  });
  env.add_filter("wordcount", [](State&, const Value& v, const Arguments&) {
    // Jinja counts runs of word characters (Python's \w): letters, digits and underscore.
    std::size_t words = 0;
    bool in_word = false;
    for (std::uint32_t cp : python::decode(v.render())) {
      const std::string one = python::encode({cp});
      const bool word = cp == '_' || python::is_alnum(one);
      if (word && !in_word) ++words;
      in_word = word;
    }
    return Value(words);
  });
  env.add_filter("format", [](State&, const Value& v, const Arguments& a) {
    if (!a.keywords.empty()) {
      Map mapping;
      for (const auto& [key, value] : a.keywords) mapping.insert(Value(key), value);
      return binary_operation("%", Value(v.render()), Value::map(std::move(mapping)));
    }
    const Value arguments = a.positional.size() == 1 && !a.positional[0].is_list()
                                ? a.positional[0]
                                : Value::tuple(a.positional);
    return binary_operation("%", Value(v.render()), arguments);
  });
}

// Filters on numbers: conversion, absolute value and rounding.
void add_number_filters(Environment& env) {
  env.add_filter("int", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "int", {"default", "base"});
    return to_int(v, bound[0], bound[1]);
  });
  env.add_filter("float", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "float", {"default"});
    return to_float(v, bound[0]);
  });
  env.add_filter("abs", [](State&, const Value& v, const Arguments&) {
    if (v.is_float()) return Value(std::fabs(v.as_float()));
    const auto n = v.as_i128();
    if (!n && v.is_object() && v.as_object()->integer_literal()) {
      const std::string digits = *v.as_object()->integer_literal();
      return digits.front() == '-' ? negate(v) : v;
    }
    if (!n) throw Error(ErrorKind::InvalidOperation, "bad operand type for abs()");
    return *n < 0 ? negate(v) : Value::from_i128(*n);
  });
  env.add_filter("round", [](State&, const Value& v, const Arguments& a) {
    return round_filter(v, bind(a, "round", {"precision", "method"}));
  });
}

// Filters that take a sequence or mapping as it is: its length, a default, its first or
// last item, a list of it, reversed, its items, an attribute.
void add_item_filters(Environment& env) {
  const Filter length = [](State&, const Value& v, const Arguments& a) {
    bind(a, "length", {});
    return length_of(v);
  };
  env.add_filter("length", length);
  env.add_filter("count", length);
  const Filter fallback = [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "default", {"default_value", "boolean"});
    const Value replacement = bound[0].is_undefined() ? Value("") : bound[0];
    if (v.is_undefined() || (bound[1].truthy() && !v.truthy())) return replacement;
    return v;
  };
  env.add_filter("default", fallback);
  env.add_filter("d", fallback);
  env.add_filter("first", [](State&, const Value& v, const Arguments&) {
    const auto items = items_of(v, "first");
    return items.empty() ? Value() : items.front();
  });
  env.add_filter("last", [](State&, const Value& v, const Arguments&) {
    const auto items = items_of(v, "last");
    return items.empty() ? Value() : items.back();
  });
  env.add_filter("list", [](State&, const Value& v, const Arguments&) {
    return Value::list(items_of(v, "list"));
  });
  env.add_filter("reverse", [](State&, const Value& v, const Arguments&) {
    if (v.is_string()) {
      auto cps = python::decode(v.as_string());
      std::reverse(cps.begin(), cps.end());
      return Value(python::encode(cps));
    }
    auto items = items_of(v, "reverse");
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  });
  env.add_filter("items", [](State&, const Value& v, const Arguments&) {
    if (v.is_undefined()) return Value::list({});
    if (!v.is_map()) throw Error(ErrorKind::InvalidOperation, "items needs a mapping");
    std::vector<Value> out;
    for (const auto& [key, value] : v.as_map().entries()) out.push_back(Value::tuple({key, value}));
    return Value::list(std::move(out));
  });
  env.add_filter("attr", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "attr", {"name"});
    return v.attribute(string_argument(required(bound, 0, "attr"), "attr"));
  });
}

// Filters that go through a sequence or mapping: joining, ordering, unique items, sums,
// extremes, batches, selecting and mapping.
void add_sequence_filters(Environment& env) {
  env.add_filter("join", [](State& state, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "join", {"d", "attribute"});
    const std::string separator = bound[0].is_undefined() ? "" : bound[0].render();
    std::string out;
    bool first = true;
    for (const Value& item : items_of(v, "join")) {
      state.consume(1);
      if (!first) out += separator;
      first = false;
      (bound[1].is_undefined() ? item : attribute_path(item, bound[1].render())).render(out);
      check_text_size(out.size());
    }
    return Value(std::move(out));
  });
  env.add_filter("dictsort", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "dictsort", {"case_sensitive", "by", "reverse"});
    if (!v.is_map()) throw Error(ErrorKind::InvalidOperation, "dictsort needs a mapping");
    const bool by_value = bound[1].is_string() && bound[1].as_string() == "value";
    std::vector<Value> pairs;
    for (const auto& [key, value] : v.as_map().entries())
      pairs.push_back(Value::tuple({key, value}));
    const bool case_sensitive = bound[0].truthy();
    sort_values(
        pairs,
        [&](const Value& p) { return sort_key(p.as_list()[by_value ? 1 : 0], case_sensitive); },
        bound[2].truthy());
    return Value::list(std::move(pairs));
  });
  env.add_filter("sort", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "sort", {"reverse", "case_sensitive", "attribute"});
    auto items = items_of(v, "sort");
    const bool case_sensitive = bound[1].truthy();
    const std::string attribute = bound[2].is_undefined() ? "" : bound[2].render();
    sort_values(
        items,
        [&](const Value& item) {
          return sort_key(attribute.empty() ? item : attribute_path(item, attribute),
                          case_sensitive);
        },
        bound[0].truthy());
    return Value::list(std::move(items));
  });
  env.add_filter("unique", [](State& state, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "unique", {"case_sensitive", "attribute"});
    const bool case_sensitive = bound[0].truthy();
    const std::string attribute = bound[1].is_undefined() ? "" : bound[1].render();
    std::vector<Value> out;
    std::unordered_set<std::string> seen;
    for (const Value& item : items_of(v, "unique")) {
      state.consume(1);
      const Value key =
          sort_key(attribute.empty() ? item : attribute_path(item, attribute), case_sensitive);
      if (seen.insert(hash_key(key)).second) out.push_back(item);
    }
    return Value::list(std::move(out));
  });
  env.add_filter("sum", [](State& state, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "sum", {"attribute", "start"});
    Value total = bound[1].is_undefined() ? Value(0) : bound[1];
    for (const Value& item : items_of(v, "sum")) {
      state.consume(1);
      total = binary_operation(
          "+", total, bound[0].is_undefined() ? item : attribute_path(item, bound[0].render()));
    }
    return total;
  });
  env.add_filter(
      "min", [](State& s, const Value& v, const Arguments& a) { return extreme(s, v, a, false); });
  env.add_filter(
      "max", [](State& s, const Value& v, const Arguments& a) { return extreme(s, v, a, true); });
  env.add_filter("batch", [](State& state, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "batch", {"linecount", "fill_with"});
    return batch(state, v, integer_argument(required(bound, 0, "batch"), "batch", 0), bound[1]);
  });
  env.add_filter("select", [](State& s, const Value& v, const Arguments& a) {
    return select(s, v, a, true, false);
  });
  env.add_filter("reject", [](State& s, const Value& v, const Arguments& a) {
    return select(s, v, a, false, false);
  });
  env.add_filter("selectattr", [](State& s, const Value& v, const Arguments& a) {
    return select(s, v, a, true, true);
  });
  env.add_filter("rejectattr", [](State& s, const Value& v, const Arguments& a) {
    return select(s, v, a, false, true);
  });
  env.add_filter("map", map_filter);
}

void add_filters(Environment& env) {
  add_text_filters(env);
  add_number_filters(env);
  add_item_filters(env);
  add_sequence_filters(env);
}

bool is_integer_value(const Value& v) {
  return v.is_int() || json::big_integer(v) != nullptr;
}

void add_tests(Environment& env) {
  auto simple = [&](std::string name, std::function<bool(const Value&)> f) {
    env.add_test(std::move(name),
                 [f = std::move(f)](State&, const Value& v, const Arguments&) { return f(v); });
  };
  simple("defined", [](const Value& v) { return !v.is_undefined(); });
  simple("undefined", [](const Value& v) { return v.is_undefined(); });
  simple("none", [](const Value& v) { return v.is_none(); });
  simple("boolean", [](const Value& v) { return v.is_bool(); });
  simple("true", [](const Value& v) { return v.is_bool() && v.as_bool(); });
  simple("false", [](const Value& v) { return v.is_bool() && !v.as_bool(); });
  simple("integer", is_integer_value);
  simple("float", [](const Value& v) { return v.is_float(); });
  simple("number",
         [](const Value& v) { return v.is_number() || v.is_bool() || is_integer_value(v); });
  simple("string", [](const Value& v) { return v.is_string(); });
  simple("mapping", [](const Value& v) {
    return v.is_map() || (v.is_object() && v.as_object()->shape() == Object::Shape::Map);
  });
  // Jinja's undefined has a length and iterates (as empty), so it passes both tests.
  simple("iterable", [](const Value& v) { return v.iterate().has_value(); });
  simple("sequence", [](const Value& v) {
    return v.is_undefined() || v.is_string() || v.is_list() || v.is_map() ||
           (v.is_object() && v.as_object()->shape() != Object::Shape::Plain);
  });
  simple("callable", [](const Value& v) {
    return v.is_object() && dynamic_cast<const Callable*>(v.as_object().get()) != nullptr;
  });
  simple("escaped", [](const Value& v) { return v.is_safe(); });
  simple("lower", [](const Value& v) { return python::is_lower(v.render()); });
  simple("upper", [](const Value& v) { return python::is_upper(v.render()); });
  env.add_test("odd", [](State&, const Value& v, const Arguments&) {
    return binary_operation("%", v, Value(2)) == Value(1);
  });
  env.add_test("even", [](State&, const Value& v, const Arguments&) {
    return binary_operation("%", v, Value(2)) == Value(0);
  });
  env.add_test("divisibleby", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "divisibleby", {"num"});
    const Value& divisor = required(bound, 0, "divisibleby");
    const Value rest = binary_operation("%", v, divisor);
    return !rest.truthy();
  });
  auto relation = [&](std::initializer_list<std::string> names, std::string op) {
    for (const std::string& name : names) {
      env.add_test(name, [op](State&, const Value& v, const Arguments& a) {
        const auto bound = bind(a, op, {"other"});
        return comparison(op, v, required(bound, 0, op));
      });
    }
  };
  relation({"eq", "equalto", "=="}, "==");
  relation({"ne", "!="}, "!=");
  relation({"lt", "lessthan", "<"}, "<");
  relation({"le", "<="}, "<=");
  relation({"gt", "greaterthan", ">"}, ">");
  relation({"ge", ">="}, ">=");
  relation({"in"}, "in");
  env.add_test("sameas", [](State&, const Value& v, const Arguments& a) {
    const auto bound = bind(a, "sameas", {"other"});
    const Value& other = required(bound, 0, "sameas");
    if (v.is_object() && other.is_object()) return v.as_object() == other.as_object();
    if (v.kind() != other.kind()) return false;
    return (v.is_none() || v.is_bool() || v.is_undefined()) && v == other;
  });
  env.add_test("filter", [](State& s, const Value& v, const Arguments&) {
    return v.is_string() && s.environment().filter(v.as_string()) != nullptr;
  });
  env.add_test("test", [](State& s, const Value& v, const Arguments&) {
    return v.is_string() && s.environment().test(v.as_string()) != nullptr;
  });
}

// The sandbox's limit on range(): a template cannot make a huge list in one call.
constexpr Int128 kMaxRange = 100000;

void add_functions(Environment& env) {
  env.add_function("range", [](State& state, const Arguments& a) {
    const auto bound = bind(a, "range", {"start", "stop", "step"});
    Int128 start = 0;
    Int128 stop = 0;
    Int128 step = 1;
    auto integer = [](const Value& v) {
      const auto n = v.as_i128();
      if (!n || !(v.is_int() || v.is_bool()))
        throw Error(ErrorKind::InvalidOperation, "range needs integers");
      return *n;
    };
    if (bound[1].is_undefined()) {
      stop = integer(required(bound, 0, "range"));
    } else {
      start = integer(bound[0]);
      stop = integer(bound[1]);
      if (!bound[2].is_undefined()) step = integer(bound[2]);
    }
    if (step == 0) throw Error(ErrorKind::InvalidOperation, "range() arg 3 must not be zero");
    // Bounds near the ends of the 128-bit range must not overflow the count.
    if (step == std::numeric_limits<Int128>::min()) step = -kMaxRange - 1;
    Int128 span = 0;
    if (step > 0 ? __builtin_sub_overflow(stop, start, &span)
                 : __builtin_sub_overflow(start, stop, &span)) {
      throw Error(ErrorKind::InvalidOperation, "range is too large");
    }
    const Int128 magnitude = step > 0 ? step : -step;
    const Int128 count = span > 0 ? span / magnitude + (span % magnitude != 0 ? 1 : 0) : 0;
    if (count > kMaxRange) throw Error(ErrorKind::InvalidOperation, "range is too large");
    state.consume(static_cast<std::uint64_t>(count));
    std::vector<Value> items;
    items.reserve(static_cast<std::size_t>(count));
    for (Int128 i = 0; i < count; ++i) items.push_back(Value::from_i128(start + i * step));
    return Value::list(std::move(items));
  });
  env.add_function("dict", [](State&, const Arguments& a) {
    Map map;
    for (const Value& positional : a.positional) {
      if (!positional.is_map()) throw Error(ErrorKind::InvalidOperation, "dict() needs a mapping");
      for (const auto& [key, value] : positional.as_map().entries()) map.insert(key, value);
    }
    for (const auto& [key, value] : a.keywords) map.insert(Value(key), value);
    return Value::map(std::move(map));
  });
  env.add_function("namespace", [](State&, const Arguments& a) {
    auto ns = std::make_shared<Namespace>();
    for (const Value& positional : a.positional) {
      if (!positional.is_map())
        throw Error(ErrorKind::InvalidOperation, "namespace() needs a mapping");
      for (const auto& [key, value] : positional.as_map().entries()) ns->set(key.render(), value);
    }
    for (const auto& [key, value] : a.keywords) ns->set(key, value);
    return Value::object(std::move(ns));
  });
}

}  // namespace

void add_builtins(Environment& environment) {
  add_filters(environment);
  add_tests(environment);
  add_functions(environment);
}

}  // namespace vorn::text::templates
