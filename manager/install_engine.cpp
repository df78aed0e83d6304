#include "manager/install_engine.hpp"

#include "engine/release/runtime.hpp"

#include "manager/account.hpp"
#include "manager/console.hpp"
#include "manager/download.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace vorn::ai::install {
namespace {

namespace fs = std::filesystem;

Failure io_failure(const fs::path& path, const std::error_code& ec) {
  return Failure::from_io(path.string() + ": " + ec.message());
}

// The one folder the archive unpacked to (not a link), else the staging folder itself.
Result<fs::path> unpacked_root(const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return io_failure(staging, ec);
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io_failure(staging, ec);
    entries.push_back(it->path());
  }
  if (entries.size() == 1) {
    struct stat st {};
    if (::lstat(entries[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return entries[0];
  }
  return staging;
}

}  // namespace

Status verify_engine(const fs::path& folder, const EngineKeys& keys) {
  if (keys.empty()) return done();
  try {
    engine::release::verify_runtime(folder, keys);
  } catch (const std::exception& e) {
    return Failure{std::string("its release does not verify: ") + e.what()};
  }
  return done();
}

Status install_engine(const fs::path& home, const std::string& origin,
                      const std::vector<std::string>& gated, const std::string& name,
                      const catalog::Engine& engine, uint64_t workers, const EngineKeys& keys,
                      const std::function<void(const std::string& bundle)>& stop_if_in_use) {
  auto folder = engine_folder(home, engine.file);
  if (!folder) return folder.failure();
  const std::string bundle = folder->filename().string();
  if (is_ready(*folder, engine.sha256)) {
    cli::print_flush("\u2022 Engine " + bundle + ": installed\n");
    return record_engine(home, name, engine);
  }
  auto url = account::download_url(home, origin, gated, engine.file);
  if (!url) return url.failure();
  if (is_ready(*folder, engine.sha256)) return record_engine(home, name, engine);

  const fs::path parent = folder->parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return io_failure(parent, ec);
  const std::string label = "the engine " + bundle;
  const fs::path archive = parent / (bundle + ".tar.gz");
  const fs::path staging = parent / ("." + bundle + ".unpack");

  cli::print_flush("\u2022 Downloading " + label + " (" + cli::size_text(engine.bytes) + ")\n");
  ProgressLine line;
  cli::set_console_mode(cli::ConsoleMode::Download);
  auto fetched = download::download_file(*url, archive, engine.sha256, engine.bytes, line.progress,
                                         workers, [&line] { progress_update(line); });
  if (!fetched) return fetched;
  cli::set_console_mode(cli::ConsoleMode::Plain);
  progress_finish(line);

  struct stat st {};
  if (::lstat(folder->c_str(), &st) == 0 && stop_if_in_use) stop_if_in_use(bundle);
  cli::print_flush("\u2022 Unpacking " + label + "\n");
  auto refused = [&](const Failure& f) {
    return Failure{label + " (" + archive.string() + "): " + f.message, 1};
  };
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return refused(Failure{staging.string() + ": " + ec.message()});
  if (auto unpacked = unpack_archive(archive, staging); !unpacked) {
    fs::remove_all(staging, ec);
    return refused(unpacked.failure());
  }
  auto root = unpacked_root(staging);
  if (!root) return root.failure();
  // Before the old folder or its marker goes: a release that does not verify changes nothing.
  if (auto verified = verify_engine(*root, keys); !verified) {
    fs::remove_all(staging, ec);
    return refused(verified.failure());
  }

  const fs::path marker = ready_marker(*folder);
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return Failure::from_io(marker.string() + ": " + std::generic_category().message(errno));
  }
  if (::lstat(folder->c_str(), &st) == 0) {
    fs::remove_all(*folder, ec);
    if (ec) return io_failure(*folder, ec);
  }
  fs::rename(*root, *folder, ec);
  if (ec) return io_failure(*folder, ec);
  fs::remove_all(staging, ec);
  // The unpacked files reach the disk before the marker that vouches for them.
  if (int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    const int synced = ::syncfs(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return Failure::from_io(folder->string() + ": " + std::generic_category().message(error));
  }
  if (auto written = home::write_atomic(marker, engine.sha256 + "\n", 0644); !written) return written;
  ::unlink(archive.c_str());
  return record_engine(home, name, engine);
}

}  // namespace vorn::ai::install
