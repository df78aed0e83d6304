#include "vm/output.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/jsonl/writer.hpp"

namespace vorn::vm {
namespace {

std::mutex output_lock;
std::atomic<int> output_fd{STDOUT_FILENO};
std::atomic<void (*)()> fail_hook{nullptr};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool write_output(std::string_view bytes) {
  bool ok = false;
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(output_lock);
    ok = write_all(output_fd.load(), bytes);
    if (!ok) err = errno;
  }
  if (!ok) logLine(std::string("standard output: ") + std::strerror(err));
  return ok;
}

bool emit(const nlohmann::json& event) {
  std::string text;
  try {
    text = jsonl::to_json(event);
  } catch (...) {
    return true;  // nothing to write; the caller goes on
  }
  // One write of the line and its newline, so that no other writer comes between them.
  text += '\n';
  return write_output(text);
}

void fail(int code, const std::string& message) {
  emit(nlohmann::json{{"code", code}, {"event", "error"}, {"message", message}});
  if (auto hook = fail_hook.load()) hook();
  std::_Exit(code);
}

void logLine(std::string_view message) {
  std::string line = "vorn-vm: ";
  line += message;
  line += '\n';
  write_all(STDERR_FILENO, line);
}

void set_output_fd(int fd) {
  output_fd.store(fd);
}

void set_fail_hook(void (*hook)()) {
  fail_hook.store(hook);
}

}  // namespace vorn::vm
