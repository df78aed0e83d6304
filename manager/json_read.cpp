#include "manager/json_read.hpp"

#include "manager/heap_reserve.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::ai::json {
namespace {

// Builds the value bottom-up: each open array or object is a frame; a finished value is
// moved into its parent's frame, so nothing is copied or searched linearly.
template <class J>
class Builder {
 public:
  explicit Builder(std::size_t depth_limit) : limit_(depth_limit) {}

  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(J(v)); }
  bool string(typename J::string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(typename J::string_t& k) {
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    failed_ = true;
    return false;
  }

  std::optional<J> result() {
    if (failed_ || !done_) return std::nullopt;
    return std::move(root_);
  }

 private:
  struct Frame {
    J value;
    std::string key;
    // Members of an ordered object, gathered here and moved into the value at its end: the
    // ordered map's pairs hold a const key, so a growing map would copy every member
    // (with all it holds) at each reallocation instead of moving it.
    std::vector<std::pair<std::string, J>> members;
    std::unordered_map<std::string, std::size_t> index;  // objects: member positions
  };

  bool open(bool object) {
    if (frames_.size() + 1 >= limit_) {
      failed_ = true;
      return false;
    }
    frames_.push_back(Frame{object ? J::object() : J::array(), {}, {}, {}});
    return true;
  }

  bool close() {
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    if constexpr (std::is_same_v<J, Ordered>) {
      if (done.value.is_object()) {
        auto& members = done.value.template get_ref<typename J::object_t&>();
        members.reserve(done.members.size());
        // The ordered map is a vector of pairs underneath: appending skips its linear search.
        for (auto& [key, value] : done.members) members.emplace_back(std::move(key), std::move(value));
      }
    }
    return put(std::move(done.value));
  }

  bool put(J&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Frame& f = frames_.back();
    if (f.value.is_array()) {
      f.value.template get_ref<typename J::array_t&>().push_back(std::move(v));
      return true;
    }
    if constexpr (std::is_same_v<J, Ordered>) {
      if (auto* same = find_member(f)) {
        *same = std::move(v);
      } else {
        f.members.emplace_back(std::move(f.key), std::move(v));
      }
    } else {
      f.value.template get_ref<typename J::object_t&>()[f.key] = std::move(v);
    }
    return true;
  }

  // The member of the frame's object named by its pending key. Small objects are searched
  // in place; from kIndexFrom members on, a hash of the keys keeps the search constant.
  static J* find_member(Frame& f) {
    constexpr std::size_t kIndexFrom = 16;
    auto& members = f.members;
    if (members.size() < kIndexFrom) {
      for (auto& [key, value] : members) {
        if (key == f.key) return &value;
      }
      if (members.size() + 1 == kIndexFrom) {
        for (std::size_t i = 0; i < members.size(); ++i) f.index.emplace(members[i].first, i);
        f.index.emplace(f.key, members.size());
      }
      return nullptr;
    }
    const auto [at, fresh] = f.index.try_emplace(f.key, members.size());
    return fresh ? nullptr : &members[at->second].second;
  }

  std::size_t limit_;
  std::vector<Frame> frames_;
  J root_;
  bool done_ = false;
  bool failed_ = false;
};

// A direct reader for the common case: documents it reads are built without the generic
// event interface, with one scratch stack for all open arrays and objects, so each value is
// allocated once at its final size. It accepts a subset of what the generic reader accepts
// and builds the same value; anything else (escapes it cannot place, numbers out of range,
// a byte order mark, a NUL that ends the text early, any error) makes it give up, and the
// generic reader decides.
class FastReader {
 public:
  FastReader(std::string_view text, std::size_t depth_limit, HeapReserve* reserve)
      : p_(text.data()), end_(text.data() + text.size()), limit_(depth_limit), reserve_(reserve) {}

  // Hands out the elements of the root's list `key` instead of keeping them.
  void hand_out(std::string_view key, const std::function<void(const LightValue&)>& take) {
    list_key_ = key;
    take_ = &take;
  }

