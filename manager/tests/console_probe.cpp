// Drives the console from outside: `interrupt MODE` puts the console into a mode and waits
// for Ctrl-C; `ask` asks two questions and prints the answers.

#include "manager/console.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

using namespace vorn::ai;

int main(int argc, char** argv) {
  cli::install_interrupt_handler();
  if (argc == 3 && std::strcmp(argv[1], "interrupt") == 0) {
    cli::set_console_mode(static_cast<cli::ConsoleMode>(std::atoi(argv[2])));
    cli::print_flush("ready\n");
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      if (cli::INTERRUPTED.load()) {
        cli::print_flush("interrupted, still running\n");
        return 0;
      }
    }
    return 3;
  }
  if (argc == 2 && std::strcmp(argv[1], "ask") == 0) {
    const auto port = cli::ask("Port", "8000");
    const bool go = cli::ask_yes_no("Go on?", false);
    const auto host = cli::ask("Host", "local");
    cli::print_flush("port=" + port + " go=" + (go ? "yes" : "no") + " host=" + host + "\n");
    return 0;
  }
  std::fprintf(stderr, "usage: console_probe interrupt MODE | ask\n");
  return 2;
}
