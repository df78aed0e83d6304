#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api/server/config.hpp"

namespace vorn::engine::api {
namespace {

using Env = std::map<std::string, std::string>;

ServeSettings read(std::vector<std::string> words, Env env = {}) {
  words.insert(words.begin(), {"vorn-engine", "serve"});
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  return serve_settings(static_cast<int>(argv.size()), argv.data(), std::move(env));
}

std::string failure(std::vector<std::string> words, Env env = {}) {
  try {
    read(std::move(words), std::move(env));
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::out_of_range& e) {
    return "out of range";
  }
  return "";
}

TEST(ServeSettings, RefusedOptionsNameTheirFault) {
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--port", "65536"}, "invalid --port value \"65536\": expected an integer from 0 to 65535"},
      {{"--port", "80x"}, "invalid --port value \"80x\": expected an integer from 0 to 65535"},
      {{"--port", "x"}, "invalid --port value \"x\": expected an integer from 0 to 65535"},
      {{"--port", ""}, "invalid --port value \"\": expected an integer from 0 to 65535"},
      {{"--port", "99999999999999999999"},
       "invalid --port value \"99999999999999999999\": expected an integer from 0 to 65535"},
      {{"--responses-store", "-1"}, "invalid --responses-store value \"-1\": expected an integer from 0 to 2147483647"},
      {{"--data-parallel", "two"}, "invalid --data-parallel value \"two\": expected an integer from -2147483648 to 2147483647"},
      {{"--event-timeout", "5x"}, "invalid --event-timeout value \"5x\": expected a number"},
      {{"--stall-seconds", "nan"}, "invalid --stall-seconds value \"nan\": expected a number"},
      {{"--max-request-mb", "\x01"}, "invalid --max-request-mb value \"\\u0001\": expected a number"},
      {{"--event-timeout", "-1"}, "invalid HTTP port, timeout or store size"},
      {{"--worker-restarts", "-1"}, "invalid --worker-restarts value \"-1\": expected an integer from 0 to 2147483647"},
      {{"--worker-restart-backoff", "-1"}, "invalid worker restarts or restart backoff"},
      {{"--max-request-mb", "0.5"}, "--max-request-mb must be 1..65536"},
      {{"--worker-env", "=x"}, "--worker-env requires KEY=VALUE"},
      {{"--worker-env", "x"}, "--worker-env requires KEY=VALUE"},
      {{"--reasoning-parser", "x"}, "unknown reasoning parser"},
      {{"--tool-call-parser", "x"}, "unknown tool-call parser"},
      {{"--reasoning-field", "x"}, "unknown reasoning field"},
      {{"--cache-isolation", ""}, "cache isolation must be auto, shared, key or salt"},
      {{"--data-parallel", "3"}, "data parallel must be one or two"},
      {{"--port"}, "missing HTTP option value"},
      {{"extra"}, "unknown HTTP option: extra"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.words), c.message) << c.words[0];
}

TEST(ServeSettings, HelpStopsReadingButEarlierOptionsCount) {
  EXPECT_TRUE(read({"--help", "--port", "x"}).help);
  EXPECT_THROW(read({"--port", "x", "--help"}), std::invalid_argument);
}

TEST(ServeSettings, ValuesAndDefaults) {
  const auto s = read({"--port", "0", "--max-request-mb", "1.5", "--stall-seconds", "-1"});
  EXPECT_EQ(s.config.port, 0);
  EXPECT_EQ(s.config.max_request_bytes, 1572864U);
  EXPECT_EQ(s.config.stall_seconds, -1);
  EXPECT_EQ(s.config.capacity, 131328);
}

