// The menu's background threads against the channel, for ThreadSanitizer: the data loader
// and the status reader on a home folder with no site to reach, a job's three threads, and
// senders that outlive the menu.

#include "manager/tui/app/channel.hpp"
#include "manager/tui/data/load.hpp"
#include "manager/tui/job/job.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace vorn::ai::tui {
namespace {

std::filesystem::path temp_home() {
  const auto home = std::filesystem::path(testing::TempDir()) / "tui_threads_test";
  std::filesystem::create_directories(home);
  return home;
}

template <typename Pred>
bool wait_for(app::Receiver& receiver, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (auto m = receiver.try_receive()) {
      if (pred(*m)) return true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(MenuThreads, LoaderAndStatusReaderSendOnceAndALateSendIsHarmless) {
  const auto home = temp_home();
  ::setenv("VORN_SITE", "file:///nonexistent-site", 1);
  app::Receiver receiver;
  data::start_detached(receiver.sender(), home, &data::load);
  data::start_detached(receiver.sender(), home, &data::service_status);
  int loaded = 0;
  int statuses = 0;
  EXPECT_TRUE(wait_for(receiver, [&](const app::UiMessage& m) {
    if (const auto* l = std::get_if<app::Loaded>(&m)) {
      ++loaded;
      EXPECT_TRUE(l->data.catalog_error);
    }
    if (std::holds_alternative<app::ServiceStatus>(m)) ++statuses;
    return loaded == 1 && statuses == 1;
  }));
  // A menu that ends while a loader still reads: the loader's send finds the queue closed.
  std::thread late;
  {
    app::Receiver gone;
    late = std::thread(data::load, gone.sender(), home);
  }
  late.join();
}

TEST(MenuThreads, AJobIsWatchedByItsThreadsWhileTheMenuInterruptsIt) {
  const auto dir = temp_home();
  const auto exe = dir / "job";
  std::ofstream(exe) << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8; do echo line $i; echo err $i >&2; done\nexec sleep 30\n";
  ::chmod(exe.c_str(), 0755);
  app::Receiver receiver;
  auto child = job::start(exe, {}, receiver.sender());
  ASSERT_TRUE(child);
  int lines = 0;
  EXPECT_TRUE(wait_for(receiver, [&](const app::UiMessage& m) {
    const auto& e = std::get<app::Job>(m).event;
    if (std::holds_alternative<job::Line>(e) && ++lines == 16) job::interrupt(child->pidfd);
    if (const auto* x = std::get_if<job::Exited>(&e)) {
      EXPECT_EQ(x->code, 130);
      return true;
    }
    return false;
  }));
  ::close(child->pidfd);
}

}  // namespace
}  // namespace vorn::ai::tui
