#include "manager/service/plan.hpp"

#include "common/jsonl/decoder.hpp"
#include "manager/cluster/split.hpp"
#include "manager/console.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/layout.hpp"
#include "manager/service/engines.hpp"
#include "manager/settings.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"

#include <algorithm>
#include <utility>

extern char** environ;

namespace vorn::ai::service {
namespace {

using json::Ordered;
using Env = std::map<std::string, std::string>;

constexpr const char* kVisible = "CUDA_VISIBLE_DEVICES";

std::string env_value(const Ordered& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Inserts every member of an object, each value through `fill` when given.
void insert_object(Env& env, const Ordered* object, const std::string* dir) {
  if (!object || !object->is_object()) return;
  for (auto it = object->begin(); it != object->end(); ++it) {
    auto value = env_value(*it);
    env[it.key()] = dir ? fill_dir(value, *dir) : value;
  }
}

// This process's variables that the engine may inherit: not INFERENCE_*, not VORN_UNIT, and
// only those whose name and value are UTF-8 text.
Env inherited_env() {
  Env env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(entry.substr(0, eq));
    if (name.rfind("INFERENCE_", 0) == 0 || name == "VORN_UNIT") continue;
    const auto value = entry.substr(eq + 1);
    if (!text::valid_utf8(name) || !text::valid_utf8(value)) continue;
    env.emplace(name, std::string(value));
  }
  return env;
}

std::optional<uint64_t> whole_number(const Ordered* v) {
  if (!v || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  const auto s = v->get<int64_t>();
  if (s < 0) return std::nullopt;
  return static_cast<uint64_t>(s);
}

double number_or_zero(const Ordered* v) {
  return v && v->is_number() ? v->get<double>() : 0.0;
}

std::optional<std::string> nonempty_string(const Ordered* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

std::vector<std::string> visible_entries(const std::string& visible) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= visible.size()) {
    auto end = visible.find(',', start);
    if (end == std::string::npos) end = visible.size();
    auto entry = text::trim(visible.substr(start, end - start));
    if (!entry.empty()) out.push_back(entry);
    start = end + 1;
  }
  return out;
}

void print_note(const std::string& note) {
  cli::print_flush("  ! " + note + "\n");
}

// The planning state shared by the steps below.
struct Planner {
  Planner(const std::filesystem::path& h, const PlanRequest& r)
      : home(h), request(r), state(home::load_state(h)) {}
  const std::filesystem::path& home;
  const PlanRequest& request;
  home::HomeState state;
  Ordered model_record;
  Ordered format_record;
  std::string engine;
  std::string backend;
  EngineFiles files;
  Env env;
  std::string model_folder;
  std::optional<std::string> visible;
  std::optional<hardware::Machine> machine;
  Ordered settings_values;
  bool has_settings = false;
  std::optional<uint32_t> settings_gpus;
  std::optional<std::string> layout;
  std::string worker;
  uint16_t port = 8000;
  std::optional<cluster::Split> split;  // the model runs split with a node

  // A plan for this server alone: not a node's part and not split with a node.
  bool local() const { return request.role != PlanRole::Follower && !split; }

