// How long one pass of the load progress takes on a busy machine (not a test): 2,000 extra
// processes, an engine with a child, both mapping a model file. Prints the median and the
// slowest of the passes.
#include "manager/service/start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// A child that waits until it is killed; with `mapping` it first maps that file.
pid_t idle_child(const char* mapping) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (mapping) {
    const int fd = ::open(mapping, O_RDONLY);
    if (fd >= 0) ::mmap(nullptr, 1 << 20, PROT_READ, MAP_PRIVATE, fd, 0);
  }
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const int extra = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 50;
  char model[] = "/tmp/progress-bench-XXXXXX";
  const int fd = ::mkstemp(model);
  if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) {
    std::perror("model file");
    return 1;
  }
  ::close(fd);
  std::vector<pid_t> children;
  for (int i = 0; i < extra; ++i) {
    const pid_t pid = idle_child(nullptr);
    if (pid < 0) {
      std::perror("fork");
      break;
    }
    children.push_back(pid);
  }
  const pid_t engine = idle_child(model);
  children.push_back(engine);
  ::usleep(200'000);
  std::vector<double> ms;
  vorn::ai::service::LoadProgress last;
  for (int i = 0; i < passes; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    last = vorn::ai::service::load_progress(engine);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  for (pid_t pid : children) ::kill(pid, SIGKILL);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  ::unlink(model);
  std::sort(ms.begin(), ms.end());
  std::printf("progress pass, %d extra processes: median %.2f ms, max %.2f ms over %d passes "
              "(mapped %llu bytes; goal <= 5 ms)\n",
              static_cast<int>(children.size()) - 1, ms[ms.size() / 2], ms.back(), passes,
              static_cast<unsigned long long>(last.mapped));
  return 0;
}
