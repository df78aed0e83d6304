// The engine self-check against doctors written as shell scripts: a status line with the
// release description's needs, no status line, long output, a signal, a doctor that cannot
// start.

#include "manager/install_check.hpp"
#include "manager/install_command.hpp"
#include "manager/json_read.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace install = vorn::ai::install;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class EngineCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    folder_ = tmpl;
  }
  void TearDown() override { fs::remove_all(folder_); }

  // A doctor printing `out` (and `err` to standard error), then ending with `end`.
  fs::path doctor(const std::string& out, const std::string& err, const std::string& end) {
    fs::path exe = folder_ / "vorn-engine";
    std::ofstream f(exe);
    f << "#!/bin/sh\n[ \"$1 $2\" = \"release doctor\" ] || exit 99\n"
      << "[ \"$(pwd)\" = \"" << folder_.string() << "\" ] || exit 98\n"
      << "cat <<'OUT'\n" << out << "OUT\n"
      << "cat >&2 <<'ERR'\n" << err << "ERR\n" << end << "\n";
    f.close();
    ::chmod(exe.c_str(), 0755);
    return exe;
  }
  void release(const std::string& compatibility) {
    std::ofstream(folder_ / "release.json")
        << "{\"payload\":\"" << hex("{\"compatibility\":" + compatibility + "}") << "\",\"signature\":\"00\"}";
  }
  std::string check(const fs::path& exe) {
    auto out = install::check_engine_at(folder_, exe, "");
    return out ? "ok" : out.failure().message;
  }

  fs::path folder_;
};

TEST_F(EngineCheck, StatusLinesBecomeOneSentence) {
  struct Case {
    const char* compat;  // nullptr: no release.json
    const char* line;
    const char* end;
    const char* message;
  };
  const std::string prefix = "the engine does not run on this machine: ";
  const Case cases[] = {
      {R"({"min_gpu_count":2})", R"({"status":"no_gpu","reason":"no usable GPU","observed":{"gpu":{"devices":[]}}})",
       "exit 3", "no usable GPU (it needs 2 NVIDIA GPUs, 0 visible)"},
      {R"({})", R"({"status":"no_gpu","reason":"no usable GPU"})", "exit 3",
       "no usable GPU (it needs 1 NVIDIA GPU, 0 visible)"},
      {nullptr, R"({"status":"no_gpu","reason":"r","observed":{"gpu":{"devices":[{},{}]}}})", "exit 3",
       "r (it needs 1 NVIDIA GPU, 2 visible)"},
      {R"({"gpu_cc":["8.0","9.0"]})",
       R"({"status":"unsupported_gpu","reason":"GPU","observed":{"gpu":{"devices":[{"compute_capability":"7.5"},{"compute_capability":"8.6"}]}}})",
       "exit 3", "GPU (it is built for compute capability 8.0, 9.0, this machine's GPUs have 7.5, 8.6)"},
      {R"({"cpu_features":["avx2","avx512f","fma"]})",
       R"({"status":"x","reason":"missing CPU instruction sets","observed":{"cpu_features":["fma","avx2"]}})",
       "exit 3", "missing CPU instruction sets (this CPU lacks avx512f)"},
      {R"({"cpu_features":["avx2"]})",
       R"({"status":"x","reason":"missing CPU instruction sets","observed":{"cpu_features":["avx2"]}})", "exit 3",
       "missing CPU instruction sets"},
      {R"({"glibc_min":"99.0"})", R"({"status":"x","reason":"glibc too old","observed":{"glibc":"2.36"}})", "exit 3",
       "glibc too old (it needs glibc 99.0 or newer, this machine has 2.36)"},
      {nullptr, R"({"status":"x","reason":"glibc too old"})", "exit 3", "glibc too old"},
      {R"({"macos_min":"15.0"})", R"({"status":"x","reason":"macOS too old"})", "exit 3",
       "macOS too old (it needs macOS 15.0 or newer, this Mac has an unknown version)"},
      {R"({"driver_min":"570"})", R"({"status":"driver_too_old","observed":{"driver":"550.1"}})", "exit 3",
       "driver_too_old (it needs NVIDIA driver 570 or newer, this machine has 550.1)"},
      {nullptr, R"({"status":"odd","reason":7})", "exit 3", "odd"},
      // Control characters of the engine's words never reach the terminal.
      {nullptr, R"({"status":"odd","reason":"bad\u001b]0;owned\u0007 GPU"})", "exit 3",
       "bad\xEF\xBF\xBD]0;owned\xEF\xBF\xBD GPU"},
  };
  for (const auto& c : cases) {
    fs::remove(folder_ / "release.json");
    if (c.compat != nullptr) release(c.compat);
    auto exe = doctor(std::string("starting\n{not json\n") + c.line + "\n", "", c.end);
    EXPECT_EQ(check(exe), prefix + c.message) << c.line;
  }
}

