#include "engine/spec/config_reader.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

namespace vorn::spec::config {

namespace {

template <class T>
constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

template <class T>
Conversion convert_integer(const Json& value, T& out) {
  using limits = std::numeric_limits<T>;
  // As the JSON library's own conversions: int takes true and false as 1 and 0; the 64-bit
  // integers refuse them as a wrong type.
  if (value.is_boolean()) {
    if constexpr (!std::is_same_v<T, int>) return Conversion::WrongType;
    out = value.get<bool>() ? 1 : 0;
    return Conversion::Ok;
  }
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(limits::max())) return Conversion::OutOfRange;
    out = static_cast<T>(v);
    return Conversion::Ok;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(limits::min()) ||
        v > static_cast<std::int64_t>(limits::max())) {
      return Conversion::OutOfRange;
    }
    out = static_cast<T>(v);
    return Conversion::Ok;
  }
  if (value.is_number_float()) {
    const double v = std::trunc(value.get<double>());
    // 2^(digits) is exact in a double; the range is [min, 2^digits).
    const double upper = std::ldexp(1.0, limits::digits);
    if (!std::isfinite(v) || v < static_cast<double>(limits::min()) || v >= upper) {
      return Conversion::OutOfRange;
    }
    out = static_cast<T>(v);
    return Conversion::Ok;
  }
  return Conversion::WrongType;
}

template <class T>
Conversion convert_list(const Json& value, std::vector<T>& out) {
  if (!value.is_array()) return Conversion::WrongType;
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& item : value) {
    T element{};
    if (const auto c = convert(item, element); c != Conversion::Ok) return c;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return Conversion::Ok;
}

bool present(const Json& object, const std::string& key) {
  return object.is_object() && object.contains(key);
}

template <class T>
T read_present(const Json& value, const std::string& key) {
  T out{};
  switch (convert(value, out)) {
    case Conversion::Ok:
      return out;
    case Conversion::WrongType:
      fail(key, "wrong type");
    case Conversion::OutOfRange:
      fail(key, "out of range");
  }
  fail(key, "wrong type");
}

}  // namespace

void fail(const std::string& key, const std::string& reason) {
  throw std::invalid_argument("config.json " + key + ": " + reason);
}

template <class T>
Conversion convert(const Json& value, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return Conversion::WrongType;
    out = value.get<bool>();
    return Conversion::Ok;
  } else if constexpr (kIsInteger<T>) {
    return convert_integer(value, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    // float takes true and false as 1 and 0; double refuses them, as the JSON library does.
    if (value.is_boolean()) {
      if constexpr (!std::is_same_v<T, float>) return Conversion::WrongType;
      out = value.get<bool>() ? T{1} : T{0};
      return Conversion::Ok;
    }
    if (!value.is_number()) return Conversion::WrongType;
    const double v = value.get<double>();
    if (std::is_same_v<T, float> && std::fabs(v) > std::numeric_limits<float>::max()) {
      return Conversion::OutOfRange;
    }
    out = static_cast<T>(v);
    return Conversion::Ok;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return Conversion::WrongType;
    out = value.get<std::string>();
    return Conversion::Ok;
  } else {
    return convert_list(value, out);
  }
}

template <class T>
T get(const Json& object, const std::string& key) {
  if (!present(object, key)) fail(key, "missing");
  return read_present<T>(object.at(key), key);
}

template <class T>
T get_or(const Json& object, const std::string& key, T fallback) {
  if (!present(object, key)) return fallback;
  const auto& value = object.at(key);
  if (value.is_null()) return fallback;
  return read_present<T>(value, key);
}

void expect(const Json& object, const std::string& key, const Json& expected) {
  if (!present(object, key)) return;
  const auto& value = object.at(key);
  if (value.is_null()) return;
  if (value != expected) fail(key, "must be " + expected.dump());
}

std::vector<std::string> layer_kinds(const Json& object, const std::string& key, int count) {
  auto kinds = get<std::vector<std::string>>(object, key);
  if (static_cast<std::int64_t>(kinds.size()) != count) {
    fail(key, "needs " + std::to_string(count) + " entries");
  }
  return kinds;
}

