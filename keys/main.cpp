// vorn-keys: the dictation hotkey and text insertion helper, driven by JSON lines on
// standard input and output.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <thread>

#include "common/files/write.hpp"
#include "keys/events.hpp"
#include "keys/platform/clipboard.hpp"
#include "keys/platform/front.hpp"
#include "keys/platform/status.hpp"
#include "keys/platform/typist.hpp"
#include "keys/platform/watch.hpp"
#include "keys/protocol.hpp"
#include "keys/service.hpp"

int main(int argc, char** argv) {
  using namespace vorn::keys;
  // A closed standard output makes writes fail (and events get lost) instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    const std::string line = "vorn-keys " + std::string(kVersion) + "\n";
    return vorn::files::write_all(1, line) ? 0 : 1;
  }
  // Before any thread exists: the keeper is forked from here.
  const int keeper = platform::start_x11_clipboard_keeper();
  // Stop signals are taken by a thread of ours, so that the keyboard map and the keys held
  // for typing are put back before the process ends; then the signal ends it as usual.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  SystemClock clock;
  EventWriter writer;
  auto watch = platform::make_x11_key_watch();
  auto typist = platform::make_x11_typist();
  auto clipboard = platform::make_x11_clipboard(keeper);
  auto front = platform::make_x11_front();
  auto permissions = platform::make_x11_permissions();
  Platform p{*watch, *typist, *clipboard, *front, *permissions};
  std::thread([stops, &typist = *typist] {
    int signo = 0;
    while (sigwait(&stops, &signo) != 0) {
    }
    typist.stop();
    std::signal(signo, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), signo);
  }).detach();
  run_service(0, writer, clock, p);
  // Workers still running end with the process; nothing is torn down under them.
  if (writer.lost()) {
    (void)vorn::files::write_all(
        2, "vorn-keys: events were lost: standard output could not be written\n");
    ::_exit(1);
  }
  ::_exit(0);
}
