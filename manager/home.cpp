#include "manager/home.hpp"

#include "common/files/files.hpp"
#include "common/files/read.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/json_read.hpp"
#include "manager/text.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

namespace vorn::ai::home {
namespace {

std::string user_home() {
  auto h = text::env("HOME");
  return h ? *h : std::string("/");
}

// The largest file the manager reads from its home folder (the state with every model
// record fits many times over); a larger one counts as damaged.
constexpr std::uint64_t kHomeFileCap = 64ull << 20;

std::optional<std::string> read_file(const fs::path& path) {
  return read_home_file(path);
}

Status make_folder(const fs::path& folder) {
  if (folder.empty()) return done();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return Failure::from_io("cannot create " + folder.string() + ": " +
                            vorn::files::os_error_text(ec.value()));
  }
  return done();
}

// An exclusive flock on the home folder's lock file, held for the object's life.
class HomeLock {
 public:
  static Result<std::shared_ptr<HomeLock>> take(const fs::path& home) {
    if (auto made = make_folder(home); !made) return made.failure();
    const auto path = lock_path(home);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      return Failure::from_io("cannot open " + path.string() + ": " +
                              vorn::files::os_error_text(errno));
    }
    auto lock = std::shared_ptr<HomeLock>(new HomeLock(fd));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return Failure::from_io("cannot lock " + path.string() + ": " +
                              vorn::files::os_error_text(errno));
    }
    return lock;
  }
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;
  ~HomeLock() { ::close(fd_); }

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

std::optional<std::string> read_home_file(const fs::path& path) {
  try {
    return vorn::files::read_regular(path, kHomeFileCap);
  } catch (const vorn::files::ReadError&) {
    return std::nullopt;
  }
}

fs::path dir() {
  if (auto v = text::env_not_blank("VORN_HOME")) return expand_tilde(*v);
  return fs::path(user_home()) / ".vorn-ai";
}

fs::path server_log(const fs::path& home) {
  return home / "logs" / "server.log";
}

fs::path expand_tilde(std::string_view path) {
  if (path == "~") return fs::path(user_home());
  if (path.rfind("~/", 0) == 0) return fs::path(user_home()) / fs::path(path.substr(2));
  return hardware::absolute_path(path);
}

std::optional<std::string> container_env(const std::string& name) {
  return container_env(name, "/proc/1/environ");
}

std::optional<std::string> container_env(const std::string& name, const fs::path& main_environ) {
  if (auto v = text::env(name.c_str())) return v;
  auto environ = read_file(main_environ);
  if (!environ) return std::nullopt;
  const std::string prefix = name + "=";
  size_t start = 0;
  while (start < environ->size()) {
    size_t end = environ->find('\0', start);
    if (end == std::string::npos) end = environ->size();
    std::string_view entry(environ->data() + start, end - start);
    if (entry.rfind(prefix, 0) == 0) return text::lossy_utf8(entry.substr(prefix.size()));
    start = end + 1;
  }
  return std::nullopt;
}

Status write_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (auto made = make_folder(path.parent_path()); !made) return made;
  try {
    vorn::files::write_atomic(path, bytes, mode);
  } catch (const std::exception& e) {
    return Failure::from_io(e.what());
  }
  return done();
}

HomeState load_state(const fs::path& home) {
  HomeState state = HomeState::object();
  if (auto text = read_file(home / "state.json")) {
    auto parsed = json::parse_ordered(*text);
    if (parsed && parsed->is_object()) state = std::move(*parsed);
  }
  for (const char* key : {"engines", "models"}) {
    if (!state.contains(key) || !state[key].is_object()) state[key] = HomeState::object();
  }
  return state;
}

std::string state_text(const HomeState& state) {
  return json::pretty(state);
}

fs::path lock_path(const fs::path& home) {
  return home / "state.json.lock";
}

Result<bool> update_state(const fs::path& home, const std::function<bool(HomeState&)>& change) {
  // Deciding that nothing changes needs no lock and no writable home: try the change on the
  // state as it stands first, and lock (creating the folder) only to write.
  {
    auto unlocked = load_state(home);
    if (!change(unlocked)) return false;
  }
  auto lock = HomeLock::take(home);
  if (!lock) return lock.failure();
  auto state = load_state(home);
  if (!change(state)) return false;
  if (auto saved = write_atomic(home / "state.json", state_text(state), 0644); !saved) {
    return saved.failure();
  }
  return true;
}

