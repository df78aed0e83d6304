#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/files/fd.hpp"
#include "engine/calibrate/calibrate.hpp"
#include "engine/quant/json_text.hpp"
#include "engine/quant/mapped_file.hpp"
#include "engine/quant/weight_header.hpp"

namespace vorn::engine::calibrate {
namespace {

namespace fs = std::filesystem;

// The lock file inside the output folder; left in place, it is never pruned (not below
// "sources").
constexpr const char* kLockName = ".calibrate.lock";

std::uint64_t bits_of(const Plain& table, const std::string& id) {
  const Plain& entry = table.at("sources").at(id);
  return entry.contains("bits") ? integer(entry.at("bits")) : 7;
}

[[noreturn]] void system_failure(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Opens a fetched file for reading: a regular file only, never blocking on a FIFO.
files::Fd open_fetched(const fs::path& path, const std::string& name, struct stat& st) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot read calibration shard: " + name);
  if (::fstat(fd.get(), &st) != 0) system_failure("cannot inspect", path);
  if (!S_ISREG(st.st_mode)) {
    throw std::invalid_argument("downloaded calibration shard is not a regular file: " + name);
  }
  return fd;
}

// Holds the output folder's lock file for the whole run: a second assembly of the same folder
// waits here until the first is done, so that neither prunes or swaps what the other writes.
files::Fd lock_folder(const fs::path& folder) {
  const fs::path path = folder / kLockName;
  files::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) {
    if (errno == ELOOP) throw std::invalid_argument("calibrator lock file is a symbolic link: " + path.string());
    system_failure("cannot open the lock file", path);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) system_failure("cannot inspect", path);
  if (!S_ISREG(st.st_mode)) {
    throw std::invalid_argument("calibrator lock file is not a regular file: " + path.string());
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) system_failure("cannot lock", path);
  }
  return fd;
}

// A name the run will write (a JSON file or a container folder it swaps), refused before
// anything is written: a symbolic link where the run builds, or a folder where it puts a file.
void guard_output(const fs::path& folder, const std::string& name, bool file) {
  const auto status = fs::symlink_status(folder / name);
  if (!file && fs::is_symlink(status)) {
    throw std::invalid_argument("calibrator output directory is a symbolic link");
  }
  within(folder, name);
  if (file && fs::is_directory(status)) {
    throw std::invalid_argument("calibrator output " + name + " is a folder");
  }
  if (!file) return;
  const auto staging = fs::symlink_status(folder / (name + ".new"));
  if (fs::is_symlink(staging)) throw std::invalid_argument("calibrator staging path is a symbolic link");
  if (fs::is_directory(staging)) throw std::invalid_argument("calibrator output " + name + ".new is a folder");
}

// The size of a fetched file that must be a regular file. A missing file is the file
// system's error; anything else that is not a regular file is named as such, before its size
// is asked for (a FIFO has none).
std::uint64_t fetched_size(const fs::path& path, const std::string& name) {
  const fs::file_status status = fs::status(path);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw std::invalid_argument("downloaded calibration shard is not a regular file: " + name);
  }
  const std::uint64_t size = fs::file_size(path);
  struct stat st {};
  open_fetched(path, name, st);
  return size;
}

// A byte range of a fetched file, opened for reading once the file is known to hold it.
struct Range {
  files::Fd fd;
  fs::path path;
  std::uint64_t offset;
  std::uint64_t bytes;
};

Range open_range(const fs::path& path, std::uint64_t offset, std::uint64_t bytes) {
  struct stat st {};
  files::Fd fd = open_fetched(path, path.filename().string(), st);
  if (static_cast<std::uint64_t>(st.st_size) < offset ||
      static_cast<std::uint64_t>(st.st_size) - offset < bytes) {
    throw std::invalid_argument("downloaded calibration shard is truncated");
  }
  return {std::move(fd), path, offset, bytes};
}

void read_piece(const Range& range, std::uint64_t at, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(range.fd.get(), data + done, size - done,
                              static_cast<off_t>(range.offset + at + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) system_failure("cannot read", range.path);
    done += static_cast<std::size_t>(n);
  }
}

// Compared piece by piece: a section may be as large as its shard, far more than memory.
bool same_bytes(const Range& a, const Range& b) {
  if (a.bytes != b.bytes) return false;
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string left(static_cast<std::size_t>(std::min<std::uint64_t>(a.bytes, kPiece)), '\0');
  std::string right(left.size(), '\0');
  for (std::uint64_t at = 0; at < a.bytes; at += left.size()) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(a.bytes - at, kPiece));
    read_piece(a, at, left.data(), size);
    read_piece(b, at, right.data(), size);
    if (std::memcmp(left.data(), right.data(), size) != 0) return false;
  }
  return true;
}

