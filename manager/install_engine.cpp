#include "manager/install_engine.hpp"

#include "engine/release/runtime.hpp"

#include "manager/account.hpp"
#include "manager/console.hpp"
#include "manager/download.hpp"
#include "manager/home.hpp"
#include "manager/install.hpp"
#include "manager/unpack.hpp"

#include "common/files/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

Failure errno_failure(const fs::path& path, int error) {
  return Failure::from_io(path.string() + ": " + std::generic_category().message(error));
}

// The old engine folder set aside while the new one takes its place, with its marker's text,
// so that a step that fails puts both back as they were.
class OldEngine {
 public:
  OldEngine(const fs::path& folder, fs::path aside) : folder_(folder), aside_(std::move(aside)) {}
  OldEngine(const OldEngine&) = delete;
  OldEngine& operator=(const OldEngine&) = delete;

  // Takes the marker away and moves the folder aside.
  Status set_aside() {
    const fs::path marker = ready_marker(folder_);
    marker_ = home::read_home_file(marker);
    if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return errno_failure(marker, errno);
    std::error_code ec;
    fs::remove_all(aside_, ec);
    if (ec) return io_failure(aside_, ec);
    struct stat st {};
    if (::lstat(folder_.c_str(), &st) != 0) return done();
    had_ = true;
    if (::rename(folder_.c_str(), aside_.c_str()) != 0) {
      const int error = errno;
      put_back(false);
      return errno_failure(folder_, error);
    }
    moved_ = true;
    return done();
  }

  // The new folder (when `placed`) goes; the old folder and its marker come back. The marker
  // only with its folder: a marker without one would pass for a ready engine.
  void put_back(bool placed) {
    std::error_code ec;
    if (placed) fs::remove_all(folder_, ec);
    if (moved_ && ::rename(aside_.c_str(), folder_.c_str()) == 0) moved_ = false;
    if (marker_ && had_ && !moved_) (void)home::write_atomic(ready_marker(folder_), *marker_, 0644);
  }

  // The new folder is in place and marked: the old one goes for good.
  void drop() {
    std::error_code ec;
    if (moved_) fs::remove_all(aside_, ec);
    moved_ = false;
  }

 private:
  fs::path folder_;
  fs::path aside_;
  std::optional<std::string> marker_;
  bool had_ = false;    // an old folder was there
  bool moved_ = false;  // it stands aside now
};

// Moves the complete unpacked folder `root` to `folder`, syncs it and writes the ready
// marker with `sha256`; the old folder is removed only after that, and comes back with its
// marker when any of these steps fails.
Status swap_in(const fs::path& root, const fs::path& folder, const std::string& sha256) {
  OldEngine old(folder, folder.parent_path() / ("." + folder.filename().string() + ".old"));
  if (auto aside = old.set_aside(); !aside) return aside;
  bool placed = false;
  auto fail = [&old, &placed](Failure failure) {
    old.put_back(placed);
    return failure;
  };
  if (::rename(root.c_str(), folder.c_str()) != 0) return fail(errno_failure(folder, errno));
  placed = true;
  // The unpacked files reach the disk before the marker that vouches for them.
  files::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(errno_failure(folder, errno));
  if (::syncfs(fd.get()) != 0) return fail(errno_failure(folder, errno));
  if (auto written = home::write_atomic(ready_marker(folder), sha256 + "\n", 0644); !written) {
    return fail(written.failure());
  }
  old.drop();
  return done();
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
  {
    cli::ModeScope mode(cli::ConsoleMode::Download);
    auto fetched = download::download_file(*url, archive, engine.sha256, engine.bytes, line.progress,
                                           workers, [&line] { progress_update(line); });
    if (!fetched) return fetched;
  }
  progress_finish(line);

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
  if (!root) {
    fs::remove_all(staging, ec);
    return root.failure();
  }
  // Before the old folder or its marker goes: a release that does not verify changes nothing.
  if (auto verified = verify_engine(*root, keys); !verified) {
    fs::remove_all(staging, ec);
    return refused(verified.failure());
  }
  // Only a complete new engine stops the model that runs on the old one.
  struct stat st {};
  if (::lstat(folder->c_str(), &st) == 0 && stop_if_in_use) stop_if_in_use(bundle);
  auto swapped = swap_in(*root, *folder, engine.sha256);
  fs::remove_all(staging, ec);
  if (!swapped) return swapped;
  ::unlink(archive.c_str());
  return record_engine(home, name, engine);
}

}  // namespace vorn::ai::install
