// The keys protocol against its published texts: every syntax and decoding message with
// its column, the salvaged id, surrogate repair, arrays, enum-as-map and the member order
// of the events.

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>

#include "common/jsonl/writer.hpp"
#include "keys/protocol.hpp"

namespace vorn::keys {
namespace {

// The error event of a line as written on the wire; "" when the line decodes.
std::string error_of(std::string_view line) {
  auto r = parse_request(line);
  if (auto* e = std::get_if<Event>(&r)) return jsonl::to_json(*e);
  return "";
}

Parsed parsed(std::string_view line) {
  auto r = parse_request(line);
  EXPECT_TRUE(std::holds_alternative<Parsed>(r)) << line << " → " << error_of(line);
  return std::get<Parsed>(std::move(r));
}

std::string bad(std::string_view message) {
  return R"({"event":"error","message":"Bad request: )" + std::string(message) + R"("})";
}

struct Case {
  std::string line;
  std::string event;
};

TEST(KeysProtocol, SyntaxErrorsNameTheReaderTextAndColumn) {
  const Case cases[] = {
      {R"({"op":"watch")", bad("EOF while parsing an object at line 1 column 13")},
      {R"({"op":)", bad("EOF while parsing a value at line 1 column 6")},
      {R"(["watch")", bad("EOF while parsing a list at line 1 column 8")},
      {R"({"op":"wa)", bad("EOF while parsing a string at line 1 column 9")},
      {R"({"op" "x"})", bad("expected `:` at line 1 column 7")},
      {R"([1 2])", bad("expected `,` or `]` at line 1 column 4")},
      {R"({"a":1 "b":2})", bad("expected `,` or `}` at line 1 column 8")},
      {R"({"op":tru})", bad("expected ident at line 1 column 10")},
      {R"({"op":x})", bad("expected value at line 1 column 7")},
      {R"({"op":"\q"})", bad("invalid escape at line 1 column 9")},
      {R"({"op":01})", bad("invalid number at line 1 column 8")},
      {"{\"op\":\"a\tb\"}", bad("control character (\\\\u0000-\\\\u001F) found while parsing a "
                                "string at line 1 column 9")},
      {R"({1:2})", bad("key must be a string at line 1 column 2")},
      {R"({"op":1e400})", bad("number out of range at line 1 column 11")},
      {R"([1,])", bad("trailing comma at line 1 column 4")},
      {R"({"op":"quit"} x)", bad("trailing characters at line 1 column 15")},
      {std::string(128, '['), bad("recursion limit exceeded at line 1 column 128")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.event) << c.line;
}

TEST(KeysProtocol, NestingOneLevelBelowTheLimitParses) {
  const std::string line = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(error_of(line), bad("invalid type: sequence, expected variant identifier"));
}

TEST(KeysProtocol, SyntaxErrorsCarryTheSalvagedIdUpTo64Bytes) {
  const std::string id64(64, 'x');
  const std::string id65(65, 'x');
  const Case cases[] = {
      {R"({"id":"abc","op":)",
       R"({"event":"error","id":"abc","message":"Bad request: EOF while parsing a value at line 1 column 17"})"},
      {"{\"id\" \t: \"" + id64 + "\",",
       R"({"event":"error","id":")" + id64 +
           R"(","message":"Bad request: EOF while parsing a value at line 1 column )" +
           std::to_string(10 + 64 + 2) + R"("})"},
      {"{\"id\":\"" + id65 + "\",",
       bad("EOF while parsing a value at line 1 column " + std::to_string(7 + 65 + 2))},
      {R"({"id":"",)", bad("EOF while parsing a value at line 1 column 9")},
      {R"({"id":"ab)", bad("EOF while parsing a string at line 1 column 9")},
      {R"({"id":"a\"b",)",
       R"({"event":"error","id":"a","message":"Bad request: EOF while parsing a value at line 1 column 13"})"},
      {R"({"id":7,)", bad("EOF while parsing a value at line 1 column 8")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.event) << c.line;
}

TEST(KeysProtocol, DecodingErrorsUseTheSerdeTexts) {
  const std::string ops =
      "unknown variant `nope`, expected one of `watch`, `unwatch`, `front`, `insert`, "
      "`permissions`, `open_settings`, `quit`";
  const Case cases[] = {
      {"5", bad("invalid type: integer `5`, expected internally tagged enum Request")},
      {"-1.5", bad("invalid type: floating point `-1.5`, expected internally tagged enum Request")},
      {"2.0", bad("invalid type: floating point `2.0`, expected internally tagged enum Request")},
      {R"("x")", bad(R"(invalid type: string \"x\", expected internally tagged enum Request)")},
      {"null", bad("invalid type: null, expected internally tagged enum Request")},
      {"{}", bad("missing field `op`")},
      {"[]", bad("missing field `op`")},
      {R"({"op":true})", bad("invalid type: boolean `true`, expected variant identifier")},
      {R"({"id":5,"op":"nope"})",
       R"({"event":"error","message":"Bad request: )" + ops + R"(","op":"nope"})"},
      {R"({"op":"watch","id":"w"})",
       R"({"event":"error","id":"w","message":"Bad request: missing field `key`","op":"watch"})"},
      {R"({"op":"insert"})",
       R"({"event":"error","message":"Bad request: missing field `text`","op":"insert"})"},
      {R"({"op":"open_settings"})",
       R"({"event":"error","message":"Bad request: missing field `pane`","op":"open_settings"})"},
      {R"({"op":"watch","key":"right_alt","mode":null})",
       R"({"event":"error","message":"Bad request: invalid type: null, expected string or map","op":"watch"})"},
      {R"({"op":"watch","key":3})",
       R"({"event":"error","message":"Bad request: invalid type: integer `3`, expected string or map","op":"watch"})"},
      {R"({"op":"watch","key":{}})",
       R"({"event":"error","message":"Bad request: invalid value: map, expected map with a single key","op":"watch"})"},
      {R"({"op":"watch","key":{"fn":1}})",
       R"({"event":"error","message":"Bad request: invalid type: integer `1`, expected unit","op":"watch"})"},
      {R"({"op":"watch","key":"alt"})",
       R"({"event":"error","message":"Bad request: unknown variant `alt`, expected one of `right_alt`, `left_alt`, `either_alt`, `right_ctrl`, `fn`, `right_cmd`","op":"watch"})"},
      {R"({"op":"watch","key":"fn","mode":"tap"})",
       R"({"event":"error","message":"Bad request: unknown variant `tap`, expected `hold_or_double` or `hold`","op":"watch"})"},
      {R"({"op":"insert","id":"7","method":"shout"})",
       R"({"event":"error","id":"7","message":"Bad request: unknown variant `shout`, expected one of `paste`, `type`, `clipboard`","op":"insert"})"},
      {R"({"op":"open_settings","pane":"camera"})",
       R"({"event":"error","message":"Bad request: unknown variant `camera`, expected one of `accessibility`, `input_monitoring`, `microphone`","op":"open_settings"})"},
      {R"({"op":"insert","id":7,"text":"a"})",
       R"({"event":"error","message":"Bad request: invalid type: integer `7`, expected a string","op":"insert"})"},
      {R"({"op":"insert","text":["a"]})",
       R"({"event":"error","message":"Bad request: invalid type: sequence, expected a string","op":"insert"})"},
      {R"({"op":"insert","text":"a","restore_clipboard":"yes"})",
       R"({"event":"error","message":"Bad request: invalid type: string \"yes\", expected a boolean","op":"insert"})"},
      {R"({"op":"permissions","prompt":{}})",
       R"({"event":"error","message":"Bad request: invalid type: map, expected a boolean","op":"permissions"})"},
      {R"({"op":"insert","text":"a","restore_clipboard":-3})",
       R"({"event":"error","message":"Bad request: invalid type: integer `-3`, expected a boolean","op":"insert"})"},
      {R"({"op":"WATCH"})",
       R"({"event":"error","message":"Bad request: unknown variant `WATCH`, expected one of `watch`, `unwatch`, `front`, `insert`, `permissions`, `open_settings`, `quit`","op":"WATCH"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.line), c.event) << c.line;
}

TEST(KeysProtocol, DefaultsAndIgnoredMembers) {
  auto w = std::get<WatchRequest>(parsed(R"({"op":"watch","key":"fn"})").request);
  EXPECT_EQ(w.key, Key::Fn);
  EXPECT_EQ(w.mode, Mode::HoldOrDouble);
  auto i = std::get<InsertRequest>(parsed(R"({"text":"hi","op":"insert"})").request);
  EXPECT_EQ(i.id, "");
  EXPECT_EQ(i.text, "hi");
  EXPECT_EQ(i.method, Method::Paste);
  EXPECT_TRUE(i.restore_clipboard);
  EXPECT_FALSE(std::get<PermissionsRequest>(parsed(R"({"op":"permissions"})").request).prompt);
  auto q = parsed(R"({"op":"quit","id":"q1","extra":[1,{"x":null}]})");
  EXPECT_TRUE(std::holds_alternative<QuitRequest>(q.request));
  EXPECT_EQ(q.echo_id, "q1");
  EXPECT_EQ(parsed(R"({"op":"front","id":""})").echo_id, "");
  EXPECT_EQ(parsed(R"({"op":"front","id":5})").echo_id, std::nullopt);
  // The last of two members with one name counts.
  EXPECT_EQ(
      std::get<WatchRequest>(parsed(R"({"op":"watch","key":"fn","key":"left_alt"})").request).key,
      Key::LeftAlt);
}

TEST(KeysProtocol, EveryOpDecodesToItsOwnRequest) {
  // Each op name, as an object and as an array, against the alternative that names it.
  const struct {
    std::string object, array;
    std::size_t alternative;
  } cases[] = {
      {R"({"op":"watch","key":"fn"})", R"(["watch","fn"])", 0},
      {R"({"op":"unwatch"})", R"(["unwatch"])", 1},
      {R"({"op":"front"})", R"(["front"])", 2},
      {R"({"op":"insert","text":"t"})", R"(["insert","i","t"])", 3},
      {R"({"op":"permissions"})", R"(["permissions"])", 4},
      {R"({"op":"open_settings","pane":"microphone"})", R"(["open_settings","microphone"])", 5},
      {R"({"op":"quit"})", R"(["quit"])", 6},
  };
  static_assert(std::is_same_v<std::variant_alternative_t<0, Request>, WatchRequest> &&
                std::is_same_v<std::variant_alternative_t<1, Request>, UnwatchRequest> &&
                std::is_same_v<std::variant_alternative_t<2, Request>, FrontRequest> &&
                std::is_same_v<std::variant_alternative_t<3, Request>, InsertRequest> &&
                std::is_same_v<std::variant_alternative_t<4, Request>, PermissionsRequest> &&
                std::is_same_v<std::variant_alternative_t<5, Request>, OpenSettingsRequest> &&
                std::is_same_v<std::variant_alternative_t<6, Request>, QuitRequest>);
  for (const auto& c : cases) {
    EXPECT_EQ(parsed(c.object).request.index(), c.alternative) << c.object;
    EXPECT_EQ(parsed(c.array).request.index(), c.alternative) << c.array;
  }
  // Array members keep their own op's positions.
  EXPECT_EQ(std::get<OpenSettingsRequest>(parsed(R"(["open_settings","microphone"])").request).pane,
            Pane::Microphone);
  EXPECT_TRUE(std::get<PermissionsRequest>(parsed(R"(["permissions",true])").request).prompt);
  EXPECT_EQ(error_of(R"(["unwatch",1])"),
            bad("invalid length 2, expected fewer elements in array"));
}

TEST(KeysProtocol, EnumerationsAcceptASingleKeyMap) {
  EXPECT_EQ(std::get<WatchRequest>(parsed(R"({"op":"watch","key":{"fn":null}})").request).key,
            Key::Fn);
  auto w = std::get<WatchRequest>(
      parsed(R"({"op":"watch","key":{"right_cmd":{}},"mode":{"hold":null}})").request);
  EXPECT_EQ(w.key, Key::RightCmd);
  EXPECT_EQ(w.mode, Mode::Hold);
  EXPECT_EQ(std::get<OpenSettingsRequest>(
                parsed(R"({"op":"open_settings","pane":{"microphone":null}})").request)
                .pane,
            Pane::Microphone);
}

TEST(KeysProtocol, ArraysReadMembersInTableOrder) {
  auto w = std::get<WatchRequest>(parsed(R"(["watch","right_alt"])").request);
  EXPECT_EQ(w.key, Key::RightAlt);
  EXPECT_EQ(w.mode, Mode::HoldOrDouble);
  auto i = std::get<InsertRequest>(parsed(R"(["insert","id1","text1","type",false])").request);
  EXPECT_EQ(i.id, "id1");
  EXPECT_EQ(i.text, "text1");
  EXPECT_EQ(i.method, Method::Type);
  EXPECT_FALSE(i.restore_clipboard);
  EXPECT_TRUE(std::holds_alternative<FrontRequest>(parsed(R"(["front"])").request));
  EXPECT_EQ(error_of(R"(["watch"])"), bad("missing field `key`"));
  EXPECT_NE(error_of(R"(["quit",1])"), "");
  EXPECT_EQ(error_of(R"([5])"), bad("invalid type: integer `5`, expected variant identifier"));
  // Elements are examined in order: a bad `text` is reported before a bad `method`, while
  // an object reports the member whose name sorts first.
  EXPECT_EQ(error_of(R"(["insert","a",5,"bogus"])"),
            bad("invalid type: integer `5`, expected a string"));
  EXPECT_EQ(error_of(R"({"op":"insert","id":"a","text":5,"method":"bogus"})"),
            R"({"event":"error","id":"a","message":"Bad request: unknown variant `bogus`, )"
            R"(expected one of `paste`, `type`, `clipboard`","op":"insert"})");
}