  std::optional<Ordered> read() {
    Ordered out;
    skip_space();
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value(Ordered& out, std::size_t depth) {
    if (p_ == end_) return false;
    if (reserve_) reserve_->top_up();
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Ordered(std::move(s));
        return true;
      }
      case 't':
        return word("true", out, Ordered(true));
      case 'f':
        return word("false", out, Ordered(false));
      case 'n':
        return word("null", out, Ordered(nullptr));
      default:
        return number(out);
    }
  }

  bool word(std::string_view w, Ordered& out, Ordered v) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    out = std::move(v);
    return true;
  }

  bool array(Ordered& out, std::size_t depth, bool give = false) {
    if (depth >= limit_) return false;
    ++p_;
    const std::size_t base = values_.size();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        if (give) {
          // The tables are emptied, not freed: the next element reuses their room.
          tree_.nodes.clear();
          tree_.members.clear();
          LightValue::Node v;
          if (!light(v, depth)) return false;
          tree_.nodes.push_back(v);
          (*take_)(LightValue(&tree_, static_cast<std::uint32_t>(tree_.nodes.size() - 1)));
        } else {
          Ordered v;
          if (!value(v, depth)) return false;
          values_.push_back(std::move(v));
        }
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          continue;
        }
        if (*p_ != ']') return false;
        ++p_;
        break;
      }
    }
    Ordered::array_t items;
    items.reserve(values_.size() - base);
    for (std::size_t i = base; i < values_.size(); ++i) items.push_back(std::move(values_[i]));
    values_.resize(base);
    out = Ordered(std::move(items));
    return true;
  }

  bool object(Ordered& out, std::size_t depth) {
    if (depth >= limit_) return false;
    ++p_;
    const std::size_t base = members_.size();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string key;
        if (!string(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        Ordered v;
        const bool listed = depth == 1 && take_ && key == list_key_;
        // Once only: a second member of that name would replace what was handed out.
        if (listed && list_seen_) return false;
        if (listed && p_ != end_ && *p_ == '[') {
          list_seen_ = true;
          if (!array(v, depth + 1, true)) return false;
        } else if (!value(v, depth)) {
          return false;
        }
        // A repeated key: the later value takes the earlier one's place.
        Ordered* same = nullptr;
        for (std::size_t i = base; i < members_.size(); ++i) {
          if (members_[i].first == key) {
            same = &members_[i].second;
            break;
          }
        }
        if (same) {
          *same = std::move(v);
        } else {
          members_.emplace_back(std::move(key), std::move(v));
        }
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          // Objects this wide go to the generic reader, whose key index keeps the
          // repeated-key search from growing with the square of the member count.
          if (members_.size() - base >= kWideObject) return false;
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    Ordered result = Ordered::object();
    auto& map = result.get_ref<Ordered::object_t&>();
    map.reserve(members_.size() - base);
    for (std::size_t i = base; i < members_.size(); ++i) {
      map.emplace_back(std::move(members_[i].first), std::move(members_[i].second));
    }
    members_.resize(base);
    out = std::move(result);
    return true;
  }

  bool string(std::string& out) {
    std::string_view v;
    if (!span(v)) return false;
    out.assign(v.data(), v.size());
    return true;
  }

  // A string without escapes whose bytes are printable ASCII or well-formed UTF-8.
  bool span(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_) {
      skip_plain();
      if (p_ == end_) break;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8()) return false;
    }
    return false;
  }

  // Past the printable ASCII bytes other than '"' and '\\' at p_, eight at a time: the
  // bytes of a word that are a quote, a backslash, a control byte or not ASCII are found
  // together, the first of them exactly (the later ones may be over-reported).
  void skip_plain() {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kHighs = 0x8080808080808080;
      const auto zero_bytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
      while (end_ - p_ >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p_, 8);
        const auto stop = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\')) |
                          ((w - kOnes * 0x20) & ~w & kHighs) | (w & kHighs);
        if (stop) {
          p_ += std::countr_zero(stop) / 8;
          return;
        }
        p_ += 8;
      }
    }
  }

  // One multi-byte UTF-8 sequence at p_, by the ranges of well-formed UTF-8.
  bool utf8() {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const auto left = static_cast<std::size_t>(end_ - p_);
    auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
      return i < left && u[i] >= lo && u[i] <= hi;
    };
    const unsigned c = u[0];
    std::size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    p_ += n;
    return n != 0;
  }

  bool number(Ordered& out) {
    LightValue::Node n;
    if (!number(n)) return false;
    switch (n.kind) {
      case LightValue::Kind::Float:
        out = Ordered(n.number.d);
        break;
      case LightValue::Kind::Unsigned:
        out = Ordered(n.number.u);
        break;
      default:
        out = Ordered(n.number.i);
        break;
    }
    return true;
  }

  // Integers that fit their type and finite decimals; others go to the generic reader.
  bool number(LightValue::Node& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    bool decimal = false;
    if (p_ != end_ && *p_ == '.') {
      decimal = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      decimal = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (decimal) {
      double d = 0;
      const auto [at, ec] = std::from_chars(start, p_, d);
      if (ec != std::errc() || at != p_ || !std::isfinite(d)) return false;
      out.kind = LightValue::Kind::Float;
      out.number.d = d;
      return true;
    }
    const char* digits = negative ? start + 1 : start;
    std::uint64_t n = 0;
    if (p_ - digits <= 19) {
      // Up to 19 digits never overflow.
      for (const char* d = digits; d != p_; ++d) n = n * 10 + static_cast<std::uint64_t>(*d - '0');
    } else {
      const auto [at, ec] = std::from_chars(digits, p_, n);
      if (ec != std::errc() || at != p_) return false;
    }
    if (!negative) {
      out.kind = LightValue::Kind::Unsigned;
      out.number.u = n;
      return true;
    }
    constexpr auto kMostNegative = static_cast<std::uint64_t>(INT64_MAX) + 1;
    if (n > kMostNegative) return false;
    // "-0" too is a signed integer, as the generic reader makes it.
    out.kind = LightValue::Kind::Integer;
    out.number.i = n == kMostNegative ? INT64_MIN : -static_cast<std::int64_t>(n);
    return true;
  }

  // The light form of `value`: the same text taken, the same text refused.
  bool light(LightValue::Node& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return light_object(out, depth + 1);
      case '[':
        return light_array(out, depth + 1);
      case '"':
        out.kind = LightValue::Kind::String;
        return span(out.text);
      case 't':
        out.kind = LightValue::Kind::Boolean;
        out.flag = true;
        return literal("true");
      case 'f':
        out.kind = LightValue::Kind::Boolean;
        return literal("false");
      case 'n':
        out.kind = LightValue::Kind::Null;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool literal(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) {
      return false;
    }
    p_ += w.size();
    return true;
  }

  bool light_array(LightValue::Node& out, std::size_t depth) {
    if (depth >= limit_) return false;
    const char* open = p_++;
    const std::size_t base = light_values_.size();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        LightValue::Node v;
        if (!light(v, depth)) return false;
        light_values_.push_back(v);
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          continue;
        }
        if (*p_ != ']') return false;
        ++p_;
        break;
      }
    }
    out.kind = LightValue::Kind::Array;
    out.first = static_cast<std::uint32_t>(tree_.nodes.size());
    out.count = static_cast<std::uint32_t>(light_values_.size() - base);
    out.text = std::string_view(open, static_cast<std::size_t>(p_ - open));
    tree_.nodes.insert(tree_.nodes.end(), light_values_.begin() + static_cast<std::ptrdiff_t>(base),
                       light_values_.end());
    light_values_.resize(base);
    return true;
  }

  bool light_object(LightValue::Node& out, std::size_t depth) {
    if (depth >= limit_) return false;
    const char* open = p_++;
    const std::size_t base = light_members_.size();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        if (p_ == end_ || *p_ != '"') return false;
        std::string_view key;
        if (!span(key)) return false;
        skip_space();
        if (p_ == end_ || *p_ != ':') return false;
        ++p_;
        skip_space();
        LightValue::Node v;
        if (!light(v, depth)) return false;
        // A repeated key: the later value takes the earlier one's place.
        bool replaced = false;
        for (std::size_t i = base; i < light_members_.size(); ++i) {
          if (same_key(light_members_[i].key, key)) {
            light_members_[i].node = v;
            replaced = true;
            break;
          }
        }
        if (!replaced) light_members_.push_back({key, v});
        skip_space();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (light_members_.size() - base >= kWideObject) return false;
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    out.kind = LightValue::Kind::Object;
    out.first = static_cast<std::uint32_t>(tree_.members.size());
    out.count = static_cast<std::uint32_t>(light_members_.size() - base);
    out.text = std::string_view(open, static_cast<std::size_t>(p_ - open));
    for (std::size_t i = base; i < light_members_.size(); ++i) {
      tree_.members.push_back({light_members_[i].key, static_cast<std::uint32_t>(tree_.nodes.size())});
      tree_.nodes.push_back(light_members_[i].node);
    }
    light_members_.resize(base);
    return true;
  }

  // Most keys of one object differ in length or first byte: those are told apart without
  // a call.
  static bool same_key(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || a[0] == b[0]) &&
           std::memcmp(a.data(), b.data(), a.size()) == 0;
  }

  static constexpr std::size_t kWideObject = 64;

  const char* p_;
  const char* end_;
  std::size_t limit_;
  HeapReserve* reserve_;
  std::string_view list_key_;
  const std::function<void(const LightValue&)>* take_ = nullptr;
  LightValue::Tree tree_;
  std::vector<LightValue::Node> light_values_;
  struct Pending {
    std::string_view key;
    LightValue::Node node;
  };
  std::vector<Pending> light_members_;
  bool list_seen_ = false;
  std::vector<Ordered> values_;
  std::vector<std::pair<std::string, Ordered>> members_;
};