bool is_plain_name(std::string_view name) {
  return vorn::files::is_plain_component(name);
}

Result<fs::path> join_name(const fs::path& folder, std::string_view name) {
  if (!is_plain_name(name)) {
    return Failure{text::quoted(name) + " cannot name a file or folder: it must be one plain name",
                   1};
  }
  return folder / fs::path(name);
}

fs::path models_dir(const fs::path& home, const HomeState& state) {
  if (auto v = text::env_not_blank("VORN_MODELS_DIR")) return expand_tilde(*v);
  if (auto stored = json::string_member(state, "models_dir"); stored && !stored->empty()) {
    return expand_tilde(*stored);
  }
  if (container_env("RUNPOD_POD_ID")) {
    struct stat st {};
    if (::stat("/workspace", &st) == 0 && S_ISDIR(st.st_mode) &&
        ::access("/workspace", W_OK | X_OK) == 0) {
      return "/workspace/vorn-models";
    }
  }
  return home / "models";
}

Result<fs::path> model_dir(const fs::path& home, const HomeState& state, std::string_view id) {
  const std::string key(id);
  const auto* models = json::member(state, "models");
  if (models && models->contains(key)) {
    const auto& record = (*models)[key];
    if (auto root = json::string_member(record, "root"); root && !root->empty()) {
      return join_name(*root, id);
    }
    return join_name(home / "models", id);
  }
  return join_name(models_dir(home, state), id);
}

std::optional<std::pair<fs::path, uint64_t>> roomy_models_dir(uint64_t bytes) {
  for (const auto& place : hardware::roomy_places(bytes)) {
    if (place.free >= bytes) return std::make_pair(place.folder / "vorn-models", place.free);
  }
  return std::nullopt;
}

Result<std::string> api_key(const fs::path& home) {
  const auto path = home / "api-key";
  auto existing = [&]() -> std::optional<std::string> {
    auto text = read_file(path);
    // A key must be valid UTF-8 text; anything else is replaced by a new key.
    if (!text || !text::valid_utf8(*text)) return std::nullopt;
    auto key = text::trim(*text);
    if (key.empty()) return std::nullopt;
    return key;
  };
  if (auto key = existing()) return *key;
  // Two processes making a key at once must not hand out two different keys.
  auto lock = HomeLock::take(home);
  if (!lock) return lock.failure();
  if (auto key = existing()) return *key;
  auto bytes = crypto::random_bytes(24);
  if (!bytes) return bytes.failure();
  const std::string key = "vorn-" + crypto::base64url(*bytes);
  if (auto written = write_atomic(path, key, 0600); !written) return written.failure();
  return key;
}

std::optional<HomeState> model_entry(const HomeState& state, const std::string& id) {
  const auto* models = json::member(state, "models");
  if (!models) return std::nullopt;
  const auto* record = json::member(*models, id);
  if (!record) return std::nullopt;
  return *record;
}

std::vector<std::pair<std::string, HomeState>> installed_models(const HomeState& state) {
  std::vector<std::pair<std::string, HomeState>> out;
  const auto* models = json::member(state, "models");
  if (!models || !models->is_object()) return out;
  for (auto it = models->begin(); it != models->end(); ++it) {
    const auto* formats = json::member(*it, "formats");
    if (formats && formats->is_object() && !formats->empty()) out.emplace_back(it.key(), *it);
  }
  return out;
}

PartsInUse parts_in_use(const HomeState& state) {
  PartsInUse out;
  const auto* models = json::member(state, "models");
  if (!models || !models->is_object()) return out;
  for (auto it = models->begin(); it != models->end(); ++it) {
    const std::string backend = json::string_member(*it, "backend").value_or("");
    if (const auto* parts = json::member(*it, "parts"); parts && parts->is_array()) {
      for (const auto& p : *parts) {
        if (p.is_string()) out.parts.emplace(it.key(), backend, p.get<std::string>());
      }
    }
    if (const auto* formats = json::member(*it, "formats"); formats && formats->is_object()) {
      for (auto f = formats->begin(); f != formats->end(); ++f)
        out.formats.emplace(it.key(), f.key());
    }
  }
  return out;
}

}  // namespace vorn::ai::home