  const hardware::Machine& the_machine() {
    if (!machine) machine = quick_machine();
    return *machine;
  }
  const Ordered* format_member(const char* name) const { return json::member(format_record, name); }
  bool multi_gpu() const {
    const auto g = whole_number(format_member("gpus"));
    return g && *g > 1;
  }
};

Status find_records(Planner& p) {
  const auto& r = p.request;
  const auto not_installed = Failure{
      r.model + " " + r.format + " is not installed: `vorn-ai install --model " + r.model + "`", 1};
  const auto* models = json::member(p.state, "models");
  const auto* record = models ? json::member(*models, r.model) : nullptr;
  if (!record || !record->is_object()) return not_installed;
  const auto* formats = json::member(*record, "formats");
  if (!formats || !formats->is_object()) return not_installed;
  const auto* format = json::member(*formats, r.format);
  if (!format) return not_installed;
  p.model_record = *record;
  p.format_record = format->is_object() ? *format : Ordered::object();
  p.engine = json::string_member(*record, "engine").value_or("");
  p.backend = json::string_member(*record, "backend").value_or("");
  return done();
}

Status apply_settings(Planner& p) {
  const auto specs = settings::parse_specs(p.format_member("settings"));
  if (specs.empty()) return done();
  p.has_settings = true;
  std::optional<uint32_t> usable;
  const bool gpu_spec = std::any_of(specs.begin(), specs.end(), [](const auto& s) {
    return s.kind == settings::SettingKind::Gpus;
  });
  if (p.backend != "metal" && gpu_spec) {
    usable = settings::gpu_count(p.the_machine().gpus, p.visible,
                                 number_or_zero(p.format_member("gpu_gb")));
  }
  const auto min_gpus = whole_number(p.format_member("gpus"));
  auto resolved = settings::resolve(specs, {}, settings::saved_values(p.state, p.request.model),
                                    static_cast<uint32_t>(std::min<uint64_t>(
                                        min_gpus.value_or(1), UINT32_MAX)),
                                    usable);
  if (!resolved) return resolved.failure();
  for (const auto& note : resolved->notes) print_note(note);
  p.settings_values = resolved->values;
  p.settings_gpus = resolved->gpus;
  Env contributions;
  std::vector<std::pair<std::string, std::string>> ordered;
  for (const auto& spec : specs) {
    const auto* v = json::member(resolved->values, spec.id);
    const auto t = v ? settings::value_text(*v) : std::nullopt;
    if (!t) continue;
    if (spec.kind == settings::SettingKind::Number) {
      ordered.emplace_back(spec.env, *t);
      continue;
    }
    for (const auto& choice : spec.choices) {
      if (choice.value != *t) continue;
      for (const auto& [name, value] : choice.env) {
        ordered.emplace_back(name, fill_dir(value, p.model_folder));
      }
    }
  }
  for (auto& [name, value] : ordered) p.env[name] = std::move(value);
  return done();
}

// A split model or a node's part: one GPU, the one with the most free memory unless the
// visible list is inherited.
void plan_one_gpu(Planner& p) {
  if (!p.visible && p.backend != "metal") {
    const auto list = gpus_by_free_memory(1);
    if (!list.empty()) p.env[kVisible] = list.front();
  }
  p.env["INFERENCE_TP"] = "1";
  p.env["INFERENCE_DP"] = "1";
  p.env.emplace("INFERENCE_SLOTS", "auto");
  p.env.erase("INFERENCE_GPUS");
  p.env.erase("INFERENCE_ROUTER_SOCKET");
}

Status plan_gpus(Planner& p) {
  const auto& r = p.request;
  // 12. A split with a node (never for a node's own part).
  if (r.role != PlanRole::Follower) {
    auto choice = cluster::split_plan(p.home, p.multi_gpu(), r.format);
    for (const auto& note : choice.notes) print_note(note);
    p.split = std::move(choice.split);
  }
  // 13, 14. A layout only for a plan of this server alone.
  if (!p.local()) {
    if (r.layout && p.split) print_note("--parallel " + *r.layout + " is not used: the model is split with " + p.split->mode);
    plan_one_gpu(p);
    return done();
  }
  if (r.layout) {
    p.layout = r.layout;
  } else if (auto saved = json::string_member(p.model_record, "parallel"); saved && !p.multi_gpu()) {
    p.layout = saved;
  }
  const bool tp_dp_model = r.model == "qwen3.8-27b" && (p.backend == "a2" || p.backend == "cuda") &&
                           (p.worker.empty() ? std::string("vorn_llm.chat_worker") : p.worker) ==
                               "vorn_llm.chat_worker";
  if (!tp_dp_model && !p.layout) return done();

  const auto& machine = p.the_machine();
  std::vector<uint32_t> ccs;
  const auto* engines = json::member(p.state, "engines");
  const auto* er = engines ? json::member(*engines, p.engine) : nullptr;
  const auto* match = er ? json::member(*er, "match") : nullptr;
  if (const auto* cc = match ? json::member(*match, "cc") : nullptr; cc && cc->is_array()) {
    for (const auto& c : *cc) {
      if (auto n = whole_number(&c); n && *n <= UINT32_MAX) ccs.push_back(static_cast<uint32_t>(*n));
    }
  }
  const double gpu_gb = number_or_zero(p.format_member("gpu_gb"));
  if (!p.layout) p.layout = layout::default_layout(machine, ccs, p.visible, gpu_gb);
  const auto worker = p.worker.empty() ? std::string("vorn_llm.chat_worker") : p.worker;
  if (auto checked = layout::check(r.model, p.backend, worker, *p.layout); !checked) {
    return checked.failure();
  }
  if (p.multi_gpu() && *p.layout != "tp2") {
    return Failure{"the " + r.format + " format needs two GPUs in tp2, not " + *p.layout +
                       " (--parallel tp2)",
                   2};
  }
  auto picked = layout::pick_gpus(machine, *p.layout, ccs, p.visible, gpu_gb);
  if (!picked) return picked.failure();
  p.env[kVisible] = *picked;
  p.env["INFERENCE_TP"] = *p.layout == "tp2" ? "2" : "1";
  p.env["INFERENCE_DP"] = *p.layout == "dp2" ? "2" : "1";
  p.env.emplace("INFERENCE_SLOTS", "auto");
  p.env.erase("INFERENCE_GPUS");
  p.env.erase("INFERENCE_ROUTER_SOCKET");
  return done();
}

void plan_visible_from_settings(Planner& p) {
  if (p.backend == "metal") return;
  bool count_used = false;
  if (p.settings_gpus && p.local() && !p.layout) {
    if (p.visible) {
      auto entries = visible_entries(*p.visible);
      if (entries.size() > *p.settings_gpus) entries.resize(*p.settings_gpus);
      p.env[kVisible] = text::join(entries, ",");
    } else {
      count_used = true;
    }
  }
  if (p.env.count(kVisible) != 0) return;
  uint32_t count = 1;
  if (count_used) {
    count = *p.settings_gpus;
  } else if (auto g = whole_number(p.format_member("gpus")); g && *g >= 2) {
    count = static_cast<uint32_t>(std::min<uint64_t>(*g, UINT32_MAX));
  }
  const auto list = gpus_by_free_memory(count);
  if (!list.empty()) p.env[kVisible] = text::join(list, ",");
}

// The format record's server arguments, else engine.json's.
void add_server_args(const Planner& p, std::vector<std::string>& argv) {
  auto words = json_strings(p.format_member("server_args"));
  if (!words) words = json_strings(json::member(p.files.descriptor, "server_args"));
  if (words) argv.insert(argv.end(), words->begin(), words->end());
}

}  // namespace

std::string fill_dir(const std::string& value, const std::string& dir) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const auto at = value.find("{dir}", start);
    if (at == std::string::npos) break;
    out.append(value, start, at - start);
    out += dir;
    start = at + 5;
  }
  out.append(value, start, std::string::npos);
  return out;
}

