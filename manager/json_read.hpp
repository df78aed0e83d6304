#pragma once
// Reading the insertion-ordered JSON files the manager keeps (state.json and the like).
// The JSON library's own ordered reader checks every new member against all earlier ones,
// so an object with many members costs time that grows with the square of their count,
// and it keeps no depth limit. This reader builds each object in one pass (a hash of the
// keys seen so far tells a repeated key, whose later value takes the first one's place,
// as the library does) and refuses nesting deeper than its limit.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "manager/json_util.hpp"

namespace vorn::ai::json {

// Arrays and objects nested this deep are refused (one level less passes).
inline constexpr std::size_t kDepthLimit = 512;

// The value of `text`, or nothing when it is not one JSON value (white space around it
// allowed) or nests deeper than the limit.
std::optional<Ordered> parse_ordered(std::string_view text, std::size_t depth_limit = kDepthLimit);

// A value read in place, for callers that turn each element of a long list into their own
// records: strings are views into the document, arrays and objects are runs of a table the
// reader reuses for the next element, so reading one allocates nothing once the table has
// grown. Only the forms the direct reader takes occur here: strings without escapes, numbers
// that fit their kind, objects whose repeated keys are already resolved (the later value in
// the earlier one's place, as in `Ordered`). A view is valid while the element is handed out.
class LightValue {
 public:
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Integer, Float, String, Array, Object };
  struct Node {
    Kind kind = Kind::Null;
    bool flag = false;
    std::uint32_t count = 0;  // members or elements
    std::uint32_t first = 0;  // the first of them in the tree's tables
    // Strings: their bytes; arrays and objects: their whole text in the document.
    std::string_view text;
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
    } number{};
  };
  struct Member {
    std::string_view key;
    std::uint32_t value = 0;
  };
  struct Tree {
    std::vector<Node> nodes;
    std::vector<Member> members;
  };

  LightValue() = default;
  LightValue(const Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  explicit operator bool() const { return tree_ != nullptr; }

  Kind kind() const { return node().kind; }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_number_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Integer; }
  bool is_number() const { return is_number_integer() || kind() == Kind::Float; }

  bool boolean() const { return node().flag; }
  std::string_view str() const { return node().text; }
  std::uint64_t unsigned_number() const { return node().number.u; }
  // Any number as a double, as `Ordered` converts it.
  double real() const;
  // An array's or object's text as it stands in the document.
  std::string_view source() const { return node().text; }

  std::size_t size() const { return node().count; }
  // The member `key` of an object, or an empty view.
  LightValue find(std::string_view key) const;
  std::string_view key_at(std::size_t i) const { return tree_->members[node().first + i].key; }
  LightValue member_at(std::size_t i) const {
    return {tree_, tree_->members[node().first + i].value};
  }
  LightValue element_at(std::size_t i) const {
    return {tree_, node().first + static_cast<std::uint32_t>(i)};
  }

  // The same value built as `Ordered`.
  Ordered ordered() const;
  // Appends the value as `Ordered::dump()` writes it (compact).
  void dump_to(std::string& out) const;

 private:
  const Node& node() const { return tree_->nodes[index_]; }
  const Tree* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

// For a document whose root object holds one long list under `list_key`: each element of
// that list is handed to `take` as soon as it is read, so only one is held at a time, and
// the root comes back with the list left empty. Nothing when this reader cannot take the
// text (it is not JSON, nests too deep, repeats `list_key`, or uses forms it leaves to
// `parse_ordered`): the caller then drops what it was handed and reads the text whole.
std::optional<Ordered> parse_with_list(std::string_view text, std::size_t depth_limit,
                                       std::string_view list_key,
                                       const std::function<void(const LightValue&)>& take);

// The same for files read as plain (key-sorted) JSON; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_plain(std::string_view text,
                                          std::size_t depth_limit = kDepthLimit);

}  // namespace vorn::ai::json