TEST(ServeSettings, KeysFromEnvironmentAndCommandLine) {
  const Env env{{"INFERENCE_API_KEYS", " a, b\n\n a,c"}};
  EXPECT_EQ(read({}, env).config.keys, (std::vector<std::string>{"a", "b", "c"}));
  Env with_key = env;
  with_key["INFERENCE_API_KEY"] = "x";
  EXPECT_EQ(read({}, with_key).config.keys, (std::vector<std::string>{"x", "a", "b", "c"}));
  EXPECT_EQ(read({"--api-key", "y"}, with_key).config.keys, (std::vector<std::string>{"y"}));
  const auto s = read({"--api-key", "a", "b", "--port", "1"});
  EXPECT_EQ(s.config.keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.config.port, 1);
  EXPECT_EQ(read({"--api-key", "--port"}).config.keys, (std::vector<std::string>{"--port"}));
}

TEST(ServeSettings, CommandLineKeysAreMarkedForBlankingAndWarned) {
  const auto s = read({"--port", "1", "--api-key", "k1", "k2"});
  // argv: program, serve, --port, 1, --api-key, k1, k2
  EXPECT_EQ(s.key_arguments, (std::vector<int>{5, 6}));
  ASSERT_FALSE(s.warnings.empty());
  EXPECT_NE(s.warnings.back().find("INFERENCE_API_KEY"), std::string::npos);
}

TEST(ServeSettings, ListensOnLoopbackByDefaultAndWarnsWhenOpenedKeyless) {
  const auto quiet = read({});
  EXPECT_EQ(quiet.config.host, "127.0.0.1");
  EXPECT_TRUE(quiet.warnings.empty());
  EXPECT_EQ(read({"--host", "0.0.0.0"}).warnings.size(), 1U);
  EXPECT_TRUE(read({"--host", "0.0.0.0"}, {{"INFERENCE_API_KEY", "k"}}).warnings.empty());
}

TEST(ServeSettings, DataParallelTwoNeedsARouterSocket) {
  EXPECT_NE(failure({"--data-parallel", "2"}).find("INFERENCE_ROUTER_SOCKET"), std::string::npos);
  EXPECT_EQ(read({"--data-parallel", "2"}, {{"INFERENCE_ROUTER_SOCKET", "/s"}}).data_parallel, 2);
  EXPECT_EQ(failure({"--data-parallel", "2", "--worker-env", "INFERENCE_TP=2"}),
            "DP2 requires CUDA Qwen-compatible TP1 workers");
}

// A chosen weight format points the worker at the folders that hold it; the worker gets no
// format name, and the tokenizer is looked for beside the chosen model.
TEST(ServeSettings, FormatBecomesTheWorkersFolders) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(::testing::TempDir()) / "serve-format";
  fs::remove_all(root);
  const fs::path model = root / "model";
  fs::create_directories(model / "compact" / "checkpoint");
  fs::create_directories(model / "compact" / "container");
  fs::create_directories(root / "other" / "model");
  fs::create_directories(root / "other" / "quant" / "e3m3");

  const auto local = read({"--format", "compact"}, {{"INFERENCE_MODEL", model.string()}});
  EXPECT_EQ(local.environment.at("INFERENCE_MODEL"), (model / "compact" / "checkpoint").string());
  EXPECT_EQ(local.environment.at("INFERENCE_QUANTIZED"),
            (model / "compact" / "container").string());
  EXPECT_EQ(local.environment.at("INFERENCE_FORMAT"), "");
  EXPECT_EQ(local.config.format, "compact");
  EXPECT_EQ(local.tokenizer, (model / "compact" / "checkpoint").string());

  const fs::path other = root / "other" / "model";
  const auto shared = read({}, {{"INFERENCE_MODEL", other.string()},
                                {"INFERENCE_FORMAT", "throughput"}});
  EXPECT_EQ(shared.environment.at("INFERENCE_QUANTIZED"),
            (root / "other" / "quant" / "e3m3").string());
  EXPECT_EQ(shared.config.format, "throughput");

  const Env at_model{{"INFERENCE_MODEL", model.string()}};
  EXPECT_EQ(failure({"--format", "bogus"}, at_model), "unknown INFERENCE_FORMAT");
  EXPECT_EQ(failure({"--format", "native"}, at_model), "requested weight format is not installed");
  EXPECT_EQ(failure({"--format", "compact", "--worker-env", "INFERENCE_QUANTIZED=/q"}, at_model),
            "INFERENCE_FORMAT and INFERENCE_QUANTIZED both set: keep one");
  fs::remove_all(root);
}

