// A child for the launcher's tests. Modes (first argument):
//   exit N            exit with status N
//   kill              end itself with SIGKILL
//   stubborn          ignore SIGTERM, start a grandchild that ignores it too, print both
//                     process ids as {"child":P,"grandchild":G} and sleep
//   env NAME...       print {"NAME": value or null, ...}
//   fds               print the open descriptors as {"fds":[...]}
//   line N            print a line of N bytes of "x"
//   echo              copy standard input to standard output line by line
//   sleep             read nothing, sleep until ended
//   farewell          on SIGTERM write 4 MiB of output, then exit 0 (a child whose shutdown
//                     fills the pipe)
//   signals           print {"ignored":"HEX","blocked":"HEX"} from /proc/self/status
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

char block[64 * 1024];

void farewell(int) {
  for (int i = 0; i < 64; ++i) {
    std::size_t done = 0;
    while (done < sizeof block) {
      const ssize_t wrote = ::write(1, block + done, sizeof block - done);
      if (wrote <= 0) ::_exit(3);
      done += static_cast<std::size_t>(wrote);
    }
  }
  ::_exit(0);
}

void sleep_forever() {
  for (;;) ::pause();
}

int list_fds() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 1;
  const int own = ::dirfd(folder);
  std::string out = "{\"fds\":[";
  bool first = true;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (std::stoi(name) == own) continue;
    out += (first ? "" : ",") + name;
    first = false;
  }
  ::closedir(folder);
  std::cout << out << "]}\n" << std::flush;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "kill") ::kill(::getpid(), SIGKILL);
  if (mode == "stubborn") {
    ::signal(SIGTERM, SIG_IGN);
    const pid_t grandchild = ::fork();
    if (grandchild == 0) sleep_forever();
    std::cout << "{\"child\":" << ::getpid() << ",\"grandchild\":" << grandchild << "}\n"
              << std::flush;
    sleep_forever();
  }
  if (mode == "env") {
    std::string out = "{";
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      out += std::string(i > 2 ? "," : "") + "\"" + argv[i] + "\":" +
             (value == nullptr ? "null" : "\"" + std::string(value) + "\"");
    }
    std::cout << out << "}\n" << std::flush;
    return 0;
  }
  if (mode == "fds") return list_fds();
  if (mode == "sleep") sleep_forever();
  if (mode == "farewell") {
    std::memset(block, 'x', sizeof block);
    ::signal(SIGTERM, farewell);
    std::cout << "{\"ready\":true}\n" << std::flush;
    sleep_forever();
  }
  if (mode == "signals") {
    std::ifstream status("/proc/self/status");
    std::string ignored;
    std::string blocked;
    for (std::string line; std::getline(status, line);) {
      const std::string value = line.substr(line.find_last_of(" \t") + 1);
      if (line.rfind("SigIgn:", 0) == 0) ignored = value;
      if (line.rfind("SigBlk:", 0) == 0) blocked = value;
    }
    std::cout << "{\"ignored\":\"" << ignored << "\",\"blocked\":\"" << blocked << "\"}\n"
              << std::flush;
    return 0;
  }
  if (mode == "line" && argc > 2) {
    const std::string line(std::stoull(argv[2]), 'x');
    std::cout << line << "\n" << std::flush;
    return 0;
  }
  if (mode == "echo") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << line << "\n" << std::flush;
    return 0;
  }
  return 2;
}
