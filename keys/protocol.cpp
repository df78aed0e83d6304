#include "keys/protocol.hpp"

#include <array>
#include <initializer_list>
#include <span>
#include <variant>

#include "common/jsonl/decoder.hpp"
#include "common/jsonl/error.hpp"
#include "common/jsonl/text.hpp"

namespace vorn::keys {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 6> kKeyNames = {"right_alt",  "left_alt", "either_alt",
                                                       "right_ctrl", "fn",       "right_cmd"};
constexpr std::array<std::string_view, 2> kModeNames = {"hold_or_double", "hold"};
constexpr std::array<std::string_view, 3> kMethodNames = {"paste", "type", "clipboard"};
constexpr std::array<std::string_view, 3> kPaneNames = {"accessibility", "input_monitoring",
                                                        "microphone"};

// The requests, each named by its `op`. A name leads to its enumerator, never to a position,
// so the table's order is only the order that the unknown-op error lists the names in.
enum class Op { Watch, Unwatch, Front, Insert, Permissions, OpenSettings, Quit };
struct OpName {
  std::string_view name;
  Op op;
};
constexpr std::array<OpName, 7> kOps = {{{"watch", Op::Watch},
                                         {"unwatch", Op::Unwatch},
                                         {"front", Op::Front},
                                         {"insert", Op::Insert},
                                         {"permissions", Op::Permissions},
                                         {"open_settings", Op::OpenSettings},
                                         {"quit", Op::Quit}}};
static_assert(kOps.size() == std::variant_size_v<Request>, "one op per request");

template <std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<OpName, N>& ops) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = ops[i].name;
  return names;
}
constexpr auto kOpNames = names_of(kOps);
constexpr std::array<std::string_view, 3> kInsertReasons = {"secure_field", "no_permission",
                                                            "failed"};

// A decoding failure; its text follows "Bad request: ".
struct DecodeError {
  std::string message;
};

[[noreturn]] void refuse(std::string message) {
  throw DecodeError{std::move(message)};
}

// How a value found is named in "invalid type: W, expected ...".
std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_float: {
      std::string s = jsonl::float_plain(v.get<double>());
      if (s.find('.') == std::string::npos) s += ".0";
      return "floating point `" + s + "`";
    }
    case Json::value_t::string:
      return "string " + jsonl::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

[[noreturn]] void invalid_type(const Json& v, std::string_view expected) {
  refuse("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

std::string expect_string(const Json& v) {
  if (!v.is_string()) invalid_type(v, "a string");
  return v.get<std::string>();
}

bool expect_bool(const Json& v) {
  if (!v.is_boolean()) invalid_type(v, "a boolean");
  return v.get<bool>();
}

// The unknown-variant text: two choices are "expected `a` or `b`", more are "one of".
template <std::size_t N>
std::string unknown_variant(std::string_view found, const std::array<std::string_view, N>& names) {
  std::string s = "unknown variant `" + std::string(found) + "`, expected ";
  if (N == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  s += "one of ";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) s += ", ";
    s += "`" + std::string(names[i]) + "`";
  }
  return s;
}

// An enumerated member: a name, or a map whose one member is the name with a unit value.
template <class E, std::size_t N>
E expect_enum(const Json& v, const std::array<std::string_view, N>& names) {
  std::string name;
  if (v.is_string()) {
    name = v.get<std::string>();
  } else if (v.is_object()) {
    if (v.size() != 1) refuse("invalid value: map, expected map with a single key");
    name = v.begin().key();
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == name) {
        const Json& unit = v.begin().value();
        if (!unit.is_null() && !(unit.is_object() && unit.empty())) invalid_type(unit, "unit");
        return static_cast<E>(i);
      }
    }
    refuse(unknown_variant(name, names));
  } else {
    invalid_type(v, "string or map");
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<E>(i);
  }
  refuse(unknown_variant(name, names));
}

