#include "manager/json_read.hpp"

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
  return parse_with_limit<Ordered>(text, depth_limit);
}

std::optional<nlohmann::json> parse_plain(std::string_view text, std::size_t depth_limit) {
  return parse_with_limit<nlohmann::json>(text, depth_limit);
}

}  // namespace vorn::ai::json
