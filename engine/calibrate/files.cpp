#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/files/fd.hpp"
#include "common/files/read.hpp"
#include "engine/calibrate/calibrate.hpp"
#include "engine/json/json.hpp"
#include "engine/quant/json_text.hpp"

namespace vorn::engine::calibrate {
namespace {

[[noreturn]] void system_error(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

void write_all(int fd, const std::string& bytes, const std::filesystem::path& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      system_error("cannot write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void sync_folder(const std::filesystem::path& folder) {
  const files::Fd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) system_error("cannot sync", folder);
}

std::string relative(const std::string& text, bool single) {
  if (text.empty() || text.find(':') != std::string::npos ||
      text.find('\\') != std::string::npos || text.find('\0') != std::string::npos ||
      text.front() == '/') {
    throw std::invalid_argument("calibrator source paths must be relative");
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    if (text.compare(start, end - start, "..") == 0) {
      throw std::invalid_argument("calibrator source path escapes its folder");
    }
    start = end + 1;
  }
  if (single && (text.find('/') != std::string::npos || text == ".")) {
    throw std::invalid_argument("calibrator source id must be one path component");
  }
  return text;
}

std::string compact(const Plain& value) {
  // The engine's writer: an integer beyond 64 bits that the table carried is put back as its
  // digits, not as the library's form of a binary value.
  return dump_json(Ordered(value));
}

Plain read_json(const std::filesystem::path& path) {
  std::string text;
  try {
    text = files::read_regular(path, quant::kManifestCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing ||
        e.reason == files::ReadError::Reason::Unreadable) {
      throw std::runtime_error("cannot read calibration JSON: " + path.string());
    }
    throw;
  }
  return quant::parse_untrusted_json<std::invalid_argument>(text, "calibration JSON");
}

std::string json_file_text(const Plain& value) {
  return value.dump(1, ' ', false, Plain::error_handler_t::strict) + "\n";
}

void write_json(const std::filesystem::path& target, const Plain& value) {
  write_text(target, json_file_text(value));
}

void write_text(const std::filesystem::path& target, const std::string& text) {
  std::filesystem::path staging = target;
  staging += ".new";
  // O_NOFOLLOW: a link planted at the staging name must not redirect the write.
  const files::Fd fd(::open(staging.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == ELOOP) throw std::invalid_argument("calibrator staging path is a symbolic link");
    system_error("cannot create", staging);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) system_error("cannot inspect", staging);
  if (!S_ISREG(st.st_mode)) {
    throw std::invalid_argument("calibrator staging path is not a regular file");
  }
  write_all(fd.get(), text, staging);
  // Durable before the rename, and the rename durable before anyone removes what it replaces.
  if (::fsync(fd.get()) != 0) system_error("cannot sync", staging);
  std::filesystem::rename(staging, target);
  sync_folder(target.parent_path());
}

std::filesystem::path within(const std::filesystem::path& root, const std::string& text) {
  relative(text, false);
  const std::filesystem::path candidate = std::filesystem::weakly_canonical(root / text);
  const std::filesystem::path rel = candidate.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    throw std::invalid_argument("calibrator path escapes its output folder");
  }
  return candidate;
}

void clean_tree(const std::filesystem::path& root, const std::string& name) {
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(root / name))) {
    throw std::invalid_argument("calibrator output directory is a symbolic link");
  }
  std::filesystem::remove_all(within(root, name));
}

}  // namespace vorn::engine::calibrate