std::vector<std::string> gpus_by_free_memory(uint32_t count, const std::string& csv) {
  struct Row {
    uint64_t index;
    double free;
  };
  std::vector<Row> rows;
  size_t start = 0;
  while (start < csv.size()) {
    auto end = csv.find('\n', start);
    if (end == std::string::npos) end = csv.size();
    const auto line = csv.substr(start, end - start);
    start = end + 1;
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const auto index = text::parse_unsigned(text::trim(line.substr(0, comma)));
    const auto rest = text::trim(line.substr(comma + 1));
    if (!index || rest.empty()) continue;
    try {
      size_t used = 0;
      const double free = std::stod(rest, &used);
      if (used != rest.size()) continue;
      rows.push_back({*index, free});
    } catch (const std::exception&) {
      continue;
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.free > b.free; });
  if (rows.size() > count) rows.resize(count);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.index < b.index; });
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(std::to_string(r.index));
  return out;
}

std::vector<std::string> gpus_by_free_memory(uint32_t count) {
  if (!hardware::find_in_path("nvidia-smi")) return {};
  const auto out = hardware::run_with_timeout(
      "nvidia-smi", {"--query-gpu=index,memory.free", "--format=csv,noheader,nounits"}, 30);
  return gpus_by_free_memory(count, out);
}

uint16_t port_of(const Ordered& record, uint16_t absent) {
  const auto n = whole_number(json::member(record, "port"));
  if (!n) return absent;
  return static_cast<uint16_t>(*n & 0xffff);
}

// Steps 4 to 8: the engine's environment, the model folder, the worker, model and format.
Status plan_environment(Planner& p, const std::filesystem::path& home, const PlanRequest& request) {
  // 4. The inherited environment; 5. the library path; 6. the engine's environment.
  p.env = inherited_env();
  if (auto lib = engine_library_path(home, p.files.folder, p.files.descriptor); !lib.empty()) {
    p.env["LD_LIBRARY_PATH"] = lib;
  }
  insert_object(p.env, json::member(p.files.descriptor, "env"), nullptr);
  const auto* engines = json::member(p.state, "engines");
  const auto* engine_record = engines ? json::member(*engines, p.engine) : nullptr;
  insert_object(p.env, engine_record ? json::member(*engine_record, "env") : nullptr, nullptr);
  // 7. The model folder.
  auto dir = home::model_dir(home, p.state, request.model);
  if (!dir) return dir.failure();
  std::filesystem::path folder = *dir;
  if (!p.backend.empty()) {
    auto joined = home::join_name(folder, p.backend);
    if (!joined) return joined.failure();
    folder = *joined;
  }
  p.model_folder = text::lossy_utf8(folder.native());
  // 8. Worker, model and format.
  if (auto w = nonempty_string(p.format_member("worker"))) {
    p.worker = *w;
  } else if (auto dw = nonempty_string(json::member(p.files.descriptor, "worker"))) {
    p.worker = *dw;
  }
  if (!p.worker.empty()) p.env["INFERENCE_MODULE"] = p.worker;
  p.env["INFERENCE_MODEL"] = p.model_folder;
  p.env["INFERENCE_FORMAT"] = request.format;
  insert_object(p.env, p.format_member("env"), &p.model_folder);
  return done();
}

