#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/api/server/event_route.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {
namespace {

// What the engine's JSON reader makes of a line: its "type" and "id" when both are strings,
// "unreadable" when it refuses the text.
std::string reader_view(const std::string& line) {
  try {
    const Json value = parse_json(line);
    if (!value.is_object()) return "not an object";
    const auto type = value.find("type");
    const auto id = value.find("id");
    if (type == value.end() || id == value.end() || !type->is_string() || !id->is_string()) {
      return "no routing members";
    }
    return type->get<std::string>() + "|" + id->get<std::string>();
  } catch (const std::exception&) {
    return "unreadable";
  }
}

// Same type at every level, members in the same order, same values and the same text.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !identical(i.value(), j.value())) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!identical(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b && dump_json(a) == dump_json(b);
}

// The routed reader's value equals the general reader's, or both refuse the line alike.
void expect_same_value(const std::string& line) {
  std::string general;
  std::string routed;
  Json expected;
  Json built;
  try {
    expected = parse_json(line);
  } catch (const std::exception& e) {
    general = e.what();
  }
  try {
    built = routed_value(line);
  } catch (const std::exception& e) {
    routed = e.what();
  }
  EXPECT_EQ(routed, general) << line;
  EXPECT_TRUE(identical(built, expected)) << line << "\n" << dump_json(built) << "\n" << dump_json(expected);
}

std::string route_view(const std::string& line) {
  const auto route = route_event(line);
  if (!route) return "-";
  return std::string(route->type) + "|" + std::string(route->id);
}

TEST(EventRoute, ReadsTheRoutingMembersOfPlainEvents) {
  const std::vector<std::string> lines = {
      R"({"type":"delta","id":"a1","text":"hi ","outputTokens":3})",
      R"(  {"id":"x","type":"prepared","inputTokens":12,"cachedTokens":0} )",
      "{\"type\":\"delta\",\"id\":\"\",\"text\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}",
      R"({"type":"delta","id":"b","text":"a\"b\\c\/\n\t\u00e9\u20AC","readyMs":1734123456789.125})",
      R"({"type":"delta","id":"c","logprobs":[{"token":"x","logprob":-0.25,"top":[[],{},null,true,false,0,-0]}]})",
      R"({"type":"tokens","id":"d","ids":[1,2,3,123456789012345678]})",
      "{\r\n\t\"type\" : \"delta\" ,\n \"id\" : \"e\" }",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_NE(reader_view(line), "unreadable");
    EXPECT_EQ(route_view(line), reader_view(line));
    expect_same_value(line);
  }
}

// Lines the full reader refuses, and lines it takes that are left to it all the same.
TEST(EventRoute, LeavesEverythingElseToTheFullReader) {
  struct Case {
    std::string line;
    bool readable;  // by the full reader
  };
  const std::vector<Case> cases = {
      {"", false},
      {"not json", false},
      {R"({"type":"delta","id":"a")", false},
      {R"({"type":"delta","id":"a"} x)", false},
      {R"({"type":"delta","id":"a",})", false},
      {R"({"type":"delta","id":"a","n":01})", false},
      {R"({"type":"delta","id":"a","n":1.})", false},
      {R"({"type":"delta","id":"a","n":-})", false},
      {R"({"type":"delta","id":"a","n":tru})", false},
      {R"({"type":"delta","id":"a","t":"\x"})", false},
      {R"({"type":"delta","id":"a","t":"\u12G4"})", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\x01\"}", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\xFF\"}", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\xC3\"}", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\xC0\xAF\"}", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\xED\xA0\x80\"}", false},
      {"{\"type\":\"delta\",\"id\":\"a\",\"t\":\"\xF4\x90\x80\x80\"}", false},
      {R"({"type":"delta","id":"a","t":"\uDC00"})", false},
      {R"({"type":"delta","id":"a","n":1e999})", false},
      {R"({"type":"delta" "id":"a"})", false},
      {R"(["type","delta"])", true},
      {R"({"type":"delta"})", true},
      {R"({"id":"a"})", true},
      {R"({"type":7,"id":"a"})", true},
      {R"({"type":"delta","id":7})", true},
      {R"({"type":"delta","id":"a\u0062"})", true},
      {R"({"\u0074ype":"delta","id":"a"})", true},
      {R"({"type":"delta","id":"a","type":"done"})", true},
      {R"({"type":"delta","id":"a","t":"\uD83D\uDE00"})", true},
      {R"({"type":"delta","id":"a","n":1.5e3})", true},
      {R"({"type":"delta","id":"a","n":12345678901234567890123})", true},
      {"\xEF\xBB\xBF{\"type\":\"delta\",\"id\":\"a\"}", true},
      {R"({"type":"delta","id":"a","deep":[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(reader_view(c.line) != "unreadable", c.readable);
    EXPECT_EQ(route_view(c.line), "-");
    expect_same_value(c.line);
  }
}

// Values as the general reader types them: signed only with a minus sign, doubles for
// fractions (rounded alike), escapes decoded, repeated keys in their first place.
TEST(EventRoute, BuildsTheGeneralReadersValues) {
  const std::vector<std::string> lines = {
      R"({"type":"delta","id":"a","n":[0,-0,7,-7,18446744073,-922337203685477,123456789012345678]})",
      R"({"type":"delta","id":"a","f":[0.0,-0.0,0.1,-2.5,1734123456789.123,3.14159265358979,0.000000000000001]})",
      R"({"type":"delta","id":"a","s":"\u0000\u001f\u007F\u0080\u07ff\u0800\uFFFF\b\f\n\r\t\"\\\/x"})",
      R"({"type":"delta","id":"a","k":1,"m":{"k":2,"k":3},"k":4})",
      R"({"type":"delta","id":"a","e":{},"l":[],"o":[{},[[]],{"":""}]})",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(route_event(line).has_value());
    expect_same_value(line);
  }
  // Long lines are read by the general reader all the same.
  const std::string long_line = R"({"type":"delta","id":"a","text":")" + std::string(70000, 'x') + "\"}";
  ASSERT_TRUE(route_event(long_line).has_value());
  expect_same_value(long_line);
}

