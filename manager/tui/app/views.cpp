#include "manager/tui/app/views.hpp"

#include "manager/home.hpp"
#include "manager/service/endpoints.hpp"
#include "manager/service/engines.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vorn::ai::tui::app {

namespace {

constexpr std::chrono::milliseconds kPortTestTime{1000};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// A whole number from 0 to `max` held by a JSON value.
std::optional<uint64_t> whole_number(const json::Ordered* v, uint64_t max) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<uint64_t>();
    if (n <= max) return n;
  } else if (v->is_number_integer()) {
    const auto n = v->get<int64_t>();
    if (n >= 0 && static_cast<uint64_t>(n) <= max) return static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

const data::ModelRow* catalog_model(const data::MenuData& data, const std::string& id) {
  for (const data::ModelRow& m : data.models)
    if (m.id == id) return &m;
  return nullptr;
}

const data::FormatRow* catalog_format(const data::MenuData& data, const std::string& model,
                                      const std::string& format) {
  const data::ModelRow* m = catalog_model(data, model);
  if (m == nullptr) return nullptr;
  for (const data::FormatRow& f : m->formats)
    if (f.id == format) return &f;
  return nullptr;
}

// The format's record in the saved state: models.M.formats.F.
const json::Ordered* format_record(const data::MenuData& data, const std::string& model,
                                   const std::string& format) {
  const auto* models = json::member(data.state, "models");
  const auto* record = models ? json::member(*models, model) : nullptr;
  const auto* formats = record ? json::member(*record, "formats") : nullptr;
  return formats ? json::member(*formats, format) : nullptr;
}

}  // namespace

// ---- Install form ----

std::optional<InstallForm> install_form(const App& app, const std::string& model_id,
                                        const data::FormatRow& format) {
  if (!app.data) return std::nullopt;
  const data::MenuData& data = *app.data;
  InstallForm form;
  form.model_id = model_id;
  const data::ModelRow* model = catalog_model(data, model_id);
  form.name = model != nullptr ? model->name : model_id;
  form.format = format.id;

  const auto* models = json::member(data.state, "models");
  form.has_files = models != nullptr && json::member(*models, model_id) != nullptr;
  form.models_folder = data.models_dir.string();
  if (form.has_files) {
    if (auto dir = home::model_dir(data.home, data.state, model_id))
      form.models_folder = dir->parent_path().string();
  }

  form.layout_choices = format.layouts;
  const auto usable = [&](std::size_t i) { return form.layout_choices[i].second.empty(); };
  std::optional<std::size_t> chosen;
  if (format.default_layout)
    for (std::size_t i = 0; i < form.layout_choices.size() && !chosen; ++i)
      if (form.layout_choices[i].first == *format.default_layout && usable(i)) chosen = i;
  for (std::size_t i = 0; i < form.layout_choices.size() && !chosen; ++i)
    if (usable(i)) chosen = i;
  form.layout_index = chosen.value_or(0);

  const auto fitting =
      settings::gpu_count(data.machine.gpus, data.visible_gpus, format.gpu_memory_gb);
  form.settings = settings::form_texts(format.settings, settings::saved_values(data.state, model_id),
                                       std::max<uint32_t>(format.gpus, 1), fitting);

  const auto port = whole_number(json::member(data.state, "port"), 65535);
  form.port = port ? std::to_string(*port) : "8000";
  const auto* pub = json::member(data.state, "public");
  form.is_public = pub != nullptr && pub->is_boolean() && pub->get<bool>();
  form.boot_problem = data.boot_problem;
  return form;
}

std::vector<InstallRow> install_rows(const InstallForm& form) {
  using Kind = InstallRow::Kind;
  std::vector<InstallRow> rows{{Kind::Port, 0}, {Kind::Connect, 0}, {Kind::Folder, 0}, {Kind::Boot, 0}};
  if (!form.layout_choices.empty()) rows.push_back({Kind::Layout, 0});
  for (std::size_t i = 0; i < form.settings.specs.size(); ++i)
    rows.push_back({form.settings.specs[i].kind == settings::SettingKind::Number ? Kind::Number
                                                                                 : Kind::Choice,
                    i});
  rows.push_back({Kind::Install, 0});
  rows.push_back({Kind::Back, 0});
  return rows;
}

std::size_t install_cursor(const InstallForm& form) {
  return std::min(form.row, install_rows(form).size() - 1);
}

