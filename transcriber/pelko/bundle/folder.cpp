#include "transcriber/pelko/bundle/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files/beneath.hpp"
#include "common/files/files.hpp"
#include "common/files/read.hpp"

namespace vorn::bundle::folder {

Result<Opened> open(const std::filesystem::path& folder) {
  std::string text;
  try {
    text = files::read_regular(folder / "manifest.json", kManifestCap);
  } catch (const files::ReadError& e) {
    return Error::format(e.what());
  }
  auto manifest = manifest::Manifest::parse(text);
  if (!manifest) return manifest.error();

  const files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error::format(folder.string() + ": " + files::os_error_text(errno));
  Opened out;
  for (const auto& part : manifest->parts) {
    int err = 0;
    files::Fd fd = files::open_beneath(dir.get(), part.file, O_RDONLY | O_NONBLOCK, 0, err);
    if (!fd) {
      if (err == ELOOP) return Error::format(part.file + ": not a regular file");
      return Error::format(part.file + ": " + files::os_error_text(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::format(part.file + ": " + files::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Error::format(part.file + ": not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size != part.bytes) {
      return Error::format(part.file + ": " + std::to_string(size) +
                           " bytes on disk, the manifest says " + std::to_string(part.bytes));
    }
    out.parts.push_back(std::move(fd));
  }
  out.manifest = std::move(*manifest);
  return out;
}

Status stream(const files::Fd& part, const manifest::Part& info,
              const std::function<Status(std::span<const std::uint8_t>)>& sink) {
  std::vector<std::uint8_t> chunk(1 << 20);
  std::uint64_t done = 0;
  while (done < info.bytes) {
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk.size(), info.bytes - done));
    const ssize_t n = ::pread(part.get(), chunk.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::format(info.file + ": " + files::os_error_text(errno));
    if (n == 0) {
      return Error::format(info.file + ": " + std::to_string(done) + " of " +
                           std::to_string(info.bytes) + " bytes");
    }
    if (auto s = sink(std::span(chunk).first(static_cast<std::size_t>(n))); !s) return s;
    done += static_cast<std::uint64_t>(n);
  }
  return ok_status();
}

Status fits_in_memory(const std::string& name, std::uint64_t bytes) {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 &&
      bytes / static_cast<std::uint64_t>(page) >= static_cast<std::uint64_t>(pages)) {
    return Error::format(name + ": " + std::to_string(bytes) + " bytes do not fit in memory");
  }
  return ok_status();
}

Status check_digest(const manifest::Part& info, const std::string& digest) {
  if (digest != info.blake3) {
    return Error::integrity(info.file + ": BLAKE3 " + digest + " \u2260 " + info.blake3);
  }
  return ok_status();
}

}  // namespace vorn::bundle::folder