// A weight file's header and payload sizes, through the checked reader of weight files.
// A failure names the file (as the new index names it): the reader's own texts do not.
std::uint64_t packed_size(const fs::path& path, const std::string& location, std::uint64_t bits) {
  std::uint64_t bytes = 0;
  std::uint64_t scale_bytes = 0;
  try {
    const MappedFile file(path);
    std::uint64_t header_size = 0;
    const nlohmann::json header = weight_header(file, header_size);
    bytes = integer(header.at("bytes"));
    scale_bytes = integer(header.at("scale_bytes"));
  } catch (const std::exception& e) {
    throw std::runtime_error(location + ": " + e.what());
  }
  if (bits >= 7) return bytes;
  return scale_bytes + ((bytes - scale_bytes) * (bits + 1)) / 8;
}

// For each key that transforms of picked tensors name as their signs: the sources of those
// tensors, each once, in the order of its first such tensor by name. One walk over the picked
// tensors, however many aux keys there are.
std::map<std::string, std::vector<std::string>> signs_users(const Plain& documents, const Plain& picked) {
  std::map<std::string, std::vector<std::string>> users;
  for (const auto& [tensor, source_json] : picked.items()) {
    const std::string source = source_json.get<std::string>();
    const Plain& entry = documents.at(source).at("tensors").at(tensor);
    if (!entry.is_object() || !entry.contains("transform") || !entry.at("transform").is_object()) {
      continue;
    }
    auto& sources = users[entry.at("transform").value("signs", std::string())];
    if (std::find(sources.begin(), sources.end(), source) == sources.end()) sources.push_back(source);
  }
  return users;
}

void check_vrq(const Plain& table, const Plain& plan, const fs::path& folder, Plain& selection,
               std::set<fs::path>& used) {
  Plain& index = selection["metadata"];
  std::uint64_t sum = 0;
  for (const auto& [tensor, location] : index.at("tensors").items()) {
    const fs::path path = within(folder, location.get<std::string>());
    used.insert(path);
    const std::uint64_t bits = bits_of(table, selection.at("picked").at(tensor).get<std::string>());
    if (bits < 1 || bits > 8) throw std::invalid_argument("invalid calibration tensor bit width");
    const std::uint64_t size = packed_size(path, location.get<std::string>(), bits);
    if (size > UINT64_MAX - sum) throw std::invalid_argument("calibration packed_bytes overflows");
    sum += size;
  }
  if (plan.at("narrow").get<bool>()) index["packed_bytes"] = sum;
}

void check_container(const Plain& documents, const fs::path& folder, const Plain& selection) {
  for (const auto& request : selection.at("requests")) {
    if (!request.contains("ranges")) continue;
    const std::string source = request.at("source").get<std::string>();
    for (const auto& [file, ranges] : request.at("ranges").items()) {
      const fs::path path = within(folder, "sources/" + source + "/" + file);
      const std::uint64_t size = fetched_size(path, file);
      for (const auto& range : ranges) {
        if (range.at(1).get<std::uint64_t>() > size) {
          throw std::invalid_argument("downloaded calibration shard is truncated");
        }
      }
    }
  }
  // Every shard the new container lists must be complete: the container reader refuses a
  // shard of another size, so a partial fetch must fail here, not after the swap.
  const Plain& shards = selection.at("metadata").at("shards");
  const Plain& links = selection.at("links");
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::string target = links.at(i).at(1).get<std::string>();
    const fs::path path = within(folder, target.substr(3));
    const std::uint64_t expected = integer(shards.at(i).at("bytes"));
    const std::uint64_t size = fetched_size(path, target);
    if (size < expected) throw std::invalid_argument("downloaded calibration shard is truncated");
    if (size > expected) {
      throw std::invalid_argument("downloaded calibration shard is longer than its manifest");
    }
  }
  // Auxiliary sections are taken from the first source that has them. A picked tensor of
  // another source whose transform names the same key must find the same bytes there.
  const Plain& aux = selection.at("metadata").at("aux");
  if (aux.empty()) return;
  const auto users = signs_users(documents, selection.at("picked"));
  for (const auto& [key, chosen] : aux.items()) {
    const auto found = users.find(key);
    if (found == users.end()) continue;
    const std::string link = links.at(integer(chosen.at("shard"))).at(1).get<std::string>();
    const Range taken = open_range(within(folder, link.substr(3)), integer(chosen.at("offset")),
                                   integer(chosen.at("bytes")));
    for (const std::string& source : found->second) {
      const Plain& doc = documents.at(source);
      const Plain& own = doc.at("aux").at(key);
      const Plain& shard = doc.at("shards").at(integer(own.at("shard")));
      const Range mine =
          open_range(within(folder, "sources/" + source + "/" + shard.at("file").get<std::string>()),
                     integer(own.at("offset")), integer(own.at("bytes")));
      if (!same_bytes(taken, mine)) {
        throw std::invalid_argument("calibration sources disagree on aux section " + key);
      }
    }
  }
}

