// Template values. They behave as the Python values a Jinja template sees: integers are
// exact (through 128 bits; larger ones arrive as custom objects), maps keep insertion order,
// and values render and compare as Python renders and compares them. Values are immutable
// and cheap to copy; containers share their contents, so one value may be read by several
// threads at once.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::text::templates {

using Int128 = __int128;
using UInt128 = unsigned __int128;

enum class Kind { Undefined, None, Bool, Int, Float, String, List, Map, Object };

// Containers nest at most this deep, so every recursive walk over a value (rendering,
// comparison, serialisation, destruction) stays within the stack.
inline constexpr std::size_t kMaxValueDepth = 512;

// The longest string a rendering may build and the largest output it may write: no prompt
// comes near it, and a template that doubles a string in a loop stops here instead of
// exhausting memory long before its step budget.
inline constexpr std::size_t kMaxTextSize = std::size_t{64} << 20;
// Throws Error (invalid operation) when a text of this size would exceed max_text_size.
void check_text_size(std::size_t size);

class Value;
class Map;
class Object;

// Where the characters of a string came from. Prompt preparation renders a chat with the
// caller's own strings and must know afterwards which characters of the prompt the template
// wrote and which came from outside: control texts inside outside characters stay plain
// text. Outside characters of a model's earlier reply (Reply) keep its reasoning and tool
// tags, which templates parse out of earlier turns; only special tokens stay text there.
enum class Origin : std::uint8_t { Template = 0, Reply = 1, Outside = 2 };

// A run of characters that did not come from the template.
struct OriginSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
  Origin origin = Origin::Outside;
};

// The origins of a string: its spans of outside characters in order; the rest the template
// wrote. Strings made by an operation that does not follow characters take the strictest
// origin of the operation's inputs for all their characters, so that outside characters can
// never pass for the template's.
struct Origins {
  std::vector<OriginSpan> spans;
  Origin strictest() const;
  // Appends `other`, whose characters start at `offset`.
  void append(const Origins& other, std::size_t offset);
  // Appends a run [begin, end) of one origin (nothing for Template).
  void append(std::size_t begin, std::size_t end, Origin origin);
};

// A rendering and the origins of its characters.
struct Traced {
  std::string text;
  Origins origins;
};

// Arguments of a call from a template: positional values, then keyword arguments in order.
struct Arguments {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keywords;
};

class Value {
 public:
  // The undefined value: renders as nothing, iterates as empty, tests false.
  Value() = default;
  static Value undefined() { return Value(); }
  static Value none();