template <class J>
std::optional<J> parse_with_limit(std::string_view text, std::size_t depth_limit) {
  Builder<J> builder(depth_limit);
  if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                    true)) {
    return std::nullopt;
  }
  return builder.result();
}

}  // namespace

std::optional<Ordered> parse_ordered(std::string_view text, std::size_t depth_limit) {
  // Large documents: the pages their values land on are mapped ahead in a few calls.
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  std::optional<HeapReserve> reserve;
  if (text.size() >= kLarge) reserve.emplace();
  if (auto fast = FastReader(text, depth_limit, reserve ? &*reserve : nullptr).read()) return fast;
  return parse_with_limit<Ordered>(text, depth_limit);
}

double LightValue::real() const {
  switch (kind()) {
    case Kind::Float:
      return node().number.d;
    case Kind::Unsigned:
      return static_cast<double>(node().number.u);
    case Kind::Integer:
      return static_cast<double>(node().number.i);
    default:
      return 0;
  }
}

LightValue LightValue::find(std::string_view key) const {
  if (!is_object()) return {};
  const auto& n = node();
  const auto* members = tree_->members.data() + n.first;
  for (std::uint32_t i = 0; i < n.count; ++i) {
    const auto k = members[i].key;
    // Most keys differ in length or first byte: those are told apart without a call.
    if (k.size() == key.size() && (k.empty() || k[0] == key[0]) &&
        std::memcmp(k.data(), key.data(), k.size()) == 0) {
      return {tree_, members[i].value};
    }
  }
  return {};
}