bool port_in_use(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPortTestTime;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready > 0) {
      int error = 0;
      socklen_t size = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

Result<std::vector<std::string>> install_arguments(const InstallForm& form,
                                                   std::optional<uint16_t> service_port) {
  const std::string port_text = trimmed(form.port);
  std::string_view digits = port_text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  uint32_t port = 0;
  bool good = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9' || port > 65535) {
      good = false;
      break;
    }
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!good || port == 0 || port > 65535) return Failure{"the port is a number from 1 to 65535", 1};
  const auto p16 = static_cast<uint16_t>(port);
  if (service_port != p16 && port_in_use(p16))
    return Failure{"port " + std::to_string(port) + " is in use by another program", 1};
  const std::string folder = trimmed(form.models_folder);
  if (!form.has_files && folder.empty()) return Failure{"say where the model's files go", 1};

  std::vector<std::string> args{"install", "--yes",  "--model", form.model_id,
                                "--format", form.format, "--port", std::to_string(port),
                                form.is_public ? "--public" : "--local"};
  if (!form.has_files) {
    args.emplace_back("--models-dir");
    args.push_back(folder);
  }
  if (form.at_boot) args.emplace_back("--boot");
  if (form.layout_index < form.layout_choices.size()) {
    args.emplace_back("--parallel");
    args.push_back(form.layout_choices[form.layout_index].first);
  }
  if (auto problem = settings::form_check(form.settings)) return Failure{*problem, 1};
  for (const auto& [id, value] : settings::form_pairs(form.settings)) {
    args.emplace_back("--set");
    args.push_back(id + "=" + value);
  }
  return args;
}

void toggle_install_field(InstallForm& form, InstallRow row, bool backward) {
  using Kind = InstallRow::Kind;
  switch (row.kind) {
    case Kind::Connect:
      form.is_public = !form.is_public;
      break;
    case Kind::Boot:
      if (!form.boot_problem) form.at_boot = !form.at_boot;
      break;
    case Kind::Layout: {
      const std::size_t c = form.layout_choices.size();
      if (c == 0) break;
      const std::size_t b = form.layout_index % c;
      for (std::size_t step = 1; step <= c; ++step) {
        const std::size_t i = backward ? (b + c - step % c) % c : (b + step) % c;
        if (form.layout_choices[i].second.empty()) {
          form.layout_index = i;
          break;
        }
      }
      break;
    }
    case Kind::Choice:
      settings::form_cycle(form.settings, row.setting, backward);
      break;
    default:
      break;
  }
}

const char* layout_label(const std::string& id) {
  if (id == "single") return "One GPU";
  if (id == "tp2") return "TP2: split one model across two GPUs";
  if (id == "dp2") return "DP2: recommended from 16 concurrent streams";
  return "";
}

// ---- The running model ----

std::optional<std::string> status_text(const App& app, const char* key) {
  if (!app.service) return std::nullopt;
  return json::string_member(*app.service, key);
}

bool runs_model(const App& app, const std::string& model_id) {
  const auto model = status_text(app, "model");
  return model && *model == model_id;
}