void write_container(const fs::path& folder, const Plain& selection, const std::string& manifest) {
  clean_tree(folder, "container.new");
  const fs::path fresh = within(folder, "container.new");
  fs::create_directory(fresh);
  for (const auto& link : selection.at("links")) {
    const std::string name = relative(link.at(0).get<std::string>(), true);
    const std::string target = link.at(1).get<std::string>();
    const fs::path resolved = within(folder, target.substr(3));
    fs::create_symlink(resolved.lexically_relative(folder / "container"), fresh / name);
  }
  write_text(fresh / "manifest.json", manifest);
  sync_folder(fresh);
  clean_tree(folder, "container.old");
  const fs::path current = folder / "container";
  within(folder, "container");
  const fs::path old = within(folder, "container.old");
  const auto status = fs::status(current);
  const bool existed = status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
  if (!existed) {
    fs::rename(fresh, current);
    sync_folder(folder);
    return;
  }
  // One atomic exchange where the file system offers it: a complete container always has the
  // name "container".
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, current.c_str(), RENAME_EXCHANGE) == 0) {
    sync_folder(folder);
    clean_tree(folder, "container.new");
    return;
  }
  if (errno != EINVAL && errno != ENOSYS) system_failure("cannot exchange", current);
  fs::rename(current, old);
  std::error_code error;
  fs::rename(fresh, current, error);
  if (error) {
    // Put the previous container back rather than leave no container at all.
    std::error_code ignored;
    fs::rename(old, current, ignored);
    throw fs::filesystem_error("cannot rename", fresh, current, error);
  }
  sync_folder(folder);
  clean_tree(folder, "container.old");
}

void prune_sources(const fs::path& folder, const std::set<fs::path>& used) {
  const fs::path sources = within(folder, "sources");
  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(sources); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().filename() == "index.json") continue;
    if (!used.contains(fs::weakly_canonical(it->path()))) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) fs::remove(path);
}

}  // namespace

Plain assemble(const Plain& table, const Plain& plan, const fs::path& folder_path) {
  const fs::path folder = fs::canonical(folder_path);
  // The result names the folder: a name that the result cannot carry fails now, not after
  // the model has been replaced.
  (void)compact(Plain(folder.string()));
  const files::Fd lock = lock_folder(folder);
  std::set<std::string> required{relative(table.at("base").get<std::string>(), true)};
  for (const auto& [group, source] : plan.at("choice").items()) {
    required.insert(relative(source.get<std::string>(), true));
  }
  const bool vrq = table.at("kind") == "vrq";
  const std::string index_name = vrq ? "index.json" : "manifest.json";
  Plain documents = Plain::object();
  for (const std::string& id : required) {
    documents[id] = read_json(within(folder, "sources/" + id + "/" + index_name));
  }
  Plain selection = select(table, plan, documents);
  const bool is_vrq = selection.at("kind") == "vrq";
  const Plain plan_summary = summary(plan);

  // Every name written is guarded before anything is written, so that a planted link or a
  // folder in the way fails the run while the previous model is still in place.
  if (is_vrq) {
    guard_output(folder, "index.json", true);
  } else {
    for (const char* name : {"container.new", "container.old", "container"}) {
      guard_output(folder, name, false);
    }
  }
  guard_output(folder, "plan.json", true);

  std::set<fs::path> used;
  if (is_vrq) {
    check_vrq(table, plan, folder, selection, used);
  } else {
    check_container(documents, folder, selection);
  }
  // The new index or manifest must open in the readers, whose cap is the one documents are
  // read with.
  const std::string model_text = json_file_text(selection.at("metadata"));
  if (model_text.size() > quant::kManifestCap) {
    throw std::invalid_argument("calibrated " + index_name + " would be " +
                                std::to_string(model_text.size()) + " bytes, more than the " +
                                std::to_string(quant::kManifestCap) + " a reader opens");
  }
  // Written by their plain names: a link planted at one of them is replaced, not followed.
  if (is_vrq) {
    write_text(folder / "index.json", model_text);
  } else {
    write_container(folder, selection, model_text);
  }
  write_json(folder / "plan.json", plan_summary);
  if (is_vrq) prune_sources(folder, used);

  Plain result = Plain::object();
  result["folder"] = folder.string();
  result["kind"] = selection.at("kind");
  result["model_path"] = is_vrq ? folder.string() : (folder / "container").string();
  result["tensors"] = static_cast<std::uint64_t>(selection.at("picked").size());
  result["plan"] = plan_summary;
  return result;
}

}  // namespace vorn::engine::calibrate