  Value(bool b);
  Value(std::nullptr_t) = delete;  // say Value::none() or Value()
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) : data_(static_cast<Int128>(n)) {}
  Value(double x);
  Value(std::string text);
  Value(std::string_view text) : Value(std::string(text)) {}
  Value(const char* text) : Value(std::string(text)) {}

  static Value from_i128(Int128 n) { return Value(Tag{}, n); }
  // Values above the signed 128-bit range keep their unsigned form.
  static Value from_u128(UInt128 n);
  // A string that needs no further escaping (the output of tojson, say).
  static Value safe_string(std::string text);
  // A string whose origins are known.
  static Value traced_string(std::string text, Origins origins, bool safe = false);
  static Value list(std::vector<Value> items);
  // A Python tuple: a list that prints in parentheses and is never equal to a list.
  static Value tuple(std::vector<Value> items);
  static Value map(Map entries);
  static Value object(std::shared_ptr<const Object> object);

  Kind kind() const;
  bool is_undefined() const { return kind() == Kind::Undefined; }
  bool is_none() const { return kind() == Kind::None; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_int() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_tuple() const;
  bool is_map() const { return kind() == Kind::Map; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const;  // the stored boolean (not truthiness)
  // The integer when it fits the signed 128-bit range (booleans count as 0 and 1).
  std::optional<Int128> as_i128() const;
  // The integer when it is not negative (booleans count as 0 and 1).
  std::optional<UInt128> as_u128() const;
  std::optional<std::int64_t> as_i64() const;
  // Ints, booleans and floats as a double.
  std::optional<double> as_double() const;
  double as_float() const;
  const std::string& as_string() const;  // empty for non-strings
  bool is_safe() const;
  // The origins of a string when known (null for other kinds and for strings of unknown
  // origin, which count as Outside).
  const Origins* origins() const;
  // The strictest origin of a value's characters: a string's, a container's contents (keys
  // included); Outside for strings of unknown origin and for objects; Template otherwise.
  Origin strictest_origin() const;
  // Whether a string of unknown origin is in the value (objects not looked into).
  bool has_untraced() const;
  // The value with every string of unknown origin given `origin` for all its characters.
  Value traced(Origin origin) const;
  const std::vector<Value>& as_list() const;  // empty for non-lists
  const Map& as_map() const;                  // empty for non-maps
  const std::shared_ptr<const Object>& as_object() const;

  // Python truth: undefined, none, false, 0, 0.0, empty strings, lists and maps are false.
  bool truthy() const;
  // Nesting depth of containers (0 for scalars).
  std::size_t depth() const;
  // len(): code points of a string, items of a list or map, an object's length.
  std::optional<std::size_t> length() const;
  // Iteration as a for loop sees it: list items, map keys, the characters of a string, an
  // iterable object's items; nothing for undefined. Not iterable: nullopt.
  std::optional<std::vector<Value>> iterate() const;

  // value[key]: list index (negative from the end), map key, string character, object item.
  // Undefined when absent.
  Value item(const Value& key) const;
  // value.name: a map member of that name or an object attribute; undefined when absent.
  Value attribute(std::string_view name) const;

  // str(value), as a template prints it. Undefined prints as nothing.
  std::string render() const;
  void render(std::string& out) const;
  // repr(value): how the value is shown inside a printed list or map.
  void repr(std::string& out) const;
  std::string repr() const;

  // Python ==.
  friend bool operator==(const Value& a, const Value& b);
  // Python <, as an ordering; nullopt when the two cannot be ordered (a type error).
  friend std::optional<std::partial_ordering> compare(const Value& a, const Value& b);

 private:
  struct Undefined {};
  struct Wide {
    UInt128 value;  // above the signed 128-bit range
  };
  struct Text {
    std::string text;
    bool safe;
    std::shared_ptr<const Origins> origins;  // null: unknown
  };
  struct List;
  struct MapBox;
  struct Tag {};

  Value(Tag, Int128 n) : data_(n) {}

  using Data = std::variant<Undefined, std::nullptr_t, bool, Int128, Wide, double,
                            std::shared_ptr<const Text>, std::shared_ptr<const List>,
                            std::shared_ptr<const MapBox>, std::shared_ptr<const Object>>;
  Data data_;
};

// A map with insertion order and Python key equality (1, 1.0 and True are one key). Keys are
// none, booleans, numbers and strings.
class Map {
 public:
  using Entry = std::pair<Value, Value>;

  // Sets key to value; a present key keeps its position. Throws "not a key type" for a key
  // of any other kind.
  void insert(Value key, Value value);
  const Value* find(const Value& key) const;
  const Value* find(std::string_view key) const;
  const Value* find(const char* key) const { return find(std::string_view(key)); }
  const Value* find(const std::string& key) const { return find(std::string_view(key)); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  std::size_t* indexed(std::string_view key);

  std::vector<Entry> entries_;
  // Positions of string keys, kept once a map has grown past a few entries.
  std::unordered_map<std::string, std::size_t> strings_;
};

// A value defined in C++ (big integers, loop state, macros, namespaces...). The defaults
// make a plain object: true, no length, no items, no attributes, not iterable.
class Object {
 public:
  enum class Shape { Plain, Sequence, Map, Iterable };

  virtual ~Object() = default;
  virtual std::string_view type_name() const = 0;
  virtual Shape shape() const { return Shape::Plain; }
  // str(): how a template prints the object.
  virtual void render(std::string& out) const = 0;
  // repr(): how it shows inside a printed container.
  virtual void repr(std::string& out) const { render(out); }
  // A developer's view of the object, for diagnostics.
  virtual std::string debug() const;
  virtual bool truthy() const { return true; }
  virtual std::optional<std::size_t> length() const { return std::nullopt; }
  virtual Value attribute(std::string_view) const { return Value(); }
  virtual Value item(const Value&) const { return Value(); }
  // For sequences and iterables: the items; for maps: the keys.
  virtual std::optional<std::vector<Value>> iterate() const { return std::nullopt; }
  virtual bool equals(const Object& other) const { return this == &other; }
  // For objects that stand for an integer (too large for the engine's own integer kinds):
  // its decimal text. Such objects compare and calculate as the integer they stand for.
  virtual std::optional<std::string> integer_literal() const { return std::nullopt; }
};

// Python's repr of a float: the shortest text that reads back to the same double, with an
// exponent below 1e-4 and from 1e16 on ("1e+16", "1e-05", "100.0", "inf", "nan").
std::string float_repr(double x);
// Python's repr of a string: quoted, with escapes for non-printable characters.
void string_repr(std::string& out, std::string_view text);
// Decimal text of a 128-bit integer.
std::string integer_text(Int128 n);
std::string integer_text(UInt128 n);

}  // namespace vorn::text::templates