TEST(EventRoute, ReadsNestingUpToItsDepth) {
  const auto nested = [](std::size_t depth) {
    // The event object counts as the first level.
    return R"({"type":"delta","id":"a","n":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(route_view(nested(kRouteDepth)), "delta|a");
  EXPECT_EQ(route_view(nested(kRouteDepth + 1)), "-");
}

// Whatever a damaged line looks like, a route is given only for text that the full reader
// takes, with the same type and id.
TEST(EventRoute, NeverRoutesWhatTheReaderReadsOtherwise) {
  const std::vector<std::string> seeds = {
      "{\"type\":\"delta\",\"id\":\"r1\",\"text\":\"a\\u00e9\xC3\xA9\xE2\x82\xAC\",\"n\":[1,-2.5,true,null,{\"k\":\"v\"}]}",
      R"({"id":"r2","type":"prepared","inputTokens":120,"cachedTokens":0,"readyMs":1734123456789.5})",
  };
  const std::string alphabet = "{}[]\",:\\u0123456789.-+eE tfnrl\x01\x7F\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF";
  std::mt19937 random(20261214);
  int routed = 0;
  for (int round = 0; round < 200000; ++round) {
    std::string line = seeds[static_cast<std::size_t>(round) % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % line.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0: line[at] = c; break;
        case 1: line.insert(line.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: line.erase(at, 1); break;
      }
      if (line.empty()) line = "{";
    }
    const auto route = route_event(line);
    if (!route) continue;
    ++routed;
    ASSERT_EQ(route_view(line), reader_view(line)) << line;
    expect_same_value(line);
    if (HasFailure()) return;
  }
  // The damage leaves many lines valid (a changed digit or letter inside a string).
  EXPECT_GT(routed, 10000);
}

}  // namespace
}  // namespace vorn::engine::api

namespace vorn::engine::api {
namespace {

// Lines built from a grammar that leans on the edges of the subset: numbers of up to and past
// the longest read (fractions that need the last bit of rounding, -0, leading zeros,
// exponents), every escape, code points at the UTF-8 boundaries and surrogates, escaped and
// repeated routing keys, nesting around the deepest level read. Every routed line must read
// as the general reader reads it.
class LineMaker {
 public:
  explicit LineMaker(std::uint32_t seed) : random_(seed) {}

  std::string event() {
    std::string out = "{";
    const int members = pick(6);
    const int type_at = pick(members + 1);
    const int id_at = pick(members + 1);
    bool first = true;
    for (int i = 0; i <= members; ++i) {
      if (i == type_at) member(out, first, routing_key("type"), "\"delta\"");
      if (i == id_at) member(out, first, routing_key("id"), "\"" + plain_text() + "\"");
      if (i < members) member(out, first, string(), value(2));
    }
    out += "}";
    return out;
  }

 private:
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

  void member(std::string& out, bool& first, const std::string& key, const std::string& value) {
    if (!first) out += pick(4) == 0 ? " , " : ",";
    first = false;
    out += key + (pick(4) == 0 ? " :\t" : ":") + value;
  }

