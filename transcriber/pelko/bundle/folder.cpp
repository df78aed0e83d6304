#include "transcriber/pelko/bundle/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/blake3/blake3.hpp"
#include "common/files/beneath.hpp"
#include "common/files/files.hpp"
#include "common/files/read.hpp"

namespace vorn::bundle::folder {

namespace {

constexpr std::uint64_t kGeometryCap = 1 << 16;
constexpr int kGeometryDepth = 8;
// Every size of a test bundle is far below this, and it fits the recognisers' int sizes.
constexpr std::uint64_t kGeometryMost = 1 << 20;

}  // namespace

Result<std::string> read_manifest(const std::filesystem::path& folder) {
  try {
    return files::read_regular(folder / "manifest.json", kManifestCap);
  } catch (const files::ReadError& e) {
    return Error::format(e.what());
  }
}

PartFile open_part(int dir, const std::string& file) {
  PartFile out;
  out.fd = files::open_beneath(dir, file, O_RDONLY | O_NONBLOCK, 0, out.err);
  if (!out.fd) {
    out.not_regular = out.err == ELOOP;
    return out;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) {
    out.err = errno;
    out.fd = files::Fd();
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.not_regular = true;
    out.fd = files::Fd();
    return out;
  }
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

Result<Opened> open(const std::filesystem::path& folder) {
  const files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Error::format(folder.string() + ": " + files::os_error_text(errno));
  auto text = read_manifest(folder);
  if (!text) return text.error();
  auto manifest = manifest::Manifest::parse(*text);
  if (!manifest) return manifest.error();
  Opened out;
  for (const auto& part : manifest->parts) {
    PartFile f = open_part(dir.get(), part.file);
    if (f.not_regular) return Error::format(part.file + ": not a regular file");
    if (!f.fd) return Error::format(part.file + ": " + files::os_error_text(f.err));
    if (f.size != part.bytes) {
      return Error::format(part.file + ": " + std::to_string(f.size) +
                           " bytes on disk, the manifest says " + std::to_string(part.bytes));
    }
    out.parts.push_back(std::move(f.fd));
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

Result<std::vector<std::uint8_t>> read_part(const files::Fd& part, const manifest::Part& info) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(info.bytes));
  blake3::Hasher hasher;
  auto streamed = stream(part, info, [&](std::span<const std::uint8_t> chunk) {
    hasher.update(chunk);
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return ok_status();
  });
  if (!streamed) return streamed.error();
  if (auto checked = check_digest(info, hasher.hex()); !checked) return checked.error();
  return bytes;
}

Result<std::optional<Geometry>> read_geometry(const std::filesystem::path& folder) {
  std::string text;
  try {
    text = files::read_regular(folder / "geometry.json", kGeometryCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing) return std::optional<Geometry>();
    return Error::format(std::string("geometry.json: ") + e.what());
  }
  Geometry g;
  try {
    // Values nested deeper than the file's own are dropped as they are read.
    const auto j = nlohmann::json::parse(
        text, [](int d, nlohmann::json::parse_event_t, nlohmann::json&) { return d <= kGeometryDepth; });
    const std::pair<const char*, std::uint64_t*> fields[] = {
        {"width", &g.width},     {"layers", &g.layers},         {"ff", &g.ff},
        {"heads", &g.heads},     {"head_width", &g.head_width}, {"kernel", &g.kernel},
        {"sub_channels", &g.sub_channels}, {"joint", &g.joint}, {"predictor", &g.predictor},
        {"tokens", &g.tokens},   {"durations", &g.durations}};
    if (!j.is_object()) return Error::format("geometry.json: not an object");
    for (const auto& [name, field] : fields) {
      if (!j.contains(name)) continue;
      *field = j.at(name).get<std::uint64_t>();
      if (*field == 0 || *field > kGeometryMost) {
        return Error::format(std::string("geometry.json: ") + name + " " + std::to_string(*field) +
                             " is not between 1 and " + std::to_string(kGeometryMost));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::format(std::string("geometry.json: ") + e.what());
  }
  return std::optional<Geometry>(g);
}

}  // namespace vorn::bundle::folder
