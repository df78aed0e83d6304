#include "manager/service/engines.hpp"

#include "manager/json_read.hpp"
#include "manager/service/status.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>
#include <utility>

namespace vorn::ai::service {
namespace {

std::string path_text(const fs::path& p) {
  return text::lossy_utf8(p.native());
}

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 || ::stat(p.c_str(), &st) == 0;
}

Failure incomplete(const std::string& name) {
  return Failure{"the engine " + name + " is incomplete: run `vorn-ai install` again", 1};
}

// The names of a folder's entries; empty when it cannot be listed.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// The fields after the command name in /proc/PID/stat (field 3 first), or nothing.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto text = home::read_home_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t j = i;
    while (j < text->size() && (*text)[j] != ' ' && (*text)[j] != '\n') ++j;
    if (j > i) fields.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) words.push_back(text::lossy_utf8(std::string_view(bytes).substr(start, end - start)));
    start = end + 1;
  }
  return words;
}

uint64_t tree_size(const fs::path& path, std::set<std::pair<dev_t, ino_t>>& visited) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (!visited.emplace(st.st_dev, st.st_ino).second) return 0;
  if (!S_ISDIR(st.st_mode)) return 0;
  uint64_t sum = 0;
  for (const auto& name : entry_names(path)) {
    const auto child = path / name;
    struct stat cs {};
    if (::stat(child.c_str(), &cs) != 0) continue;
    if (S_ISREG(cs.st_mode)) {
      sum += static_cast<uint64_t>(cs.st_size);
    } else if (S_ISDIR(cs.st_mode)) {
      sum += tree_size(child, visited);
    }
  }
  return sum;
}

std::optional<uint64_t> unsigned_member(const json::Ordered& record, const char* member) {
  const auto* v = json::member(record, member);
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const auto s = v->get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

// The process `pid` is the one that started at `start` and has not ended.
bool same_live_process(pid_t pid, uint64_t start) {
  const auto now = process_start_time(pid);
  return now && *now == start;
}

}  // namespace

Result<EngineFiles> engine_executable(const fs::path& home, const std::string& name) {
  auto folder = home::join_name(home / "engines", name);
  if (!folder) return incomplete(name);
  auto text = home::read_home_file(*folder / "engine.json");
  if (!text) return incomplete(name);
  auto parsed = json::parse_ordered(*text);
  if (!parsed) return incomplete(name);
  fs::path marker = *folder;
  marker += ".ready";
  if (!path_exists(marker)) return incomplete(name);
  const auto exe_name = json::string_member(*parsed, "executable").value_or("vorn-engine");
  const fs::path exe = *folder / exe_name;
  if (!path_exists(exe)) {
    return Failure{"the engine " + name + " has no " + path_text(exe) +
                       ": run `vorn-ai install` again",
                   1};
  }
  return EngineFiles{*folder, exe, std::move(*parsed)};
}

std::optional<fs::path> compat_folder(const fs::path& home) {
  const auto compat = home / "compat";
  std::optional<std::string> best;
  for (const auto& name : entry_names(compat)) {
    if (!path_exists(compat / name / "ok.json")) continue;
    // Version order, so that 12.10 is newer than 12.9; equal versions ("12.9", "12.09")
    // fall back to byte order so the choice never depends on the listing.
    if (!best || hardware::version_less(*best, name) ||
        (!hardware::version_less(name, *best) && *best < name)) {
      best = name;
    }
  }
  if (!best) return std::nullopt;
  return compat / *best;
}

std::string engine_library_path(const fs::path& home, const fs::path& engine_folder,
                                const json::Ordered& descriptor) {
  std::vector<std::string> folders;
  if (auto c = compat_folder(home)) folders.push_back(path_text(*c));
  if (auto dirs = json_strings(json::member(descriptor, "ld_library_path"))) {
    for (const auto& d : *dirs) folders.push_back(path_text(engine_folder / d));
  }
  const auto joined = text::join(folders, ":");
  const auto inherited = text::env("LD_LIBRARY_PATH");
  if (inherited && !inherited->empty()) {
    return folders.empty() ? *inherited : joined + ":" + *inherited;
  }
  return joined;
}

std::optional<std::vector<std::string>> json_strings(const json::Ordered* value) {
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *value) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      out.push_back(e.dump(-1, ' ', false, json::Ordered::error_handler_t::replace));
    }
  }
  return out;
}

uint64_t folder_size(const fs::path& folder) {
  uint64_t sum = 0;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const auto child = folder / name;
    unsigned char type = e->d_type;
    struct stat st {};
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::lstat(child.c_str(), &st) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        sum += static_cast<uint64_t>(st.st_size);
      } else if (S_ISDIR(st.st_mode)) {
        sum += folder_size(child);
      }
    } else if (type == DT_DIR) {
      sum += folder_size(child);
    }
  }
  ::closedir(d);
  return sum;
}