Op op_of(const Json& op) {
  if (!op.is_string()) invalid_type(op, "variant identifier");
  const auto& name = op.get_ref<const std::string&>();
  for (const OpName& entry : kOps) {
    if (entry.name == name) return entry.op;
  }
  refuse(unknown_variant(name, kOpNames));
}

// The members of each variant in table order (positions of an array request).
std::span<const std::string_view> member_order(Op op) {
  static constexpr std::string_view kWatch[] = {"key", "mode"};
  static constexpr std::string_view kInsert[] = {"id", "text", "method", "restore_clipboard"};
  static constexpr std::string_view kPermissions[] = {"prompt"};
  static constexpr std::string_view kOpenSettings[] = {"pane"};
  switch (op) {
    case Op::Watch:
      return kWatch;
    case Op::Insert:
      return kInsert;
    case Op::Permissions:
      return kPermissions;
    case Op::OpenSettings:
      return kOpenSettings;
    case Op::Unwatch:
    case Op::Front:
    case Op::Quit:
      break;
  }
  return {};
}

// Builds the variant from the members present; `get` returns the member or nullptr.
// An object's members are examined in ascending order of their names, an array's in the
// order of its elements (`in_table_order`); the first bad one is reported.
template <class Get>
Request build(Op op, Get&& get, bool in_table_order = false) {
  switch (op) {
    case Op::Watch: {
      WatchRequest r;
      const Json* key = get("key");
      const Json* mode = get("mode");
      if (key) r.key = expect_enum<Key>(*key, kKeyNames);
      if (mode) r.mode = expect_enum<Mode>(*mode, kModeNames);
      if (!key) refuse(jsonl::missing_field("key"));
      return r;
    }
    case Op::Unwatch:
      return UnwatchRequest{};
    case Op::Front:
      return FrontRequest{};
    case Op::Insert: {
      InsertRequest r;
      const Json* id = get("id");
      const Json* method = get("method");
      const Json* restore = get("restore_clipboard");
      const Json* text = get("text");
      if (id) r.id = expect_string(*id);
      if (in_table_order && text) r.text = expect_string(*text);
      if (method) r.method = expect_enum<Method>(*method, kMethodNames);
      if (restore) r.restore_clipboard = expect_bool(*restore);
      if (!in_table_order && text) r.text = expect_string(*text);
      if (!text) refuse(jsonl::missing_field("text"));
      return r;
    }
    case Op::Permissions: {
      PermissionsRequest r;
      if (const Json* prompt = get("prompt")) r.prompt = expect_bool(*prompt);
      return r;
    }
    case Op::OpenSettings: {
      OpenSettingsRequest r;
      const Json* pane = get("pane");
      if (!pane) refuse(jsonl::missing_field("pane"));
      r.pane = expect_enum<Pane>(*pane, kPaneNames);
      return r;
    }
    case Op::Quit:
      break;
  }
  return QuitRequest{};
}

Request decode_object(const Json& v) {
  auto op_it = v.find("op");
  if (op_it == v.end()) refuse(jsonl::missing_field("op"));
  const Op op = op_of(*op_it);
  // Members are checked in ascending byte order of their names (the order the object
  // keeps), which `build` reproduces by reading them in that order for each variant.
  return build(op, [&](std::string_view name) -> const Json* {
    auto it = v.find(std::string(name));
    return it == v.end() ? nullptr : &*it;
  });
}

