#include "manager/cluster/manifest.hpp"

#include "common/files/files.hpp"
#include "manager/crypto.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/origins.hpp"
#include "manager/service/engines.hpp"
#include "manager/text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;

constexpr size_t kHashThreads = 4;

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }

// Unfinished downloads and hidden files are no part of a model's files; the manifest a model
// may carry is.
bool counted_name(std::string_view name) {
  if (ends_with(name, ".part") || ends_with(name, ".part.ranges")) return false;
  return name.front() != '.' || name == ".vorn-manifest.json";
}

// The SHA-256 of a regular file in lowercase hex, or "?" when it cannot be opened or read.
std::string file_hash(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "?";
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return "?";
  }
  crypto::Sha256 hash;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return "?";
    }
    if (got == 0) break;
    hash.update(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  return hash.hex();
}

// The names in a folder, or nothing when it cannot be listed.
std::optional<std::vector<std::string>> folder_names(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// A regular file found by the walk; its hash is taken afterwards.
struct Found {
  fs::path path;
  std::string line;  // relative name, tab, size, tab
  bool hashed = false;
};

struct Walk {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::vector<Found> files;

  void folder(const fs::path& path, const std::string& relative) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!seen.emplace(st.st_dev, st.st_ino).second) return;
    const auto names = folder_names(path);
    if (!names) return;
    for (const auto& raw : *names) {
      const std::string name = text::lossy_utf8(raw);
      if (!counted_name(name)) continue;
      const fs::path child = path / raw;
      const std::string child_relative = relative + "/" + name;
      struct stat cs {};
      if (::stat(child.c_str(), &cs) != 0) continue;
      if (S_ISDIR(cs.st_mode)) {
        folder(child, child_relative);
      } else if (S_ISREG(cs.st_mode)) {
        const auto size = static_cast<uint64_t>(cs.st_size);
        files.push_back({child, child_relative + "\t" + std::to_string(size) + "\t", size <= kManifestHashLimit});
      }
    }
  }
};

}  // namespace

std::vector<std::string> manifest_lines(const fs::path& base, const std::vector<std::string>& parts) {
  Walk walk;
  for (const auto& part : parts) {
    if (!vorn::files::is_contained_relative(part)) continue;
    walk.folder(base / part, part);
  }
  // The small files are read and hashed by a few threads: a format of many small files is
  // bound by hashing, not by the disk.
  auto& files = walk.files;
  std::atomic<size_t> next{0};
  const auto hash_some = [&files, &next] {
    for (size_t i = next++; i < files.size(); i = next++) {
      files[i].line += files[i].hashed ? file_hash(files[i].path) : "-";
    }
  };
  const size_t helpers =
      std::min<size_t>({kHashThreads - 1, std::max(1U, std::thread::hardware_concurrency()) - 1, files.size() / 64});
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back(hash_some);
    } catch (const std::system_error&) {
      break;  // fewer helpers; this thread hashes what is left
    }
  }
  hash_some();
  for (auto& thread : threads) thread.join();
  std::vector<std::string> lines;
  lines.reserve(files.size());
  for (auto& file : files) lines.push_back(std::move(file.line));
  return lines;
}

std::string manifest_of(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  crypto::Sha256 hash;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) hash.update("\n", 1);
    hash.update(lines[i].data(), lines[i].size());
  }
  return hash.hex();
}

Result<std::string> model_manifest(const fs::path& home, const std::string& model, const std::string& format) {
  const Failure missing{model + " " + format + " is not installed here", 1};
  const auto state = home::load_state(home);
  const auto* models = json::member(state, "models");
  const auto* record = models != nullptr ? json::member(*models, model) : nullptr;
  const auto* formats = record != nullptr ? json::member(*record, "formats") : nullptr;
  const auto* format_record = formats != nullptr ? json::member(*formats, format) : nullptr;
  if (format_record == nullptr) return missing;
  auto dir = home::model_dir(home, state, model);
  if (!dir) return dir.failure();
  const fs::path base = *dir / json::string_member(*record, "backend").value_or("");
  std::vector<std::string> parts;
  if (const auto* list = json::member(*format_record, "parts"); list != nullptr && list->is_array()) {
    for (const auto& part : *list) {
      if (part.is_string()) parts.push_back(part.get<std::string>());
    }
  }
  return manifest_of(manifest_lines(base, parts));
}

bool shareable_env(std::string_view name, std::string_view value) {
  if (!starts_with(name, "VORN_") && !starts_with(name, "INFERENCE_")) return false;
  // A name is letters, digits and "_" only: "VORN_HOME=x" as a name would set VORN_HOME in
  // the environment it is written into, and a NUL would cut the entry short.
  for (const char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
  }
  if (value.find('\0') != std::string_view::npos) return false;
  if (starts_with(name, "VORN_CLUSTER_") || starts_with(name, "VORN_AI_")) return false;
  static const std::set<std::string_view> kOwn = {
      "VORN_HOME",          "VORN_SITE",          "VORN_UNIT",         "VORN_MIRROR",
      "VORN_NODE_PORT",     "VORN_MODELS_DIR",    origins::kAccountVariable, "INFERENCE_GPUS",
      "INFERENCE_MODEL",    "INFERENCE_MODULE",   "INFERENCE_FORMAT",  "INFERENCE_API_KEY",
      "INFERENCE_CLUSTER",  "INFERENCE_QUANTIZED", "INFERENCE_ROUTER_SOCKET"};
  if (kOwn.count(name) != 0) return false;
  for (const std::string_view secret : {"KEY", "TOKEN", "SECRET", "PASSWORD"}) {
    if (name.find(secret) != std::string_view::npos) return false;
  }
  return value.find('/') == std::string_view::npos;
}

std::map<std::string, std::string> env_for_nodes(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : env) {
    if (shareable_env(name, value)) out.emplace(name, value);
  }
  return out;
}

}  // namespace vorn::ai::cluster
