// The menu's cluster threads report exactly once, on the channel they are given.
#include "manager/cluster/threads.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;

// A plain queue in place of the menu's channel.
class Queue {
 public:
  SendMessage sender() {
    return [this](ClusterMessage m) {
      const std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(std::move(m));
      ready_.notify_all();
    };
  }
  // Waits for the one message, then a little longer for a second that must not come.
  ClusterMessage only() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return !messages_.empty(); });
    ready_.wait_for(lock, std::chrono::milliseconds(100), [&] { return messages_.size() > 1; });
    EXPECT_EQ(messages_.size(), 1U);
    return messages_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<ClusterMessage> messages_;
};

int job_status(const std::function<void()>& child, bool interrupt) {
  int input[2];
  EXPECT_EQ(::pipe(input), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::close(input[0]);
    ::close(input[1]);
    child();
    ::_exit(99);
  }
  ::close(input[0]);
  if (interrupt) ::kill(pid, SIGINT);
  Queue queue;
  EXPECT_TRUE(start_detached([pid, in = input[1], send = queue.sender()] { job_wait_thread({pid, in, -1, -1}, send); }));
  return std::get<JobExited>(queue.only()).status;
}

TEST(MenuThreads, JobWait) {
  // The job reads its input to the end: the thread closes the menu's end first.
  EXPECT_EQ(job_status([] {
              char c;
              while (::read(0, &c, 1) > 0) {
              }
              ::_exit(3);
            },
            false),
            3);
  EXPECT_EQ(job_status([] { ::pause(); }, true), 130);
  Queue queue;
  job_wait_thread({::getpid(), -1, -1, -1}, queue.sender());  // not a child: waiting fails
  EXPECT_EQ(std::get<JobExited>(queue.only()).status, 1);
}

class HomeThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorn-threads-XXXXXX";
    home_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

Member member(const char* name, const char* address) {
  return Member{"aaaa-bbbb-cccc", name, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE", address, 0};
}

TEST_F(HomeThreads, RemoveAndScan) {
  {
    Queue queue;
    remove_thread(home_, "x", queue.sender());
    EXPECT_EQ(std::get<ClusterDone>(queue.only()).text, "no node has joined this server");
  }
  ClusterFile file;
  file.nodes = {member("gone", "127.0.0.1:1")};
  ASSERT_TRUE(save(home_, file));
  {
    Queue queue;
    remove_thread(home_, "GONE", queue.sender());
    EXPECT_EQ(std::get<ClusterDone>(queue.only()).text,
              "Removed gone; it did not hear it (nothing listens on 127.0.0.1:1): on it, Leave the cluster clears its "
              "side.");
  }
  {
    Queue queue;
    scan_thread(home_, {member("one", "127.0.0.1:1"), member("two", "host.lan:47391")}, queue.sender());
    const auto lines = std::get<Scanned>(queue.only()).lines;
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, std::string>>{
                         {"aaaa-bbbb-cccc", "does not answer: nothing listens on 127.0.0.1:1"},
                         {"aaaa-bbbb-cccc", "does not answer: two: a bad address in cluster.json"}}));
  }
}

}  // namespace
}  // namespace vorn::ai::cluster