std::vector<std::int64_t> ids(const Json& object, const std::string& key) {
  if (!present(object, key)) return {};
  const auto& value = object.at(key);
  if (value.is_null()) return {};
  const auto one = [&key](const Json& v) {
    return library_number<std::int64_t>(v, [&key] { fail(key, "out of range"); });
  };
  std::vector<std::int64_t> out;
  if (value.is_array()) {
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(one(item));
    return out;
  }
  out.push_back(one(value));
  return out;
}

std::vector<int> layer_ids(const Json& object, const std::string& key, int count) {
  auto list = get<std::vector<int>>(object, key);
  for (std::size_t i = 0; i < list.size(); ++i) {
    const int entry = list[i];
    if (entry < 0 || entry >= count) {
      fail(key,
           "layer " + std::to_string(entry) + " outside the " + std::to_string(count) + " layers");
    }
    if (i > 0 && entry <= list[i - 1]) fail(key, "must be increasing");
  }
  return list;
}

void Numbers::fail(const std::string& key, const std::string& reason) const {
  throw std::invalid_argument(voice_.prefix + key + voice_.separator + reason);
}

int Numbers::positive(const Json& object, const std::string& key, std::int64_t cap,
                      const std::string& label) const {
  const std::string& name = label.empty() ? key : label;
  const std::string too_large = "must be at most " + std::to_string(cap);
  std::int64_t value = 0;
  switch (voice_.counts) {
    case Voice::Counts::Converted:
      value = get<int>(object, key);
      break;
    case Voice::Counts::Library:
      value = number<int>(object.at(key), name);
      break;
    case Voice::Counts::Integers: {
      if (!voice_.missing.empty() && !present(object, key)) fail(name, voice_.missing);
      const Json& v = object.at(key);
      if (!v.is_number_integer()) fail(name, voice_.not_integer);
      // A huge unsigned number would read as negative below.
      if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(cap)) {
        fail(name, too_large);
      }
      value = v.get<std::int64_t>();
      break;
    }
  }
  if (value <= 0) fail(name, voice_.not_positive);
  if (value > cap) fail(name, too_large);
  return static_cast<int>(value);
}

const Numbers& config_numbers() {
  static const Numbers kNumbers(Voice{"config.json ", ": ", Voice::Counts::Converted,
                                      "must be positive", "out of range", "", ""});
  return kNumbers;
}

int positive(const Json& object, const std::string& key, std::int64_t cap) {
  return config_numbers().positive(object, key, cap);
}

void at_most(const std::string& key, std::int64_t value, std::int64_t cap) {
  if (value > cap) fail(key, "must be at most " + std::to_string(cap));
}

std::optional<std::int64_t> size_product(std::initializer_list<std::int64_t> factors,
                                         std::int64_t cap) {
  std::int64_t product = 1;
  for (const auto factor : factors) {
    if (factor <= 0) return std::nullopt;
    if (__builtin_mul_overflow(product, factor, &product)) return std::nullopt;
    if (product > cap) return std::nullopt;
  }
  return product;
}

std::int64_t checked_size(const std::string& key, const std::string& what,
                          std::initializer_list<std::int64_t> factors, std::int64_t cap) {
  for (const auto factor : factors) {
    if (factor <= 0) fail(key, what + " must be positive");
  }
  const auto product = size_product(factors, cap);
  if (!product) fail(key, what + " is too large");
  return *product;
}

float saturate_float(double value) {
  constexpr double kTop = std::numeric_limits<float>::max();
  if (value > kTop) return std::numeric_limits<float>::infinity();
  if (value < -kTop) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

#define VORN_SPEC_READERS(T)                          \
  template Conversion convert<T>(const Json&, T&);    \
  template T get<T>(const Json&, const std::string&); \
  template T get_or<T>(const Json&, const std::string&, T);

VORN_SPEC_READERS(bool)
VORN_SPEC_READERS(int)
VORN_SPEC_READERS(long)
VORN_SPEC_READERS(long long)
VORN_SPEC_READERS(float)
VORN_SPEC_READERS(double)
VORN_SPEC_READERS(std::string)
VORN_SPEC_READERS(std::vector<int>)
VORN_SPEC_READERS(std::vector<long>)
VORN_SPEC_READERS(std::vector<long long>)
VORN_SPEC_READERS(std::vector<std::string>)

#undef VORN_SPEC_READERS

}  // namespace vorn::spec::config
