#pragma once
// Parsing of JSON that comes from files the engine does not control (weight headers,
// container manifests, calibration documents). nlohmann keeps no depth limit of its own, and
// a deeply nested document would exhaust the stack when it is later copied or printed.
//
// The document is built by the library's own builder, fed by its event parser, so the time
// is linear in the text: the library's callback parser rescans the parent object each time
// a member object closes, which is quadratic in the members of a large manifest.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::quant {

inline constexpr int kJsonDepthLimit = 512;

// The largest manifest or calibration document read, and so the largest one written: what a
// writer produces must open in the reader.
inline constexpr std::uint64_t kManifestCap = std::uint64_t{256} << 20;

namespace detail {

// The library's builder with a nesting check as each array or object opens.
template <class Error>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  DepthLimitedBuilder(nlohmann::json& result, std::string_view what)
      : Base(result, true), what_(what) {}

  bool start_object(std::size_t size) {
    enter();
    return Base::start_object(size);
  }
  bool start_array(std::size_t size) {
    enter();
    return Base::start_array(size);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (depth_ >= kJsonDepthLimit) {
      throw Error(std::string(what_) + " nests deeper than " + std::to_string(kJsonDepthLimit) +
                  " levels");
    }
    ++depth_;
  }

  std::string_view what_;
  int depth_ = 0;
};

}  // namespace detail

// Parses `text` strictly (exceptions on, no comments). Syntax errors are the library's own,
// and numbers follow its model (an integer beyond 64 bits becomes a floating-point value);
// nesting past kJsonDepthLimit throws Error(what + " nests deeper than 512 levels").
template <class Error>
nlohmann::json parse_untrusted_json(std::string_view text, std::string_view what) {
  nlohmann::json result;
  detail::DepthLimitedBuilder<Error> builder(result, what);
  nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false);
  return result;
}

}  // namespace vorn::quant
