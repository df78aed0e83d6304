#include "manager/install.hpp"

#include "manager/account.hpp"
#include "manager/console.hpp"
#include "manager/download_chunks.hpp"
#include "manager/download_list.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/text.hpp"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

namespace vorn::ai::install {

Result<fs::path> catalog_folder(const fs::path& parent, std::string_view name) {
  auto joined = home::join_name(parent, name);
  if (!joined) {
    return Failure{"the catalog names a folder " + text::quoted(name) + " that is not a plain name: refused"};
  }
  return *joined;
}

Result<fs::path> engine_folder(const fs::path& home, std::string_view file) {
  return catalog_folder(home / "engines", catalog::bundle_stem(file));
}

// ---- progress line ----

ProgressLine::ProgressLine()
    : interval(std::getenv("VORN_AI_PROGRESS") != nullptr ? std::chrono::milliseconds(500)
                                                          : std::chrono::milliseconds(30'000)),
      last_print(download::Clock::now()),
      terminal(::isatty(STDOUT_FILENO) == 1) {}

namespace {

std::string time_left(double seconds) {
  auto s = static_cast<uint64_t>(std::max(seconds, 0.0));
  char buf[64];
  if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lluh %02llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  }
  return buf;
}

unsigned terminal_columns() {
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

// Characters, not bytes: the bar's blocks are three bytes each.
size_t width_of(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::string progress_text(ProgressLine& line, unsigned columns) {
  const uint64_t done = line.progress.done.load();
  const uint64_t total = line.progress.total.load();
  const double fraction =
      total == 0 ? 0.0 : std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  const double rate = line.progress.rate();
  const std::string left =
      rate > 0 ? time_left(static_cast<double>(total > done ? total - done : 0) / rate) : "--";
  char head[64];
  std::snprintf(head, sizeof head, "%5.1f%%  ", fraction * 100.0);
  char speed[64];
  std::snprintf(speed, sizeof speed, "  %6.1f MB/s  ", rate / 1e6);
  const std::string body = std::string(head) + cli::size_text(done) + " / " + cli::size_text(total) +
                           speed + left + " left";
  if (columns == 0) columns = UINT32_MAX;
  const uint64_t room = columns > 3 ? columns - 3 : 0;
  const uint64_t used = width_of(body) + 1;
  const uint64_t spare = room > used ? room - used : 0;
  if (spare <= 4) return body;
  const uint64_t width = std::min<uint64_t>(spare, 30);
  const auto filled = static_cast<uint64_t>(std::floor(fraction * static_cast<double>(width)));
  std::string bar;
  for (uint64_t i = 0; i < width; ++i) bar += i < filled ? "\u2588" : "\u2591";
  return bar + " " + body;
}

void progress_update(ProgressLine& line) {
  if (line.terminal) {
    cli::redraw_line("  " + progress_text(line, terminal_columns()), false);
    return;
  }
  auto now = download::Clock::now();
  if (now - line.last_print < line.interval) return;
  cli::print_flush("  " + progress_text(line, 0) + "\n");
  line.last_print = now;
}

void progress_finish(ProgressLine& line) {
  if (line.terminal) {
    cli::redraw_line("  " + progress_text(line, terminal_columns()), true);
  } else {
    cli::print_flush("  " + progress_text(line, 0) + "\n");
  }
}

// ---- markers and records ----

fs::path ready_marker(const fs::path& folder) {
  fs::path marker = folder.parent_path() / folder.filename();
  marker += ".ready";
  return marker;
}

bool is_ready(const fs::path& folder, std::string_view expected) {
  auto text = home::read_home_file(ready_marker(folder));
  return text && text::trim(*text) == expected;
}

Status record_engine(const fs::path& home, const std::string& name, const catalog::Engine& engine) {
  json::Ordered record = json::Ordered::object();
  record["backend"] = engine.backend;
  record["worker"] = engine.worker.value_or("");
  record["env"] = engine.env;
  json::Ordered match = json::Ordered::object();
  match["os"] = engine.match.os ? json::Ordered(*engine.match.os) : json::Ordered(nullptr);
  match["arch"] = engine.match.arch;
  match["cc"] = engine.match.cc ? json::Ordered(*engine.match.cc) : json::Ordered(nullptr);
  record["match"] = std::move(match);
  record["catalog_name"] = name;
  const std::string bundle = catalog::bundle_stem(engine.file);
  auto saved = home::update_state(home, [&](home::HomeState& state) {
    auto& engines = state["engines"];
    if (!engines.is_object()) engines = json::Ordered::object();
    if (engines.contains(bundle) && engines[bundle] == record) return false;
    engines[bundle] = record;
    return true;
  });
  if (!saved) return saved.failure();
  return done();
}

// ---- disk ----

Status check_disk(const fs::path& path, uint64_t needed, uint64_t total) {
  const uint64_t free = hardware::free_space(path.string());
  if (needed + kDiskMargin <= free) return done();
  std::string hint;
  if (auto place = home::roomy_models_dir(total + kDiskMargin)) {
    fs::path parent = place->first.has_parent_path() && place->first.parent_path() != place->first
                          ? place->first.parent_path()
                          : place->first;
    hint = "; " + parent.string() + " has " + cli::size_text(place->second) +
           " free: --models-dir " + place->first.string();
  }
  return Failure{"not enough disk for the model under " + path.string() + ": " +
                 cli::size_text(needed + kDiskMargin) + " needed, " + cli::size_text(free) +
                 " free" + hint};
}

namespace {

void walk(const fs::path& folder, std::set<std::pair<dev_t, ino_t>>& seen, uint64_t& total) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const auto& entry : it) {
    if (entry.path().filename() == ".chunks") continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (seen.insert({st.st_dev, st.st_ino}).second) walk(entry.path(), seen, total);
    } else if (S_ISREG(st.st_mode)) {
      total += std::min<uint64_t>(static_cast<uint64_t>(st.st_size),
                                  static_cast<uint64_t>(st.st_blocks) * 512);
    }
  }
}

}  // namespace

uint64_t bytes_on_disk(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
  std::set<std::pair<dev_t, ino_t>> seen{{st.st_dev, st.st_ino}};
  uint64_t total = 0;
  walk(folder, seen, total);
  std::error_code ec;
  fs::directory_iterator markers(folder / ".chunks", ec);
  if (!ec) {
    uint64_t count = 0;
    for (auto it = markers; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      ++count;
    }
    total = std::min(total, count * kMarkerCap);
  }
  return total;
}

std::map<std::tuple<std::string, std::string, std::string>, uint64_t> bytes_to_download(
    const fs::path& home, const json::Ordered& state, const std::vector<catalog::CatalogModel>& models,
    const fs::path& models_folder) {
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> out;
  const auto in_use = home::parts_in_use(state);
  for (const auto& model : models) {
    // A name that is not one plain folder name has no folder to count.
    if (!home::is_plain_name(model.id)) continue;
    const fs::path folder = home::model_entry(state, model.id) ? *home::model_dir(home, state, model.id)
                                                               : models_folder / model.id;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    for (const auto& backend : model.backends) {
      if (!home::is_plain_name(backend.name)) continue;
      for (const auto& [part, record] : backend.parts) {
        if (!home::is_plain_name(part) || in_use.parts.count({model.id, backend.name, part}) > 0) continue;
        const uint64_t present = std::min(bytes_on_disk(folder / backend.name / part), record.bytes);
        if (present > 0) out[{model.id, backend.name, part}] = present;
      }
    }
  }
  return out;
}

// ---- model files ----

namespace {

json::Ordered new_model_record(const FormatPlan& plan, const std::string& engine_file,
                               const fs::path& models_folder) {
  json::Ordered r = json::Ordered::object();
  r["name"] = plan.model->name;
  r["served_name"] = plan.model->served_name;
  r["backend"] = plan.backend->name;
  r["engine"] = catalog::bundle_stem(engine_file);
  r["parts"] = json::Ordered::array();
  r["formats"] = json::Ordered::object();
  r["root"] = models_folder.string();
  return r;
}

json::Ordered format_record(const catalog::Format& format) {
  static const std::set<std::string> kKeys = {"env", "gpus", "parts", "worker", "gpu_gb", "settings",
                                              "server_args"};
  json::Ordered r = json::Ordered::object();
  const auto raw = format.raw_object();
  for (auto it = raw.begin(); it != raw.end(); ++it) {
    if (kKeys.count(it.key()) > 0) r[it.key()] = it.value();
  }
  return r;
}

// The model's record, made when missing; false when it is there but not an object.
json::Ordered* model_record(home::HomeState& state, const FormatPlan& plan,
                            const std::string& engine_file, const fs::path& models_folder) {
  auto& models = state["models"];
  if (!models.is_object()) models = json::Ordered::object();
  if (!models.contains(plan.model->id)) {
    models[plan.model->id] = new_model_record(plan, engine_file, models_folder);
  }
  auto& record = models[plan.model->id];
  return record.is_object() ? &record : nullptr;
}

struct PartPlan {
  std::string name;
  std::string url;
  fs::path folder;
  std::vector<download::DownloadEntry> entries;
};

uint64_t present_bytes(const fs::path& folder, const fs::path& models_root,
                       const std::vector<download::DownloadEntry>& entries, uint64_t cap) {
  uint64_t present = 0;
  std::error_code ec;
  if (fs::is_directory(folder / ".chunks", ec)) {
    for (const auto& e : entries) {
      if (fs::exists(folder / ".chunks" / download::chunk_marker(e), ec)) present += e.length;
    }
  } else if (auto part = download::PartFolder::open(folder, models_root, false)) {
    for (const auto& e : entries) {
      const auto st = part->status(e.path);
      if (st && S_ISREG(st->st_mode) && static_cast<uint64_t>(st->st_size) == e.size) present += e.length;
    }
  }
  return std::min(present, cap);
}

}  // namespace

Status install_format(const fs::path& home, const Source& source, const FormatPlan& plan,
                      const std::string& engine_file, uint64_t connections,
                      const fs::path& models_folder) {
  const std::string& id = plan.model->id;
  const std::string& backend = plan.backend->name;
  home::HomeState state = home::load_state(home);
  const auto in_use = home::parts_in_use(state);

  // Every name becomes a folder: all are checked before anything is fetched or written.
  auto checked_model = catalog_folder(models_folder, id);
  if (!checked_model) return checked_model.failure();
  auto model_folder = home::model_dir(home, state, id);
  if (!model_folder) return model_folder.failure();
  // Nothing below the models folder is reached through a link.
  const fs::path models_root = model_folder->parent_path();
  auto backend_folder = catalog_folder(*model_folder, backend);
  if (!backend_folder) return backend_folder.failure();
  std::vector<std::string> to_fetch;
  for (const auto& part : plan.format->parts) {
    if (auto folder = catalog_folder(*backend_folder, part); !folder) return folder.failure();
    if (in_use.parts.count({id, backend, part}) == 0) to_fetch.push_back(part);
  }

  std::vector<PartPlan> plans;
  uint64_t needed = 0;
  uint64_t already = 0;
  for (const auto& name : to_fetch) {
    auto found = std::find_if(plan.backend->parts.begin(), plan.backend->parts.end(),
                              [&](const auto& p) { return p.first == name; });
    if (found == plan.backend->parts.end()) return Failure{id + ": no part " + name + " in the catalog"};
    const catalog::Part& part = found->second;
    if (!part.download_sha256) {
      return Failure{"the catalog names no checksum for " + id + " " + name + ": refused"};
    }
    auto url = account::download_url(home, source.public_base, source.gated,
                                      "models/" + id + "/" + backend + "/" + name);
    if (!url) return url.failure();
    auto entries = download::load_list(*url, *part.download_sha256);
    if (!entries) return entries.failure();
    PartPlan p{name, *url, *backend_folder / name, std::move(*entries)};
    const uint64_t present = present_bytes(p.folder, models_root, p.entries, part.bytes);
    needed += part.bytes - present;
    already += present;
    plans.push_back(std::move(p));
  }
  if (auto room = check_disk(*model_folder, needed, needed + already); !room) return room;

  if (!home::model_entry(state, id)) {
    auto saved = home::update_state(home, [&](home::HomeState& s) {
      auto& models = s["models"];
      if (models.is_object() && models.contains(id)) return false;
      return model_record(s, plan, engine_file, models_folder) != nullptr;
    });
    if (!saved) return saved.failure();
  }

  if (!plans.empty()) {
    const std::string label = plan.model->name + " \u00b7 " + plan.format_name;
    const std::string folder = model_folder->string();
    if (already == 0) {
      cli::print_flush("\u2022 Downloading " + label + " (" + cli::size_text(needed) + ") to " + folder + "\n");
    } else if (needed == 0) {
      cli::print_flush("\u2022 " + label + " is in " + folder + " already (" + cli::size_text(already) +
                       "): checking its files\n");
    } else {
      cli::print_flush("\u2022 Downloading " + label + " (" + cli::size_text(needed) + ") to " + folder +
                       "; the " + cli::size_text(already) +
                       " already there are checked, not downloaded again\n");
    }
    ProgressLine line;
    cli::ModeScope mode(cli::ConsoleMode::Download);
    for (const auto& p : plans) {
      auto fetched = download::fetch_chunks(p.url, p.folder, p.entries, line.progress, connections,
                                            [&line] { progress_update(line); }, download::real_seams(),
                                            models_root);
      if (!fetched) return fetched;
      auto saved = home::update_state(home, [&](home::HomeState& s) {
        json::Ordered* record = model_record(s, plan, engine_file, models_folder);
        if (record == nullptr) return false;
        auto& parts = (*record)["parts"];
        if (!parts.is_array()) parts = json::Ordered::array();
        std::vector<std::string> names;
        for (const auto& n : parts) {
          if (n.is_string()) names.push_back(n.get<std::string>());
        }
        if (std::find(names.begin(), names.end(), p.name) != names.end()) return false;
        names.push_back(p.name);
        std::sort(names.begin(), names.end());
        parts = names;
        return true;
      });
      if (!saved) return saved.failure();
    }
    progress_finish(line);
  }

  auto saved = home::update_state(home, [&](home::HomeState& s) {
    json::Ordered* record = model_record(s, plan, engine_file, models_folder);
    if (record == nullptr) return false;
    (*record)["engine"] = catalog::bundle_stem(engine_file);
    (*record)["served_name"] = plan.model->served_name;
    auto& formats = (*record)["formats"];
    if (!formats.is_object()) formats = json::Ordered::object();
    formats[plan.format_name] = format_record(*plan.format);
    return true;
  });
  if (!saved) return saved.failure();
  return done();
}

}  // namespace vorn::ai::install
