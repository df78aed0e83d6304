#include "engine/text/tokenizer/regex.hpp"

#include <oniguruma.h>

#include <mutex>
#include <stdexcept>

#include "engine/text/utf8/utf8.hpp"

namespace vorn::text::tokenizer {
namespace {

void initialise_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

struct RegionDeleter {
  void operator()(OnigRegion* r) const { onig_region_free(r, 1); }
};

}  // namespace

struct Regex::Impl {
  regex_t* re = nullptr;
  ~Impl() {
    if (re) onig_free(re);
  }
};

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  initialise_once();
  auto impl = std::make_shared<Impl>();
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern_.data());
  const int rc = onig_new(&impl->re, p, p + pattern_.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                          ONIG_SYNTAX_RUBY, &info);
  if (rc != ONIG_NORMAL) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    impl->re = nullptr;
    throw std::invalid_argument("tokenizer: bad pattern \"" +
                                std::string(utf8::cut(pattern_, 200)) +
                                "\": " + reinterpret_cast<const char*>(message));
  }
  impl_ = std::move(impl);
}

Regex Regex::literal(std::string_view literal) {
  return Regex(escape_pattern(literal));
}

bool Regex::search(std::string_view text, std::size_t from,
                   std::pair<std::size_t, std::size_t>& match) const {
  thread_local std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = start + text.size();
  const int r =
      onig_search(impl_->re, start, end, start + from, end, region.get(), ONIG_OPTION_NONE);
  if (r == ONIG_MISMATCH) return false;
  if (r < 0) {
    OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, r);
    throw std::runtime_error(std::string("tokenizer: pattern search failed: ") +
                             reinterpret_cast<const char*>(message));
  }
  match = {static_cast<std::size_t>(region->beg[0]), static_cast<std::size_t>(region->end[0])};
  return true;
}

std::size_t Regex::step(std::string_view text, std::size_t pos) {
  return pos < text.size() ? utf8::sequence_length(static_cast<unsigned char>(text[pos])) : 1;
}

std::vector<std::pair<std::size_t, std::size_t>> Regex::matches(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for_each_match(text, [&](std::size_t s, std::size_t e) { out.emplace_back(s, e); });
  return out;
}

std::string escape_pattern(std::string_view literal) {
  static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}-#&~ \t\n\r\f\v";
  std::string out;
  out.reserve(literal.size() * 2);
  for (const char c : literal) {
    if (kSpecial.find(c) != std::string_view::npos) {
      switch (c) {
        case '\t':
          out += "\\t";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          out += '\\';
          break;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace vorn::text::tokenizer