Ordered LightValue::ordered() const {
  switch (kind()) {
    case Kind::Null:
      return Ordered(nullptr);
    case Kind::Boolean:
      return Ordered(boolean());
    case Kind::Unsigned:
      return Ordered(node().number.u);
    case Kind::Integer:
      return Ordered(node().number.i);
    case Kind::Float:
      return Ordered(node().number.d);
    case Kind::String:
      return Ordered(std::string(str()));
    case Kind::Array: {
      Ordered::array_t items;
      items.reserve(size());
      for (std::size_t i = 0; i < size(); ++i) items.push_back(element_at(i).ordered());
      return Ordered(std::move(items));
    }
    case Kind::Object: {
      Ordered out = Ordered::object();
      auto& map = out.get_ref<Ordered::object_t&>();
      map.reserve(size());
      for (std::size_t i = 0; i < size(); ++i) {
        map.emplace_back(std::string(key_at(i)), member_at(i).ordered());
      }
      return out;
    }
  }
  return Ordered();
}

namespace {

// Writes compact text into a string through a pointer: room is checked per token, and made
// once at the size of the value's own text, which the compact form rarely passes (only a
// decimal written longer than it was given does).
class CompactWriter {
 public:
  CompactWriter(std::string& out, std::size_t room) : out_(out), used_(out.size()) {
    out_.resize(used_ + room);
    at_ = out_.data() + used_;
    end_ = out_.data() + out_.size();
  }
  ~CompactWriter() { out_.resize(static_cast<std::size_t>(at_ - out_.data())); }
  CompactWriter(const CompactWriter&) = delete;
  CompactWriter& operator=(const CompactWriter&) = delete;