TEST_F(EngineCheck, OtherEndsShowTheStatusAndTheLastLines) {
  // Success wins over a refusing line.
  EXPECT_EQ(check(doctor(R"({"status":"no_gpu"})" "\n", "", "exit 0")), "ok");
  // No status line, 10 lines on each stream: the last 15 of both, standard error last.
  std::string out;
  std::string err;
  for (int i = 1; i <= 10; ++i) {
    out += "out " + std::to_string(i) + "\n";
    err += "err " + std::to_string(i) + "\r\n";
  }
  std::string want = "the engine does not run on this machine (exit status: 2):\nout 6";
  for (int i = 7; i <= 10; ++i) want += "\nout " + std::to_string(i);
  for (int i = 1; i <= 10; ++i) want += "\nerr " + std::to_string(i);
  EXPECT_EQ(check(doctor(out, err, "exit 2")), want);
  // host_compatible with a failing exit: the same form.
  EXPECT_EQ(check(doctor(R"({"status":"host_compatible"})" "\n", "", "exit 1")),
            "the engine does not run on this machine (exit status: 1):\n{\"status\":\"host_compatible\"}");
  // Killed by a signal without a word.
  auto killed = check(doctor("", "", "kill -9 $$"));
  EXPECT_EQ(killed.rfind("the engine does not run on this machine (signal: 9", 0), 0u) << killed;
  EXPECT_EQ(killed.back(), '\n') << killed;
  // Not startable.
  fs::path plain = folder_ / "not-a-program";
  std::ofstream(plain) << "x";
  EXPECT_EQ(check(plain), "the engine does not run here (" + plain.string() + "): Permission denied");
}

}  // namespace

// A saved port is offered only when it is one (1 to 65535); anything else counts as absent
// and the usual 8000 is offered. The question's default shows what was taken.
TEST(SavedPort, OutsideTheRangeCountsAsAbsent) {
  namespace commands = vorn::ai::commands;
  namespace json = vorn::ai::json;
  struct Case {
    const char* state;
    const char* offered;
  };
  const Case cases[] = {
      {R"({"port": 8123})", "Port [8123]: "},   {R"({"port": 65535})", "Port [65535]: "},
      {R"({"port": 65536})", "Port [8000]: "},  {R"({"port": 0})", "Port [8000]: "},
      {R"({"port": -1})", "Port [8000]: "},     {R"({"port": 4294975296})", "Port [8000]: "},
      {R"({"port": "8123"})", "Port [8000]: "}, {R"({"port": 8123.5})", "Port [8000]: "},
  };
  for (const auto& c : cases) {
    const auto state = *json::parse_ordered(c.state);
    char input[] = "";
    std::FILE* in = ::fmemopen(input, 0, "r");
    char* shown = nullptr;
    size_t shown_size = 0;
    std::FILE* out = ::open_memstream(&shown, &shown_size);
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    (void)commands::ask_port(state, std::nullopt, std::nullopt, true, {in, out});
    std::fclose(in);
    std::fclose(out);
    const std::string text(shown, shown_size);
    std::free(shown);
    EXPECT_EQ(text.substr(0, text.find(':') + 2), c.offered) << c.state;
    vorn::ai::cli::INPUT_ENDED.store(false);
  }
}

// A port held by a listener that accepts nothing (its backlog full, so a connection attempt
// times out) is still in use: the port is judged by binding it, not only by connecting.
TEST(PortInUse, AListenerWhoseBacklogIsFullHoldsItsPort) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    waiting.push_back(c);
  }
  const uint16_t port = ntohs(addr.sin_port);
  char* shown = nullptr;
  size_t shown_size = 0;
  std::FILE* out = ::open_memstream(&shown, &shown_size);
  const auto state = *vorn::ai::json::parse_ordered("{}");
  const auto r = vorn::ai::commands::ask_port(state, std::nullopt, port, false, {stdin, out});
  std::fclose(out);
  std::free(shown);
  for (const int c : waiting) ::close(c);
  ::close(listener);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().message, "port " + std::to_string(port) +
                                     " is in use by another program: choose another with --port");
}
