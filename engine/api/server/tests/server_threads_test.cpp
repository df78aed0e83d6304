#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "engine/api/server/server.hpp"

namespace vorn::engine::api {
namespace {

// A worker that fails at once makes serve stop its server right after starting it, before the
// listener thread may have begun to accept: the stop must still end that thread.
TEST(Server, StopsRightAfterStart) {
  // Outlives the test: a thread left waiting would still hold it.
  static Hub hub;
  Config settings;
  settings.host = "127.0.0.1";
  settings.port = 0;
  ServerLimits limits;
  limits.base_threads = 1;
  limits.stream_writers = 1;
  const TextAccess text = []() -> const Text& { throw std::runtime_error("no tokenizer here"); };
  // A stop that misses the listener leaves it in accept for good, and the rounds never end; they
  // run on a thread of their own so that the test can report that rather than hang.
  auto finished = std::make_shared<std::promise<void>>();
  auto done = finished->get_future();
  std::thread([finished, settings, limits, text] {
    for (int i = 0; i < 20; ++i) {
      Server server(settings, hub, text, limits);
      server.start();
      server.stop();
    }
    finished->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "a stop right after the start left the listener thread waiting for a connection";
}

}  // namespace
}  // namespace vorn::engine::api
