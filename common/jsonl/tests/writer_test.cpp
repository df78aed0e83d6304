#include "common/jsonl/writer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/jsonl/decoder.hpp"

namespace vorn::jsonl {
namespace {

TEST(Writer, CompactSortedKeysAndEscapes) {
  nlohmann::json v;
  v["z"] = 1;
  v["a"] = "q\"\\\b\f\n\r\t\x01\x1f\x7f/\xc3\xa9";
  v["m"] = {1.5, nullptr, true, -3, std::numeric_limits<double>::infinity(), 0.0};
  v["B"] = nlohmann::json::object();
  EXPECT_EQ(to_line(v),
            "{\"B\":{},\"a\":\"q\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xc3\xa9\","
            "\"m\":[1.5,null,true,-3,null,0.0],\"z\":1}\n");
}

TEST(Writer, OrderedObjectsKeepInsertionOrder) {
  nlohmann::ordered_json v;
  v["event"] = "ready";
  v["at"] = std::numeric_limits<double>::quiet_NaN();
  v["n"] = std::uint64_t{18446744073709551615ull};
  EXPECT_EQ(to_json(v), R"({"event":"ready","at":null,"n":18446744073709551615})");
}

TEST(Writer, RoundTripsThroughTheReader) {
  const std::string text = R"({"a":[1,-2,0.5,1e20,"\u0000x"],"b":{"c":false}})";
  EXPECT_EQ(to_json(parse(text)), text);
}

}  // namespace
}  // namespace vorn::jsonl
