#include "manager/service/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace vorn::ai::service {
namespace {

// The C views of a list of words, ending in a null pointer.
std::vector<char*> c_words(const std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (const auto& w : words) out.push_back(const_cast<char*>(w.c_str()));
  out.push_back(nullptr);
  return out;
}

// posix_spawn's two attribute objects, destroyed with their owner.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

SpawnResult spawn_detached(const SpawnRequest& request) {
  SpawnSetup s;
  int rc = 0;
  if (request.stdin_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, request.stdin_fd, 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0 && request.stdout_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, request.stdout_fd, 1);
  }
  if (rc == 0 && request.stderr_fd >= 0) {
    rc = posix_spawn_file_actions_adddup2(&s.actions, request.stderr_fd, 2);
  }
  if (rc == 0 && !request.cwd.empty()) {
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, request.cwd.c_str());
  }
  // Nothing of this process's open files reaches the child but its three streams.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                               POSIX_SPAWN_SETSIGDEF);
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return {-1, rc};

  std::vector<std::string> argv;
  argv.reserve(request.args.size() + 1);
  argv.push_back(request.program);
  argv.insert(argv.end(), request.args.begin(), request.args.end());
  auto c_argv = c_words(argv);
  auto c_env = c_words(request.env);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, request.program.c_str(), &s.actions, &s.attr, c_argv.data(),
                     c_env.data());
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

}  // namespace vorn::ai::service