  void put(char c) {
    need(1);
    *at_++ = c;
  }
  void put(std::string_view text) {
    need(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }
  // Room for `n` more bytes at the write position.
  char* reserve(std::size_t n) {
    need(n);
    return at_;
  }
  void advance_to(char* at) { at_ = at; }

 private:
  void need(std::size_t n) {
    if (static_cast<std::size_t>(end_ - at_) >= n) return;
    const auto used = static_cast<std::size_t>(at_ - out_.data());
    out_.resize(std::max(out_.size() * 2, used + n));
    at_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }

  std::string& out_;
  std::size_t used_;
  char* at_ = nullptr;
  char* end_ = nullptr;
};

void write_compact(const LightValue::Tree& tree, std::uint32_t index, CompactWriter& out) {
  const auto& node = tree.nodes[index];
  switch (node.kind) {
    case LightValue::Kind::Null:
      out.put("null");
      return;
    case LightValue::Kind::Boolean:
      out.put(node.flag ? std::string_view("true") : std::string_view("false"));
      return;
    case LightValue::Kind::Unsigned: {
      char* at = out.reserve(24);
      out.advance_to(std::to_chars(at, at + 24, node.number.u).ptr);
      return;
    }
    case LightValue::Kind::Integer: {
      char* at = out.reserve(24);
      out.advance_to(std::to_chars(at, at + 24, node.number.i).ptr);
      return;
    }
    case LightValue::Kind::Float: {
      // The JSON library's own shortest form ("1.0", "1e+100"); values here are finite.
      char* at = out.reserve(64);
      out.advance_to(nlohmann::detail::to_chars(at, at + 64, node.number.d));
      return;
    }
    case LightValue::Kind::String: {
      // Strings here hold no escapes, no control bytes and only well-formed UTF-8, which
      // the library writes as they are: the text with its quotes, as it stands.
      out.put(std::string_view(node.text.data() - 1, node.text.size() + 2));
      return;
    }
    case LightValue::Kind::Array:
      out.put('[');
      for (std::uint32_t i = 0; i < node.count; ++i) {
        if (i) out.put(',');
        write_compact(tree, node.first + i, out);
      }
      out.put(']');
      return;
    case LightValue::Kind::Object:
      out.put('{');
      for (std::uint32_t i = 0; i < node.count; ++i) {
        const auto& member = tree.members[node.first + i];
        if (i) out.put(',');
        // Keys too are escape-free text in the document, quoted there.
        out.put(std::string_view(member.key.data() - 1, member.key.size() + 2));
        out.put(':');
        write_compact(tree, member.value, out);
      }
      out.put('}');
      return;
  }
}

}  // namespace

void LightValue::dump_to(std::string& out) const {
  // The compact form of an array or object is at most its text in the document, save for
  // decimals written longer; scalars are short.
  const bool container = is_array() || is_object();
  CompactWriter writer(out, container ? node().text.size() : 32);
  write_compact(*tree_, index_, writer);
}

std::optional<Ordered> parse_with_list(std::string_view text, std::size_t depth_limit,
                                       std::string_view list_key,
                                       const std::function<void(const LightValue&)>& take) {
  FastReader reader(text, depth_limit, nullptr);
  reader.hand_out(list_key, take);
  return reader.read();
}

std::optional<nlohmann::json> parse_plain(std::string_view text, std::size_t depth_limit) {
  return parse_with_limit<nlohmann::json>(text, depth_limit);
}

}  // namespace vorn::ai::json
