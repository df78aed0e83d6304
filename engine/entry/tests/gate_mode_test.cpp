#include <gtest/gtest.h>

#include <vector>

#include "engine/release/gate.hpp"

namespace vorn::engine::release {
namespace {

std::string mode(std::vector<const char*> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "vorn-engine");
  return std::string(admission_mode(static_cast<int>(args.size()), args.data(), env));
}

TEST(AdmissionMode, CommandLinesAndRouterSocket) {
  const std::map<std::string, std::string> socket{{"INFERENCE_ROUTER_SOCKET", "/run/r.sock"}};
  const std::map<std::string, std::string> empty_socket{{"INFERENCE_ROUTER_SOCKET", ""}};
  EXPECT_EQ(mode({}), "");
  EXPECT_EQ(mode({"generate", "r.json"}), "generate");
  EXPECT_EQ(mode({"router", "connect"}), "connect");
  EXPECT_EQ(mode({"router"}), "router");
  EXPECT_EQ(mode({"worker"}), "worker");
  EXPECT_EQ(mode({"worker"}, socket), "connect");
  EXPECT_EQ(mode({"worker"}, empty_socket), "worker");
  EXPECT_EQ(mode({"serve", "--help"}), "help");
  EXPECT_EQ(mode({"serve", "--port", "8000", "--help"}), "help");
  EXPECT_EQ(mode({"serve", "--worker-env", "INFERENCE_ROUTER_SOCKET=/r"}), "connect");
  EXPECT_EQ(mode({"serve", "--worker-env", "INFERENCE_ROUTER_SOCKET="}, socket), "serve");
  EXPECT_EQ(mode({"serve", "--worker-env", "INFERENCE_ROUTER_SOCKET=/r", "--worker-env",
                  "INFERENCE_ROUTER_SOCKET="}),
            "serve");
  EXPECT_EQ(mode({"serve", "--worker-env", "--help"}), "serve");
  EXPECT_EQ(mode({"serve"}, socket), "connect");
}

// serve reads a value after options that take one, whatever it looks like; the gate must read
// the same command line, or a serving process could pass as "help".
TEST(AdmissionMode, HelpOnlyWhereServeReadsIt) {
  EXPECT_EQ(mode({"serve", "--api-key", "--help"}), "serve");
  EXPECT_EQ(mode({"serve", "--host", "--help"}), "serve");
  EXPECT_EQ(mode({"serve", "--api-key", "k1", "k2", "--help"}), "help");
  EXPECT_EQ(mode({"serve", "--served-model-name", "m", "alias", "-", "--help"}), "help");
  EXPECT_EQ(mode({"serve", "--bogus", "--help"}), "serve");
  EXPECT_EQ(mode({"serve", "stray", "--help"}), "serve");
  EXPECT_EQ(mode({"serve", "--log-requests", "--help"}), "help");
}

TEST(GpuCommand, ExactWords) {
  for (const char* word :
       {"serve", "worker", "router", "follow", "run-ids", "generate", "connect"}) {
    EXPECT_TRUE(gpu_command(word)) << word;
  }
  for (const char* word :
       {"help", "", "capabilities", "prepare", "Serve", "serve ", "calibrate", "draft-vocab"}) {
    EXPECT_FALSE(gpu_command(word)) << word;
  }
}

}  // namespace
}  // namespace vorn::engine::release
