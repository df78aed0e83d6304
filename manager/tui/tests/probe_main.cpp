// Drives the terminal layer from outside for the tests:
//   tui_probe wrap          reads "WIDTH HEXTEXT" lines, prints each case's wrapped lines as
//                           "N HEX1 HEX2 ..." ("-" for an empty line)
//   tui_probe hold          takes the terminal (raw mode, alternate screen, hidden cursor)
//                           until "q", the end of input, SIGTERM or SIGHUP; exits 128 + the
//                           signal after one
//   tui_probe menu          the menu on this terminal, with a fixed catalog of one model
//   tui_probe render W H    prints the rows of the menu's first frame after that catalog has
//                           loaded, as drawn into a W×H cell buffer (the right halves of wide
//                           glyphs left out)
//   tui_probe segv|abort|terminate   takes the terminal, then fails that way at the first
//                           key

#include "manager/tui/app/run.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/draw/wrap.hpp"
#include "manager/tui/term/restore.hpp"
#include "manager/tui/term/terminal.hpp"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

namespace {

using vorn::ai::tui::term::Input;
using vorn::ai::tui::term::KeyCode;
using vorn::ai::tui::term::RealTerminal;

std::string hex(const std::string& s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out.empty() ? "-" : out;
}

std::string unhex(const std::string& s) {
  std::string out;
  if (s == "-") return out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

int wrap() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t sp = line.find(' ');
    const auto lines =
        vorn::ai::tui::draw::wrap_words(unhex(line.substr(sp + 1)), std::stoul(line.substr(0, sp)));
    std::cout << lines.size();
    for (const std::string& l : lines) std::cout << ' ' << hex(l);
    std::cout << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}

int hold(RealTerminal& t) {
  t.write("hello");
  for (;;) {
    const Input in = t.poll(std::chrono::milliseconds(100));
    if (const int sig = vorn::ai::tui::term::stop_signal()) {
      t.leave();
      return 128 + sig;
    }
    if (in.kind == Input::Kind::Ended) break;
    if (in.kind == Input::Kind::Key && in.key.code == KeyCode::Char && in.key.ch == 'q') break;
  }
  t.leave();
  return 0;
}

vorn::ai::tui::data::MenuData fixed_data() {
  vorn::ai::tui::data::MenuData data;
  data.machine_lines = {"A test machine", "Wide: 模型 ✓ café"};
  data.models.push_back({"tiny", "Tiny Model", "For tests.", "", {}, true});
  return data;
}

int render(const char* width, const char* height) {
  namespace tui = vorn::ai::tui;
  tui::app::App app;
  app.screens.emplace_back(std::in_place_type<tui::app::HomeScreen>);
  app.data = fixed_data();
  tui::term::Buffer buf(static_cast<uint16_t>(std::atoi(width)), static_cast<uint16_t>(std::atoi(height)));
  tui::draw::draw(buf, app);
  for (uint16_t y = 0; y < buf.height(); ++y) {
    for (uint16_t x = 0; x < buf.width(); ++x) std::cout << buf.at(x, y).symbol;
    std::cout << '\n';
  }
  return std::cout.flush() ? 0 : 1;
}

int menu() {
  const auto result = vorn::ai::tui::run_menu([](vorn::ai::tui::app::Sender sender) {
    sender.send(vorn::ai::tui::app::Loaded{fixed_data()});
  }, {});
  if (!result) {
    std::fprintf(stderr, "%s\n", result.failure().message.c_str());
    return result.failure().code;
  }
  return *result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "wrap") return wrap();
  if (mode == "menu") return menu();
  if (mode == "render" && argc > 3) return render(argv[2], argv[3]);
  RealTerminal t;
  try {
    t.enter();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (mode == "hold") return hold(t);
  // The other modes fail once a key arrives, so that the test sees raw mode on first.
  while (t.poll(std::chrono::milliseconds(100)).kind == Input::Kind::Nothing) {
  }
  if (mode == "segv") {
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (mode == "abort") std::abort();
  if (mode == "terminate") std::terminate();
  t.leave();
  return 2;
}