std::optional<uint16_t> status_port(const App& app) {
  if (!app.service) return std::nullopt;
  const auto port = whole_number(json::member(*app.service, "port"), 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// ---- Model screen ----

std::optional<InstalledModel> screen_model(const App& app, const std::string& model_id) {
  if (!app.data) return std::nullopt;
  for (InstalledModel& m : installed_list(*app.data))
    if (m.id == model_id) return std::move(m);
  return std::nullopt;
}

std::optional<std::string> model_format(const App& app, const ModelScreen& screen) {
  const auto model = screen_model(app, screen.model_id);
  if (!model) return std::nullopt;
  const auto& formats = model->formats;
  const auto installed = [&](const std::string& f) {
    return std::find(formats.begin(), formats.end(), f) != formats.end();
  };
  if (screen.format_choice && installed(*screen.format_choice)) return screen.format_choice;
  if (runs_model(app, screen.model_id))
    if (auto f = status_text(app, "format")) return f;
  if (formats.empty()) return std::nullopt;
  return installed("standard") ? std::string("standard") : formats.front();
}

std::optional<std::string> shown_format(const App& app, const ModelScreen& screen) {
  if (runs_model(app, screen.model_id))
    if (auto f = status_text(app, "format")) return f;
  return model_format(app, screen);
}

std::vector<std::pair<std::string, std::string>> layout_choices(const App& app,
                                                                 const ModelScreen& screen) {
  const auto format = model_format(app, screen);
  if (!format || !app.data) return {};
  const data::FormatRow* f = catalog_format(*app.data, screen.model_id, *format);
  return f != nullptr ? f->layouts : std::vector<std::pair<std::string, std::string>>{};
}

std::optional<std::string> model_layout(const App& app, const ModelScreen& screen) {
  if (screen.layout_choice) return screen.layout_choice;
  const auto format = model_format(app, screen);
  if (!format || !app.data) return std::nullopt;
  const data::FormatRow* f = catalog_format(*app.data, screen.model_id, *format);
  return f != nullptr ? f->default_layout : std::nullopt;
}

std::pair<bool, std::size_t> layout_position(
    const std::vector<std::pair<std::string, std::string>>& choices, const std::string& layout) {
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (choices[i].first == layout) return {true, i};
  return {false, 0};
}

std::vector<std::pair<ModelAction, bool>> model_actions(const App& app, const ModelScreen& screen) {
  if (!app.data) return {{ModelAction::Back, true}};
  const bool running = runs_model(app, screen.model_id);
  const bool ready = running && status_text(app, "state") == std::optional<std::string>("ready");
  std::vector<std::pair<ModelAction, bool>> out{
      {ModelAction::Chat, ready}, {ModelAction::Endpoint, ready}, {ModelAction::Log, true}};
  if (running) {
    out.emplace_back(ModelAction::Stop, true);
  } else {
    out.emplace_back(ModelAction::Start, true);
    const auto model = screen_model(app, screen.model_id);
    if (model && model->formats.size() >= 2) out.emplace_back(ModelAction::Format, true);
    if (!layout_choices(app, screen).empty()) out.emplace_back(ModelAction::Layout, true);
  }
  if (const auto shown = shown_format(app, screen))
    if (!settings::installed_specs(app.data->state, screen.model_id, *shown).empty())
      out.emplace_back(ModelAction::Settings, true);
  out.emplace_back(ModelAction::Remove, true);
  out.emplace_back(ModelAction::Back, true);
  return out;
}

// ---- Settings ----

FormAndGpus settings_form(const App& app, const std::string& model_id, const std::string& format) {
  FormAndGpus out;
  if (!app.data) return out;
  const data::MenuData& data = *app.data;
  std::vector<settings::SettingSpec> specs = settings::installed_specs(data.state, model_id, format);
  if (specs.empty()) return out;
  const json::Ordered* record = format_record(data, model_id, format);
  const json::Ordered* gpu_gb = record ? json::member(*record, "gpu_gb") : nullptr;
  const double memory = gpu_gb != nullptr && gpu_gb->is_number() ? gpu_gb->get<double>() : 0;
  out.gpus = settings::gpu_count(data.machine.gpus, data.visible_gpus, memory);

  json::Ordered values = settings::saved_values(data.state, model_id);
  if (runs_model(app, model_id) && status_text(app, "format") == std::optional<std::string>(format)) {
    const json::Ordered* running = json::member(*app.service, "settings");
    if (running != nullptr && running->is_object()) values = *running;
  }
  const auto gpus = whole_number(record ? json::member(*record, "gpus") : nullptr, UINT32_MAX);
  out.form = settings::form_texts(std::move(specs), values,
                                  gpus ? static_cast<uint32_t>(*gpus) : 1, out.gpus);
  return out;
}

// ---- Endpoint ----

std::optional<EndpointTexts> endpoint_texts(const std::filesystem::path& home,
                                            const json::Ordered& status) {
  auto summary = service::endpoints(home, status);
  if (!summary) return std::nullopt;
  EndpointTexts t;
  auto [chat, health] = service::examples(*summary, true);
  t.curl_chat = std::move(chat);
  t.curl_health = std::move(health);
  t.base_url = summary->url;
  t.local_url = summary->local_url;
  t.served = summary->served;
  t.format = summary->format;
  t.places = summary->places;
  t.api_key = summary->api_key;
  t.layout = summary->parallel;
  t.boot = summary->unit.has_value();
  t.python = "from openai import OpenAI\n\nclient = OpenAI(base_url=\"" + t.base_url +
             "\", api_key=\"" + t.api_key.value_or("none") +
             "\")\nreply = client.chat.completions.create(\n    model=\"" + t.served +
             "\",\n    messages=[{\"role\": \"user\", \"content\": \"Hello!\"}],\n)\n"
             "print(reply.choices[0].message.content)";
  t.model = json::string_member(status, "model").value_or("");
  const auto port = whole_number(json::member(status, "port"), 65535);
  t.port = port ? static_cast<uint16_t>(*port) : 8000;
  t.is_public = t.api_key.has_value();
  t.container_main = service::is_container_main(status);
  return t;
}

}  // namespace vorn::ai::tui::app
