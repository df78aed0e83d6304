#pragma once
// Text helpers whose wording the protocols' peers know: UTF-8 checks and their error
// texts, the integer-parse texts, quoting "with escapes" and the two forms of a float
// (the JSON form and the plain decimal form used inside messages).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vorn::jsonl {

// Where UTF-8 decoding stopped: the valid prefix's length, and the length of the
// invalid sequence (0 when the text ends inside a character).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::size_t error_len = 0;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);
// "invalid utf-8 sequence of N bytes from index I" or
// "incomplete utf-8 byte sequence from index I".
std::string utf8_error_text(const Utf8Error& e);
inline bool is_utf8(std::string_view bytes) {
  return !check_utf8(bytes);
}

// Decodes bytes as UTF-8, each invalid sequence (as far as it is invalid) becoming one
// U+FFFD. A character cut off by the end also becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decoding of a stream read in chunks: a character split between two chunks comes out
// whole with the second; what is left at the end is reported by `finish`.
class Utf8Stream {
 public:
  // The text of `pending + chunk`; an unfinished character at the end is held back.
  std::string decode(std::string_view chunk);
  bool has_pending() const { return pending_len_ > 0; }
  void drop_pending() { pending_len_ = 0; }

 private:
  char pending_[3] = {};
  std::size_t pending_len_ = 0;
};

// `s` quoted as a Rust debug string: "\"...\"" with \t \r \n \0 \\ \" and \u{..}
// escapes; bytes that are not UTF-8 as \xNN.
std::string quoted(std::string_view s);

// The shortest text that reads back as `v`, in the JSON writer's form ("0.0", "1.5",
// "1e20", "1.5e-7"). Only for finite values.
std::string float_json(double v);
// The shortest plain decimal form, without exponent ("100000000000000000000", "0.5", "1").
std::string float_plain(double v);

// Strips Unicode white space at both ends.
std::string_view trim_unicode(std::string_view s);
// Strips ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view trim_ascii(std::string_view s);

// Integer parsing as the peers' integer readers do it: an optional "+" (and "-" for
// signed types), then decimal digits only.
enum class IntErrorKind { Empty, InvalidDigit, PosOverflow, NegOverflow, Zero };
std::string_view int_error_text(IntErrorKind kind);

template <class T>
std::variant<T, IntErrorKind> parse_int(std::string_view s) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (s.empty()) return IntErrorKind::Empty;
  bool positive = true;
  std::string_view digits = s;
  if ((s[0] == '+' || s[0] == '-') && s.size() == 1) return IntErrorKind::InvalidDigit;
  if (s[0] == '+') {
    digits = s.substr(1);
  } else if (s[0] == '-' && std::is_signed_v<T>) {
    positive = false;
    digits = s.substr(1);
  }
  T result = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return IntErrorKind::InvalidDigit;
    const T d = static_cast<T>(c - '0');
    if (positive) {
      if (result > (std::numeric_limits<T>::max() - d) / 10) return IntErrorKind::PosOverflow;
      result = static_cast<T>(result * 10 + d);
    } else {
      // Division truncates towards zero, which is the ceiling for these negative values.
      if (result < (std::numeric_limits<T>::min() + d) / 10) return IntErrorKind::NegOverflow;
      result = static_cast<T>(result * 10 - d);
    }
  }
  return result;
}

// The same, refusing 0 ("number would be zero for non-zero type").
template <class T>
std::variant<T, IntErrorKind> parse_nonzero(std::string_view s) {
  auto r = parse_int<T>(s);
  if (auto* v = std::get_if<T>(&r); v && *v == 0) return IntErrorKind::Zero;
  return r;
}

template <class T>
std::optional<T> parse_int_opt(std::string_view s) {
  auto r = parse_int<T>(s);
  if (auto* v = std::get_if<T>(&r)) return *v;
  return std::nullopt;
}

}  // namespace vorn::jsonl
