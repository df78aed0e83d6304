#include "guest/proto.hpp"

#include <cmath>
#include <cstdlib>

#include "common/jsonl/base64.hpp"
#include "common/jsonl/decoder.hpp"
#include "common/jsonl/text.hpp"
#include "guest/exec.hpp"

namespace vorn::guest {
namespace {

constexpr std::string_view kOps[] = {"hello",     "stats",      "exec",    "kill",
                                     "read_file", "write_file", "poweroff"};
constexpr std::uint64_t kDefaultReadMax = 2000000;
constexpr std::uint64_t kReadCap = 8388608;
constexpr double kTimeoutCap = 3600;

constexpr std::string_view kDeniedEnv[] = {
    "BASH_ENV",  "ENV",      "PATH", "HOME",           "IFS",
    "SHELLOPTS", "BASHOPTS", "PS4",  "PROMPT_COMMAND", "GCONV_PATH"};
constexpr std::string_view kDeniedEnvPrefixes[] = {"LD_", "BASH_FUNC_"};

bool has_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null: none.
Checked<std::optional<std::string>> optional_string(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v) return std::optional<std::string>{};
  if (!v->is_string()) return Refusal{std::string(key) + " must be a string"};
  const auto& s = v->get_ref<const std::string&>();
  if (has_nul(s)) return Refusal{std::string(key) + " contains a NUL character"};
  return std::optional<std::string>{s};
}

Checked<std::string> required_string(const Json& obj, const char* key) {
  auto r = optional_string(obj, key);
  if (auto* e = std::get_if<Refusal>(&r)) return *e;
  auto& v = std::get<std::optional<std::string>>(r);
  if (!v || v->empty()) return Refusal{std::string(key) + " is required"};
  return *v;
}

template <class T>
bool failed(const Checked<T>& c, std::string& message) {
  if (auto* e = std::get_if<Refusal>(&c)) {
    message = e->message;
    return true;
  }
  return false;
}

}  // namespace

std::string number_text(const Json& number) {
  if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
  if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
  return jsonl::float_json(number.get<double>());
}

bool env_name_denied(std::string_view name) {
  for (auto d : kDeniedEnv)
    if (name == d) return true;
  for (auto p : kDeniedEnvPrefixes)
    if (name.substr(0, p.size()) == p) return true;
  return false;
}

Checked<ExecRequest> parse_exec(const Json& request, std::string id) {
  ExecRequest req;
  req.id = std::move(id);
  std::string message;
  auto cmd = required_string(request, "cmd");
  if (failed(cmd, message)) return Refusal{message};
  req.cmd = std::get<std::string>(cmd);
  auto cwd = optional_string(request, "cwd");
  if (failed(cwd, message)) return Refusal{message};
  req.cwd = std::get<std::optional<std::string>>(cwd);
  if (req.cwd && req.cwd->empty()) req.cwd.reset();

  if (const Json* t = member(request, "timeout_s")) {
    if (!t->is_number()) return Refusal{"timeout_s must be a number"};
    const double seconds = t->get<double>();
    if (!(seconds > 0) || !std::isfinite(seconds))
      return Refusal{"timeout_s must be a positive number of seconds"};
    const double capped = std::min(seconds, kTimeoutCap);
    const double whole = std::floor(capped);
    req.timeout =
        std::chrono::seconds(static_cast<std::int64_t>(whole)) +
        std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround((capped - whole) * 1e9)));
  }

  if (const Json* env = member(request, "env")) {
    if (!env->is_object()) return Refusal{"env must be an object of strings"};
    for (auto it = env->begin(); it != env->end(); ++it) {  // ascending byte order
      const std::string& name = it.key();
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name))
        return Refusal{"env name " + jsonl::quoted(name) + " is not valid"};
      if (env_name_denied(name))
        return Refusal{"env " + name +
                       " cannot be set for a command: it changes how programs are loaded or how "
                       "the shell starts"};
      const Json& v = it.value();
      std::string value;
      if (v.is_string()) {
        value = v.get<std::string>();
      } else if (v.is_boolean()) {
        value = v.get<bool>() ? "true" : "false";
      } else if (v.is_number()) {
        value = number_text(v);
      } else {
        return Refusal{"env " + name + " must be a string"};
      }
      if (has_nul(value)) return Refusal{"env " + name + " contains a NUL character"};
      req.env.emplace_back(name, std::move(value));
    }
  }

  if (const Json* ex = member(request, "exclusive")) {
    if (!ex->is_boolean()) return Refusal{"exclusive must be true or false"};
    req.exclusive = ex->get<bool>();
  }
  return req;
}

Checked<ReadRequest> parse_read_file(const Json& request, std::string id) {
  ReadRequest req;
  req.id = std::move(id);
  std::string message;
  auto path = required_string(request, "path");
  if (failed(path, message)) return Refusal{message};
  req.path = std::get<std::string>(path);
  req.max = kDefaultReadMax;
  if (const Json* m = member(request, "max")) {
    if (!m->is_number()) return Refusal{"max must be a number"};
    if (!m->is_number_unsigned()) return Refusal{"max must be a whole number of bytes"};
    req.max = std::min(m->get<std::uint64_t>(), kReadCap);
  }
  return req;
}