TEST(ServeSettings, EnvironmentReadBeforeAndAfterTheCommandLine) {
  const auto s = read({"--worker-env", "INFERENCE_STALL_SECONDS=5", "--worker-env",
                       "INFERENCE_CAPACITY=4096", "--worker-env", "A="});
  EXPECT_EQ(s.config.stall_seconds, 180);
  EXPECT_EQ(s.config.capacity, 4096);
  EXPECT_EQ(s.environment.at("INFERENCE_STALL_SECONDS"), "5");
  EXPECT_EQ(s.environment.at("A"), "");
  const auto glm = read({"--worker-module", "x.glm5", "--format", "f"});
  EXPECT_EQ(glm.config.family, "glm53");
  EXPECT_EQ(glm.config.capacity, 131072);
  EXPECT_EQ(glm.environment.at("INFERENCE_FORMAT"), "f");
  EXPECT_EQ(read({}, {{"INFERENCE_QUANTIZED", "/m/k-gateup/container"}}).config.format, "compact");
  EXPECT_EQ(failure({}, {{"INFERENCE_DP", "2x"}}), "invalid INFERENCE_DP value \"2x\": expected an integer");
  EXPECT_EQ(failure({}, {{"INFERENCE_CAPACITY", ""}}), "invalid INFERENCE_CAPACITY value \"\": expected an integer");
}

TEST(ServeSettings, IsolationResolvesByDistinctKeys) {
  Config c;
  c.keys = {"a", "b"};
  EXPECT_EQ(cache_isolation(c), "key");
  c.keys = {"a"};
  EXPECT_EQ(cache_isolation(c), "shared");
}

TEST(PublicMessage, DropsTagsAndLocationsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"src/engine/x:42: bad thing ", "bad thing"},
      {"[12:30] note", "note"},
      {"error: at a/b", "error: at a/b"},
      {"a b/c:1: x", "a b/c:1: x"},
      {"  \t ", ""},
      {"bad \xC0 byte \xED\xA0\x80", "bad \xEF\xBF\xBD byte \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(public_message(in), out) << in;
  EXPECT_EQ(public_message(std::string(3000, 'x')).size(), 2000U);
  EXPECT_EQ(json_parse_message(
                "[json.exception.parse_error.101] parse error at 1: oops; last read: '{x'"),
            "parse error at 1: oops");
}

// Log lines go to standard error, often a terminal: no byte of a control (C0, DEL or C1)
// may appear raw, and the line must still read back as the same JSON.
TEST(LogLine, ControlsReachTheTerminalOnlyAsEscapes) {
  const struct {
    std::string value;
    std::string expected;
  } cases[] = {
      {"/v1/\x1b[31m", R"({"path":"/v1/\u001b[31m"})"},
      {"/v1/\xc2\x9b" "31m", R"({"path":"/v1/\u009b31m"})"},
      {"a\xc2\x80z\xc2\x9f", R"({"path":"a\u0080z\u009f"})"},
      {"del\x7f", R"({"path":"del\u007f"})"},
      // Printable characters around the C1 block stay as they are.
      {"\xc2\xa0\xc3\xa9\xc2\x7e", "{\"path\":\"\xc2\xa0\xc3\xa9\xc2\x7e\"}"},
      {"\xe2\x82\xac ok", "{\"path\":\"\xe2\x82\xac ok\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const Json line{{"path", valid_utf8(c.value)}};
    const std::string text = log_json(line);
    EXPECT_EQ(text, valid_utf8(c.expected));
    EXPECT_EQ(parse_json(text), line);
  }
}

}  // namespace
}  // namespace vorn::engine::api