uint64_t model_size(const fs::path& home, const home::HomeState& state, const std::string& model,
                    const std::string& format) {
  const auto* models = json::member(state, "models");
  const auto* record = models ? json::member(*models, model) : nullptr;
  const auto* formats = record ? json::member(*record, "formats") : nullptr;
  const auto* format_record = formats ? json::member(*formats, format) : nullptr;
  if (!format_record) return 0;
  auto dir = home::model_dir(home, state, model);
  if (!dir) return 0;
  fs::path folder = *dir;
  if (auto backend = json::string_member(*record, "backend")) folder /= *backend;
  uint64_t sum = 0;
  if (auto parts = json_strings(json::member(*format_record, "parts"))) {
    for (const auto& part : *parts) {
      std::set<std::pair<dev_t, ino_t>> visited;
      sum += tree_size(folder / part, visited);
    }
  }
  return sum;
}

hardware::Machine quick_machine() {
  hardware::Machine m;
  m.os = hardware::build_os();
  hardware::query_gpus(m);
  return m;
}

std::vector<std::string> process_argv(pid_t pid) {
  if (pid < 2 || !process_exists(pid)) return {};
  auto bytes = home::read_home_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (bytes) return split_nul(*bytes);
  if (path_exists("/proc/self")) return {};
  const auto out = system_tools::run_with_timeout(
      "ps", {"-p", std::to_string(pid), "-o", "command="}, 5);
  std::vector<std::string> words;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && std::isspace(static_cast<unsigned char>(out[i]))) ++i;
    size_t j = i;
    while (j < out.size() && !std::isspace(static_cast<unsigned char>(out[j]))) ++j;
    if (j > i) words.push_back(out.substr(i, j - i));
    i = j;
  }
  return words;
}

std::optional<uint64_t> process_start_time(pid_t pid) {
  if (pid < 1) return std::nullopt;
  auto fields = stat_fields(pid);
  // Field 3 (the state) is the first after the name; field 22 (the start time) the 20th.
  if (!fields || fields->size() < 20) return std::nullopt;
  const auto& state = (*fields)[0];
  if (state == "Z" || state == "X" || state == "x") return std::nullopt;
  return text::parse_unsigned((*fields)[19]);
}

bool is_engine_server(pid_t pid) {
  const auto words = process_argv(pid);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    const auto& w = words[i];
    if (w.size() >= 11 && w.compare(w.size() - 11, 11, "vorn-engine") == 0 &&
        words[i + 1] == "serve") {
      return true;
    }
  }
  return false;
}

bool is_own_serve(const std::vector<std::string>& words) {
  const bool serve = std::find(words.begin(), words.end(), "serve") != words.end();
  bool vorn = false;
  for (size_t i = 0; i < words.size() && i < 3; ++i) {
    vorn = vorn || words[i].find("vorn") != std::string::npos;
  }
  return serve && vorn;
}

std::optional<pid_t> record_pid(const json::Ordered& record, const char* member) {
  const auto v = unsigned_member(record, member);
  if (!v || *v == 0 || *v > static_cast<uint64_t>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(*v);
}

bool record_engine_runs(const json::Ordered& record) {
  const auto pid = record_pid(record, "pid");
  if (!pid) return false;
  if (const auto start = unsigned_member(record, "pid_start")) return same_live_process(*pid, *start);
  return is_engine_server(*pid);
}

bool record_supervisor_runs(const json::Ordered& record) {
  const auto pgid = record_pid(record, "pgid");
  const auto pid = record_pid(record, "pid");
  if (!pgid || *pgid < 2 || (pid && *pid == *pgid)) return false;
  // The group's leader must be this program's serve (a shell leading a foreground job is not),
  // and, when the record has its start time, the very process that was recorded.
  if (const auto start = unsigned_member(record, "pgid_start"); start && !same_live_process(*pgid, *start)) {
    return false;
  }
  return is_own_serve(process_argv(*pgid));
}

bool is_container_main(const json::Ordered& record) {
  const auto* sup = json::member(record, "supervisor");
  if (!sup || !sup->is_number_integer()) return false;
  if (sup->is_number_unsigned() && sup->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return false;
  }
  if (record.contains("unit")) return false;
  const auto id = sup->get<int64_t>();
  auto bytes = home::read_home_file("/proc/" + std::to_string(id) + "/cmdline");
  const auto words = bytes ? split_nul(*bytes) : std::vector<std::string>{};
  if (id == 1) return is_own_serve(words);
  if (id < 1 || id > INT32_MAX) return false;
  auto fields = stat_fields(static_cast<pid_t>(id));
  if (!fields || fields->size() < 2) return false;
  if (text::parse_unsigned((*fields)[1]) != std::optional<uint64_t>(1)) return false;
  // The parent field must read as the whole number 1 exactly.
  if ((*fields)[1] != "1") return false;
  return hardware::in_container() && is_own_serve(words);
}

Failure container_main_failure() {
  return Failure{
      "the model is this container's main process (its command, `vorn-ai serve`): stopping it "
      "ends the container. Docker starts, stops and restarts it: `docker restart CONTAINER`, "
      "`docker stop CONTAINER` (Portainer: the container's Restart and Stop). Another model or "
      "format: create the container again with VORN_MODEL and VORN_FORMAT",
      1};
}

Status refuse_if_container_main(const fs::path& home) {
  const auto record = service::status(home);
  if (record && is_container_main(*record)) return container_main_failure();
  return done();
}

}  // namespace vorn::ai::service