  std::string routing_key(const std::string& name) {
    switch (pick(12)) {
      case 0: return "\"" + name.substr(0, 1) + "\\u00" + hex2(static_cast<unsigned char>(name[1])) + name.substr(2) + "\"";
      case 1: return "\"" + name + " \"";
      default: return "\"" + name + "\"";
    }
  }

  static std::string hex2(unsigned value) {
    const char* digits = "0123456789abcdef";
    return {digits[value >> 4], digits[value & 15]};
  }

  std::string plain_text() {
    std::string out;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) out += static_cast<char>('a' + pick(26));
    return out;
  }

  std::string number() {
    std::string out;
    if (pick(2) == 0) out += '-';
    const int whole = 1 + pick(20);
    for (int i = 0; i < whole; ++i) out += static_cast<char>('0' + (i == 0 && pick(3) == 0 ? 0 : pick(10)));
    if (pick(2) == 0) {
      out += '.';
      const int fraction = 1 + pick(18);
      for (int i = 0; i < fraction; ++i) out += static_cast<char>('0' + pick(10));
    }
    if (pick(8) == 0) out += std::string(pick(2) == 0 ? "e" : "E") + (pick(2) == 0 ? "-" : "") + std::to_string(pick(400));
    return out;
  }

  // A code point written raw as UTF-8 or as an escape.
  std::string character() {
    static const unsigned kPoints[] = {0x0, 0x1F, 0x20, 0x22, 0x5C, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xD800, 0xDBFF,
                                      0xDC00, 0xDFFF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    const unsigned code = pick(3) == 0 ? kPoints[pick(20)] : static_cast<unsigned>(0x20 + pick(0x7F - 0x20));
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    if (code < 0x20 || code == 0x22 || code == 0x5C || surrogate || code > 0xFFFF || pick(4) == 0) {
      if (code > 0xFFFF) {
        const unsigned v = code - 0x10000;
        return "\\u" + hex2((0xD800 + (v >> 10)) >> 8) + hex2((0xD800 + (v >> 10)) & 0xFF) + "\\u" +
               hex2((0xDC00 + (v & 0x3FF)) >> 8) + hex2((0xDC00 + (v & 0x3FF)) & 0xFF);
      }
      if (code == 0x22 || code == 0x5C) return pick(2) == 0 ? std::string("\\") + static_cast<char>(code) : "\\u00" + hex2(code);
      return "\\u" + hex2(code >> 8) + hex2(code & 0xFF);
    }
    std::string out;
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
  }

  std::string string() {
    std::string out = "\"";
    const int n = pick(6);
    for (int i = 0; i < n; ++i) {
      switch (pick(10)) {
        case 0: out += "\\b\\f\\n\\r\\t\\/"; break;
        case 1: out += pick(2) == 0 ? "k" : "type"; break;  // repeated keys
        default: out += character(); break;
      }
    }
    return out + "\"";
  }

  std::string value(int depth) {
    const int kind = depth > static_cast<int>(kRouteDepth) + 2 ? pick(5) : pick(9);
    switch (kind) {
      case 0: return number();
      case 1: return string();
      case 2: return "true";
      case 3: return "false";
      case 4: return "null";
      case 5:
      case 6: {
        // Mostly shallow; now and then a straight run down to around the deepest level.
        if (pick(6) == 0) {
          const int extra = static_cast<int>(kRouteDepth) - depth + pick(4);
          if (extra > 0) return std::string(static_cast<std::size_t>(extra), '[') + value(depth + extra) + std::string(static_cast<std::size_t>(extra), ']');
        }
        std::string out = "[";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + value(depth + 1);
        return out + "]";
      }
      default: {
        std::string out = "{";
        const int n = pick(4);
        for (int i = 0; i < n; ++i) out += (i ? "," : "") + string() + ":" + value(depth + 1);
        return out + "}";
      }
    }
  }

  std::mt19937 random_;
};

TEST(EventRoute, RoutedLinesOfTheSubsetsEdgesReadAsTheGeneralReaderReadsThem) {
  LineMaker maker(20261215);
  int routed = 0;
  int refused = 0;
  for (int round = 0; round < 100000; ++round) {
    const std::string line = maker.event();
    if (!route_event(line)) {
      ++refused;
      continue;
    }
    ++routed;
    ASSERT_EQ(route_view(line), reader_view(line)) << line;
    expect_same_value(line);
    if (HasFailure()) return;
  }
  // Both sides of the subset's edge are reached often.
  EXPECT_GT(routed, 10000);
  EXPECT_GT(refused, 10000);
}

}  // namespace
}  // namespace vorn::engine::api