// A node's part: the main server's shared settings over the node's own values, then the cluster
// entries; the engine follows the leader instead of serving.
Prepared follower_plan(Planner& p, const PlanRequest& request,
                       const std::optional<std::string>& format_arg) {
  Prepared plan;
  const auto& follower = request.follower;
  for (const auto& [name, value] : follower.settings) p.env[name] = value;
  p.env["INFERENCE_CLUSTER"] = follower.mode;
  p.env["VORN_CLUSTER_LEADER"] = follower.leader;
  p.env["VORN_CLUSTER_KEY_FILE"] = follower.key_file;
  plan.argv = {text::lossy_utf8(p.files.executable.native()), "follow"};
  if (format_arg) plan.argv.insert(plan.argv.end(), {"--format", *format_arg});
  add_server_args(p, plan.argv);
  plan.env = std::move(p.env);
  plan.cwd = text::lossy_utf8(p.files.folder.native());
  plan.service["model"] = request.model;
  plan.service["format"] = request.format;
  plan.service["cluster"] = follower.mode;
  plan.service["leader"] = follower.leader;
  return plan;
}

// Steps 19 to 21: the serving command line, its folder and the service record.
Prepared serve_plan(Planner& p, const PlanRequest& request,
                    const std::optional<std::string>& format_arg,
                    const std::optional<std::string>& listen) {
  Prepared plan;
  // 19. The command line.
  plan.argv.push_back(text::lossy_utf8(p.files.executable.native()));
  if (auto words = json_strings(json::member(p.files.descriptor, "argv"))) {
    plan.argv.insert(plan.argv.end(), words->begin(), words->end());
  } else {
    plan.argv.emplace_back("serve");
  }
  plan.argv.insert(plan.argv.end(), {"--host", request.is_public ? "0.0.0.0" : "127.0.0.1", "--port",
                                     std::to_string(p.port), "--served-model-name",
                                     json::string_member(p.model_record, "served_name").value_or(request.model)});
  if (format_arg) plan.argv.insert(plan.argv.end(), {"--format", *format_arg});
  add_server_args(p, plan.argv);
  if (p.layout == "dp2") plan.argv.insert(plan.argv.end(), {"--data-parallel", "2"});
  // 21. Folder and record.
  plan.env = std::move(p.env);
  plan.cwd = text::lossy_utf8(p.files.folder.native());
  plan.service["model"] = request.model;
  plan.service["format"] = request.format;
  plan.service["port"] = p.port;
  plan.service["public"] = request.is_public;
  if (p.layout) plan.service["parallel"] = *p.layout;
  if (p.has_settings) plan.service["settings"] = p.settings_values;
  if (p.split) {
    plan.service["cluster"] = p.split->mode;
    plan.service["nodes"] = Ordered::array({p.split->node.name});
  }
  if (listen) plan.service["listen"] = *listen;
  return plan;
}