Request decode_array(const Json& v) {
  if (v.empty()) refuse(jsonl::missing_field("op"));
  const Op op = op_of(v[0]);
  const auto& order = member_order(op);
  if (v.size() > order.size() + 1) {
    refuse("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
  }
  return build(
      op,
      [&](std::string_view name) -> const Json* {
        for (std::size_t i = 0; i < order.size(); ++i) {
          if (order[i] == name) return i + 1 < v.size() ? &v[i + 1] : nullptr;
        }
        return nullptr;
      },
      true);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The value of "\uXXXX" at `at`, or -1 when no such escape starts there.
int escape_at(std::string_view s, std::size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    if (!is_hex(s[i])) return -1;
    const char c = s[i];
    v = v * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

}  // namespace

std::string_view key_name(Key k) {
  return kKeyNames[static_cast<std::size_t>(k)];
}
std::string_view mode_name(Mode m) {
  return kModeNames[static_cast<std::size_t>(m)];
}
std::string_view method_name(Method m) {
  return kMethodNames[static_cast<std::size_t>(m)];
}
std::string_view pane_name(Pane p) {
  return kPaneNames[static_cast<std::size_t>(p)];
}

std::string repair_surrogates(std::string_view line) {
  std::string out(line);
  if (line.find("\\u") == std::string_view::npos) return out;
  std::size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '\\') {
      ++i;
      continue;
    }
    const int v = escape_at(out, i);
    if (v < 0) {
      i += 2;
    } else if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = escape_at(out, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
      } else {
        out.replace(i, 6, "\\uFFFD");
        i += 6;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      out.replace(i, 6, "\\uFFFD");
      i += 6;
    } else {
      i += 6;
    }
  }
  return out;
}

std::optional<std::string> salvage_id(std::string_view line) {
  const std::size_t at = line.find("\"id\"");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(at + 4);
  auto skip_space = [](std::string_view s) {
    const std::string_view t = jsonl::trim_unicode(s);
    return t.empty() ? std::string_view() : s.substr(static_cast<std::size_t>(t.data() - s.data()));
  };
  rest = skip_space(rest);
  if (rest.empty() || rest[0] != ':') return std::nullopt;
  rest = skip_space(rest.substr(1));
  if (rest.empty() || rest[0] != '"') return std::nullopt;
  rest = rest.substr(1);
  const std::size_t end = rest.find_first_of("\"\\");
  if (end == std::string_view::npos || end == 0 || end > 64) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::variant<Parsed, Event> parse_request(std::string_view line) {
  const std::string repaired = repair_surrogates(line);
  Json value;
  try {
    value = jsonl::parse(repaired);
  } catch (const jsonl::JsonError& e) {
    return error_event(salvage_id(line), std::nullopt, std::string("Bad request: ") + e.what());
  }
  std::optional<std::string> echo_id;
  std::optional<std::string> echo_op;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end() && it->is_string())
      echo_id = it->get<std::string>();
    if (auto it = value.find("op"); it != value.end() && it->is_string())
      echo_op = it->get<std::string>();
  }
  try {
    if (value.is_object()) return Parsed{decode_object(value), echo_id};
    if (value.is_array()) return Parsed{decode_array(value), echo_id};
    invalid_type(value, "internally tagged enum Request");
  } catch (const DecodeError& e) {
    return error_event(echo_id, echo_op, "Bad request: " + e.message);
  }
}

Event error_event(const std::optional<std::string>& id, const std::optional<std::string>& op,
                  std::string message) {
  Event e = {{"event", "error"}, {"message", std::move(message)}};
  if (id) e["id"] = *id;
  if (op) e["op"] = *op;
  return e;
}

Event insert_error_event(std::string id, int reason, std::string message) {
  return Event{{"event", "insert_error"},
               {"id", std::move(id)},
               {"message", std::move(message)},
               {"reason", kInsertReasons.at(static_cast<std::size_t>(reason))}};
}

Event with_id(Event event, const std::optional<std::string>& id) {
  if (id) event["id"] = *id;
  return event;
}

std::vector<std::string> platform_keys(std::string_view platform) {
  std::vector<std::string> keys;
  if (platform == "darwin" || platform == "win32" || platform == "linux") {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      if (platform != "darwin" && static_cast<Key>(i) == Key::Fn) continue;
      keys.emplace_back(kKeyNames[i]);
    }
  }
  return keys;
}

}  // namespace vorn::keys
