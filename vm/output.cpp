#include "vm/output.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/files/write.hpp"
#include "common/jsonl/writer.hpp"

namespace vorn::vm {
namespace {

std::mutex output_lock;
std::atomic<int> output_fd{STDOUT_FILENO};
std::atomic<void (*)()> fail_hook{nullptr};

}  // namespace

bool write_output(std::string_view bytes) {
  bool ok = false;
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(output_lock);
    ok = files::write_all(output_fd.load(), bytes);
    if (!ok) err = errno;
  }
  if (!ok) logLine(std::string("standard output: ") + errno_text(err));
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

std::string errno_text(int err) {
  return std::strerror(err);
}

void logLine(std::string_view message) {
  std::string line = "vorn-vm: ";
  line += message;
  line += '\n';
  files::write_all(STDERR_FILENO, line);
}

void set_output_fd(int fd) {
  output_fd.store(fd);
}

void set_fail_hook(void (*hook)()) {
  fail_hook.store(hook);
}

}  // namespace vorn::vm