Result<Prepared> prepare(const std::filesystem::path& home, const PlanRequest& request) {
  Planner p(home, request);
  // 1. The port.
  if (request.port) {
    p.port = *request.port;
  } else if (auto saved = whole_number(json::member(p.state, "port")); saved && *saved <= 65535) {
    p.port = static_cast<uint16_t>(*saved);
  }
  // 2, 3. The records and the engine.
  if (auto found = find_records(p); !found) return found.failure();
  auto files = engine_executable(home, p.engine);
  if (!files) return files.failure();
  p.files = std::move(*files);
  if (auto planned = plan_environment(p, home, request); !planned) return planned.failure();
  // 9. Settings.
  p.visible = text::env(kVisible);
  if (auto applied = apply_settings(p); !applied) return applied.failure();
  // 10. The format argument.
  std::optional<std::string> format_arg;
  if (auto it = p.env.find("INFERENCE_FORMAT"); it != p.env.end()) {
    if (!it->second.empty()) format_arg = it->second;
    p.env.erase(it);
  }
  // 11 to 14. Layout and GPUs.
  if (auto planned = plan_gpus(p); !planned) return planned.failure();
  // 15. The load stall limit.
  if (p.env.count("INFERENCE_LOAD_STALL_SECONDS") == 0) {
    const auto size = model_size(home, p.state, request.model, request.format);
    p.env["INFERENCE_LOAD_STALL_SECONDS"] = std::to_string(std::max<uint64_t>(1800, size / 150000000 + 600));
  }
  // 16. Visible GPUs from the settings or the free memory.
  plan_visible_from_settings(p);
  // 17. The API key of a public endpoint.
  if (request.is_public) {
    auto key = home::api_key(home);
    if (!key) return key.failure();
    p.env["INFERENCE_API_KEY"] = *key;
  }
  // 18. The node's part of a split model, started now for a plan that runs now.
  std::optional<std::string> listen;
  if (p.split) {
    p.env["INFERENCE_CLUSTER"] = p.split->mode;
    if (request.role == PlanRole::Launch) {
      auto part = cluster::start_node_part(home, request.model, request.format, *p.split, p.env);
      if (!part) return part.failure();
      for (const auto& note : part->notes) cli::print_flush("  \u2022 " + note + "\n");
      p.env["VORN_CLUSTER_LISTEN"] = part->leader;
      p.env["VORN_CLUSTER_KEY_FILE"] = text::lossy_utf8(part->key_file.native());
      listen = part->leader;
    }
  }
  if (request.role == PlanRole::Follower) return follower_plan(p, request, format_arg);
  return serve_plan(p, request, format_arg, listen);
}

std::string prepared_to_json(const Prepared& plan) {
  Ordered out = Ordered::object();
  out["argv"] = plan.argv;
  Ordered env = Ordered::object();
  for (const auto& [name, value] : plan.env) env[name] = value;
  out["env"] = std::move(env);
  out["cwd"] = plan.cwd;
  out["service"] = plan.service;
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

Result<Prepared> prepared_from_json(std::string_view text) {
  Prepared plan;
  bool has_argv = false;
  bool has_env = false;
  bool has_cwd = false;
  bool has_service = false;
  try {
    jsonl::Decoder d(text, json::kDepthLimit);
    d.object("struct Prepared", [&](const std::string& key) {
      if (key == "argv") {
        if (has_argv) d.fail("duplicate field `argv`");
        has_argv = true;
        d.array("a sequence", [&] { plan.argv.push_back(d.string()); });
      } else if (key == "env") {
        if (has_env) d.fail("duplicate field `env`");
        has_env = true;
        d.begin_object("a map");
        std::string name;
        while (d.next_key(name)) plan.env[name] = d.string();
        d.end_object();
      } else if (key == "cwd") {
        if (has_cwd) d.fail("duplicate field `cwd`");
        has_cwd = true;
        plan.cwd = d.string();
      } else if (key == "service") {
        if (has_service) d.fail("duplicate field `service`");
        has_service = true;
        // Read once for the checks and the position, then again keeping the member order.
        const auto start = d.offset();
        const auto value = d.value();
        if (!value.is_object()) d.fail("invalid type: the service record must be a map");
        // The span may begin with the colon before the value; the value is an object.
        auto span = text.substr(start, d.offset() - start);
        span.remove_prefix(std::min(span.size(), span.find('{')));
        auto ordered = json::parse_ordered(span);
        if (!ordered || !ordered->is_object()) d.fail("the service record cannot be read");
        plan.service = std::move(*ordered);
      } else {
        return false;
      }
      return true;
    });
    d.end();
  } catch (const jsonl::JsonError& e) {
    return Failure::from_json(e);
  }
  for (const auto& [seen, name] : {std::pair{has_argv, "argv"}, std::pair{has_env, "env"},
                                   std::pair{has_cwd, "cwd"}, std::pair{has_service, "service"}}) {
    if (!seen) return Failure{std::string("missing field `") + name + "`", 1};
  }
  if (plan.argv.empty()) return Failure{"the plan has no command", 1};
  for (const char* member : {"model", "port", "public"}) {
    if (!plan.service.contains(member)) return Failure{std::string("the plan has no ") + member, 1};
  }
  return plan;
}

}  // namespace vorn::ai::service