Checked<WriteRequest> parse_write_file(const Json& request, std::string id) {
  WriteRequest req;
  req.id = std::move(id);
  std::string message;
  auto path = required_string(request, "path");
  if (failed(path, message)) return Refusal{message};
  req.path = std::get<std::string>(path);
  auto data = optional_string(request, "data_b64");
  if (failed(data, message)) return Refusal{message};
  const auto& text = std::get<std::optional<std::string>>(data);
  if (!text) return Refusal{"data_b64 is required"};
  const std::string_view trimmed = jsonl::trim_unicode(*text);
  auto decoded = jsonl::base64_decode(trimmed, jsonl::Padding::Required);
  if (std::holds_alternative<jsonl::Base64Error>(decoded))
    decoded = jsonl::base64_decode(trimmed, jsonl::Padding::None);
  if (auto* e = std::get_if<jsonl::Base64Error>(&decoded))
    return Refusal{"data_b64 is not base64: " + e->text};
  req.data = std::move(std::get<std::string>(decoded));
  if (const Json* m = member(request, "mode")) {
    if (!m->is_number()) return Refusal{"mode must be a number"};
    if (!m->is_number_unsigned() || m->get<std::uint64_t>() > 511)
      return Refusal{"mode must be permission bits from 0 to 0o777 (511)"};
    req.mode = static_cast<std::uint32_t>(m->get<std::uint64_t>());
  }
  return req;
}

namespace {

void start_stats(Dispatcher& d, const std::optional<std::string>& id) {
  d.in_flight->fetch_add(1);
  auto events = d.events;
  auto in_flight = d.in_flight;
  const bool started = spawn_thread(kThreadStack, [events, in_flight, id] {
    events->send_event(stats_event(id));
    in_flight->fetch_sub(1);
  });
  if (!started) {
    d.in_flight->fetch_sub(1);
    d.events->send_error(id, "stats", "no thread for the request");
  }
}

void start_power_off(Dispatcher& d, const std::optional<std::string>& id) {
  if (d.state->restricted) {
    d.events->send_error(id, "poweroff", "poweroff is off in --stdio / --root mode");
    return;
  }
  Json e;
  e["event"] = "poweroff";
  add_id(e, id);
  d.events->send_event(e);
  auto power = d.power;
  if (!spawn_thread(0, [power] { power_off(*power); })) {
    std::fprintf(stderr, "vorn-guest: no thread for the power-off\n");
    std::abort();
  }
}

template <class Request, class Work>
void queue_file_job(Dispatcher& d, Request req, Work work) {
  d.in_flight->fetch_add(1);
  auto state = d.state;
  auto events = d.events;
  d.jobs->push([state, events, req = std::move(req), work] { work(req, *state, *events); });
}

}  // namespace

void dispatch(Dispatcher& d, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t\n\f\r") == std::string_view::npos) return;

  Json request;
  try {
    request = jsonl::parse(line);
  } catch (const jsonl::JsonError& e) {
    d.events->send_error(std::nullopt, std::nullopt, std::string("not JSON: ") + e.what());
    return;
  }
  if (!request.is_object()) {
    d.events->send_error(std::nullopt, std::nullopt, "a request is a JSON object");
    return;
  }
  std::optional<std::string> id;
  if (const Json* v = member(request, "id")) {
    if (v->is_string()) {
      id = v->get<std::string>();
    } else if (v->is_number()) {
      id = number_text(*v);
    } else {
      d.events->send_error(std::nullopt, std::nullopt, "id must be a string");
      return;
    }
  }
  auto op_it = request.find("op");
  if (op_it == request.end()) {
    d.events->send_error(id, std::nullopt, "the request has no op");
    return;
  }
  if (!op_it->is_string()) {
    d.events->send_error(id, std::nullopt, "op must be a string");
    return;
  }
  const std::string op = op_it->get<std::string>();
  bool known = false;
  for (auto o : kOps) known = known || o == op;
  if (!known) {
    d.events->send_error(id, std::nullopt, "unknown op " + jsonl::quoted(op));
    return;
  }
  const bool needs_id = op == "exec" || op == "kill" || op == "read_file" || op == "write_file";
  if (needs_id && (!id || id->empty())) {
    d.events->send_error(id, std::nullopt, op + " needs an id");
    return;
  }

  if (op == "hello") {
    d.events->send_event(hello_event(*d.state, id));
  } else if (op == "stats") {
    start_stats(d, id);
  } else if (op == "exec") {
    auto req = parse_exec(request, *id);
    if (auto* e = std::get_if<Refusal>(&req))
      return d.events->send_error(id, std::nullopt, e->message);
    start_command(d, std::move(std::get<ExecRequest>(req)));
  } else if (op == "kill") {
    kill_command(d, *id);
  } else if (op == "read_file") {
    auto req = parse_read_file(request, *id);
    if (auto* e = std::get_if<Refusal>(&req))
      return d.events->send_error(id, std::nullopt, e->message);
    queue_file_job(d, std::move(std::get<ReadRequest>(req)), read_file);
  } else if (op == "write_file") {
    auto req = parse_write_file(request, *id);
    if (auto* e = std::get_if<Refusal>(&req))
      return d.events->send_error(id, std::nullopt, e->message);
    queue_file_job(d, std::move(std::get<WriteRequest>(req)), write_file);
  } else if (op == "poweroff") {
    start_power_off(d, id);
  }
}

bool start_file_worker(const Dispatcher& d) {
  auto jobs = d.jobs;
  auto in_flight = d.in_flight;
  return spawn_thread(0, [jobs, in_flight] {
    for (;;) {
      auto job = jobs->pop();
      job();
      job = nullptr;
      in_flight->fetch_sub(1);
    }
  });
}

}  // namespace vorn::guest