TEST(KeysProtocol, LoneSurrogatesBecomeReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(a\ud83db)",
       "a\xEF\xBF\xBD"
       "b"},
      {R"(\ude00x)", "\xEF\xBF\xBDx"},
      {R"(\ud83d\u0041)",
       "\xEF\xBF\xBD"
       "A"},
      {R"(\ud83d\ud83d\ude00)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"(\\ud83d)", R"(\ud83d)"},
      {R"(\\\ud83d)", "\\\xEF\xBF\xBD"},
  };
  for (const auto& [escaped, text] : cases) {
    const std::string line = R"({"op":"insert","text":")" + escaped + R"("})";
    EXPECT_EQ(repair_surrogates(line).size(), line.size());
    EXPECT_EQ(std::get<InsertRequest>(parsed(line).request).text, text) << escaped;
  }
}

TEST(KeysProtocol, EventsKeepTheirMembersInByteOrder) {
  EXPECT_EQ(jsonl::to_json(error_event(std::string("i"), std::string("o"), "m")),
            R"({"event":"error","id":"i","message":"m","op":"o"})");
  EXPECT_EQ(jsonl::to_json(insert_error_event("", 0, "x")),
            R"({"event":"insert_error","id":"","message":"x","reason":"secure_field"})");
  EXPECT_EQ(jsonl::to_json(insert_error_event("a", 1, "y\n")),
            R"({"event":"insert_error","id":"a","message":"y\n","reason":"no_permission"})");
  EXPECT_EQ(jsonl::to_json(insert_error_event("a", 2, "\x01")),
            R"({"event":"insert_error","id":"a","message":"\u0001","reason":"failed"})");
  EXPECT_EQ(jsonl::to_json(with_id(Event{{"event", "unwatched"}}, std::nullopt)),
            R"({"event":"unwatched"})");
  EXPECT_EQ(
      jsonl::to_json(with_id(Event{{"pane", "x"}, {"event", "settings_opened"}}, std::string("7"))),
      R"({"event":"settings_opened","id":"7","pane":"x"})");
}

TEST(KeysProtocol, PlatformKeys) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform_keys("darwin"),
            (V{"right_alt", "left_alt", "either_alt", "right_ctrl", "fn", "right_cmd"}));
  EXPECT_EQ(platform_keys("linux"),
            (V{"right_alt", "left_alt", "either_alt", "right_ctrl", "right_cmd"}));
  EXPECT_EQ(platform_keys("win32"), platform_keys("linux"));
  EXPECT_TRUE(platform_keys("haiku").empty());
}

}  // namespace
}  // namespace vorn::keys
