// The routes that answer from the server itself (health, metrics, the landing text, models,
// stored responses), the dispatch of every request to its route, and the request log.
#include "engine/api/server/server_impl.hpp"

#include <algorithm>
#include <ctime>
#include "engine/api/requests/anthropic.hpp"
#include "engine/api/server/config.hpp"

namespace vorn::engine::api {
namespace {

// Bytes of the request's text for the context check: keys, and strings other than the values
// of "url", "data", "image_url" and "video_url".
std::uint64_t text_bytes(const Json& value) {
  std::uint64_t count = 0;
  std::vector<std::pair<const Json*, bool>> stack{{&value, false}};
  while (!stack.empty()) {
    const auto [node, skipped] = stack.back();
    stack.pop_back();
    if (node->is_object()) {
      for (const auto& [key, member] : node->items()) {
        count += key.size();
        const bool skip = key == "url" || key == "data" || key == "image_url" || key == "video_url";
        stack.emplace_back(&member, skip);
      }
    } else if (node->is_array()) {
      for (const auto& element : *node) stack.emplace_back(&element, false);
    } else if (node->is_string() && !skipped) {
      count += node->get_ref<const std::string&>().size();
    }
  }
  return count;
}

void check_text(const Json& body, const Config& settings, const std::string& name) {
  const std::uint64_t count = text_bytes(body);
  const auto capacity = static_cast<std::uint64_t>(std::max<std::int32_t>(settings.capacity, 0));
  if (capacity * 128 >= count) return;
  const std::string tokens = std::to_string(settings.capacity);
  throw Error("This model's maximum context length is " + tokens +
                  " tokens. However, the request's text is " + std::to_string(count) +
                  " bytes, more than " + tokens +
                  " tokens can hold (a token is at most 128 bytes). Please reduce the length of "
                  "the " +
                  name + ".",
              name, "context_length_exceeded");
}

std::string landing_text(const httplib::Request& request, const Config& settings) {
  std::string host = request.get_header_value("Host");
  if (host.empty()) host = "HOST:PORT";
  const std::string base = "http://" + valid_utf8(host) + "/v1";
  const bool keys = !settings.keys.empty();
  Json example = Json::object();
  example["model"] = keys ? std::string("<model from /v1/models>") : settings.served_name;
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = "Hi";
  example["messages"] = Json::array({message});
  // One blank after every colon and comma between members.
  const std::string spaced = space_json_text(dump_json(example));
  std::string text;
  text += "Vorn AI: an OpenAI-compatible API (no web page here).\n\n";
  text += "Base URL for OpenAI clients: " + base + "\n";
  if (keys) text += "API key: Authorization: Bearer <key> (vorn-ai shows where the key is)\n";
  text += "\n";
  text += "  POST /v1/chat/completions   chat (OpenAI)\n";
  text += "  POST /v1/completions        text completion\n";
  text += "  POST /v1/responses          OpenAI Responses\n";
  text += "  POST /v1/messages           Anthropic Messages\n";
  text += "  GET  /v1/models             the served model\n";
  text += "  GET  /health                ok once the model is ready\n";
  text += "  GET  /metrics               Prometheus\n";
  text += "\nTry it:\n";
  text += "  curl " + base + "/chat/completions -H 'Content-Type: application/json'";
  if (keys) text += " -H 'Authorization: Bearer <key>'";
  text += " \\\n";
  text += "    -d '" + spaced + "'\n";
  text += "\nChat in the terminal: vorn-ai (the menu, then Chat).\n";
  return text;
}

}  // namespace

bool anthropic_path(const std::string& path) {
  return path == "/v1/messages" || path == "/v1/messages/count_tokens";
}

void Server::Impl::json(httplib::Response& response, int status, const Json& value) const {
  response.status = status;
  response.set_content(dump_json(value), "application/json");
}

// The one place where errors become replies: the Anthropic object on the Messages paths,
// the OpenAI object elsewhere.
void Server::Impl::reply_error(httplib::Response& response, const std::string& path,
                               const Error& error) {
  Error shown(public_message(error.message), error.param, error.code, error.status, error.type);
  json(response, shown.status, anthropic_path(path) ? anthropic_error(shown) : shown.body());
}

std::uint64_t Server::Impl::response_owner(std::string_view key) const {
  for (std::size_t i = 0; i < settings.keys.size(); ++i) {
    if (settings.keys[i] == key) return i;
  }
  return settings.keys.size();
}

Json Server::Impl::ready() const {
  const std::string failure = hub.failure();
  if (!failure.empty()) throw Error(failure, "", "worker_exited", 503, "server_error");
  if (!hub.loading().empty()) throw Error("the model is loading", "", "", 503, "server_error");
  return hub.ready();
}

Config Server::Impl::current() const {
  Config config = settings;
  const Json record = hub.ready();
  if (!record.is_object()) return config;
  config.family = record.value("family", config.family);
  config.features = record.contains("features") ? record.at("features") : Json::object();
  config.capacity = record.value("capacity", config.capacity);
  if (!config.thinking_default_set) {
    config.thinking_default = record.value("thinking", config.thinking_default);
  }
  return config;
}

bool Server::Impl::known_model(const Config& config, const Json& model) const {
  if (model.is_null()) return true;
  if (!model.is_string()) return false;
  const auto& name = model.get_ref<const std::string&>();
  if (name == config.served_name) return true;
  return std::find(config.aliases.begin(), config.aliases.end(), name) != config.aliases.end();
}

void Server::Impl::handle(const httplib::Request& request, httplib::Response& response,
                          const std::string& method, const httplib::ContentReader* reader) {
  ++handling;
  const Decrement leave{handling};
  std::string label;
  bool cut = false;
  try {
    try {
      if (method == "GET") {
        get(request, response);
      } else if (method == "POST") {
        const std::string_view key = authorized(request);
        const Json body = read_body(request, *reader, cut);
        post(request, response, body, key, label);
      } else {
        remove(request, response);
      }
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("invalid request: ") + public_message(e.what()));
    }
  } catch (const Error& error) {
    if (error.status == kClientLeft) {
      // Nobody reads a reply, and a client leaving is no failure of the server.
      response.status = kClientLeft;
      cut = true;
    } else {
      hub.stats().failure();
      reply_error(response, request.path, error);
    }
  }
  if (cut) {
    response.set_header("Connection", "close");
    end_after_reply();
  }
  log_request(method, request.path, response.status, label);
}

void Server::Impl::header_cut(const std::string& peer) {
  hub.stats().header_cut();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> hold(cut_lock);
    // Addresses quiet for a minute are forgotten, so the table stays small.
    if (cut_log.size() > 4096) {
      std::erase_if(cut_log, [&](const auto& entry) { return now - entry.second.first > kCutLogInterval; });
    }
    auto found = cut_log.find(peer);
    if (found == cut_log.end()) found = cut_log.emplace(peer, std::make_pair(now - 2 * kCutLogInterval, 0)).first;
    ++found->second.second;
    if (now - found->second.first < kCutLogInterval) return;
    count = std::exchange(found->second.second, 0);
    found->second.first = now;
  }
  Json line = Json::object();
  line["http_header_timeout"] = valid_utf8(peer);
  line["connections"] = count;
  log_line(line);
}

void Server::Impl::log_request(const std::string& method, const std::string& path, int status,
                               const std::string& label) const {
  if (!settings.log_requests) return;
  Json line = Json::object();
  line["http"] = valid_utf8(method);
  line["path"] = valid_utf8(path);
  line["status"] = status;
  if (!label.empty()) line["cacheTenant"] = label;
  log_line(line);
}

void Server::Impl::get(const httplib::Request& request, httplib::Response& response) {
  const std::string& path = request.path;
  if (path == "/health") {
    const std::string failure = hub.failure();
    const std::string loading = hub.loading();
    response.status = loading.empty() ? 200 : 503;
    std::string body = failure.empty() ? loading : failure;
    if (body.empty()) {
      const Json record = hub.ready();
      const bool degraded = record.is_object() && record.value("degraded", false);
      body = degraded ? "ok (degraded)" : "ok";
    }
    response.set_content(body, "text/plain; charset=utf-8");
    return;
  }
  if (path == "/metrics") {
    const Json record = hub.ready();
    const std::uint64_t slots =
        record.is_object() ? record.value("slots", std::uint64_t{1}) : std::uint64_t{1};
    response.set_content(hub.stats().render(slots), "text/plain; version=0.0.4");
    return;
  }
  if (path == "/version") {
    json(response, 200, Json{{"version", "vorn-openai/3"}});
    return;
  }
  if (path == "/" || path == "/v1" || path == "/v1/") {
    response.set_content(landing_text(request, settings), "text/plain; charset=utf-8");
    return;
  }
  const std::string_view key = authorized(request);
  const std::string models = "/v1/models";
  if (path == models || path.rfind(models + "/", 0) == 0) {
    (void)ready();
    const Config config = current();
    Json model = Json::object();
    model["id"] = settings.served_name;
    model["object"] = "model";
    model["created"] = created;
    model["owned_by"] = "vorn";
    model["root"] = settings.served_name;
    model["max_model_len"] = config.capacity;
    model["thinking_default"] = config.thinking_default;
    if (!settings.format.empty()) model["format"] = settings.format;
    if (path == models) {
      Json list = Json::object();
      list["object"] = "list";
      list["data"] = Json::array({model});
      json(response, 200, list);
      return;
    }
    const std::string id = path.substr(models.size() + 1);
    if (!known_model(settings, Json(valid_utf8(id)))) {
      throw Error("The model does not exist.", "model", "model_not_found", 404);
    }
    json(response, 200, model);
    return;
  }
  const std::string responses = "/v1/responses/";
  if (path.rfind(responses, 0) == 0) {
    const std::string id = path.substr(responses.size());
    const auto stored = store.get(id, response_owner(key));
    if (!stored) throw Error("Response with id '" + valid_utf8(id) + "' not found.", "", "", 404);
    json(response, 200, stored->first);
    return;
  }
  throw Error("no route " + path, "", "", 404);
}

void Server::Impl::remove(const httplib::Request& request, httplib::Response& response) {
  const std::string_view key = authorized(request);
  const std::string& path = request.path;
  const std::string responses = "/v1/responses/";
  if (path.size() > responses.size() && path.rfind(responses, 0) == 0) {
    const std::string id = path.substr(responses.size());
    if (store.erase(id, response_owner(key))) {
      Json answer = Json::object();
      answer["id"] = id;
      answer["object"] = "response";
      answer["deleted"] = true;
      json(response, 200, answer);
      return;
    }
  }
  throw Error("no stored response at " + valid_utf8(path), "", "", 404);
}

void Server::Impl::post(const httplib::Request& request, httplib::Response& response,
                        const Json& body, std::string_view key, std::string& label) {
  const Config config = current();
  const std::string& path = request.path;
  if (path == "/tokenize") {
    // Text prompts are checked too: they are tokenized here, in the serving process.
    check_text(body, config, body.contains("messages") ? "messages" : "prompt");
    tokenize(request, response, body);
    return;
  }
  if (path == "/detokenize") {
    detokenize(response, body);
    return;
  }
  if (path == "/v1/vorn/draft" || path == "/v1/vorn/draft/cancel") {
    draft(request, response, body, key);
    return;
  }
  if (path == "/v1/messages/count_tokens") {
    check_text(body, config, "messages");
    count_tokens(response, body);
    return;
  }
  if (path == "/v1/chat/completions" || path == "/v1/messages") {
    check_text(body, config, "messages");
  } else if (path == "/v1/completions") {
    check_text(body, config, "prompt");
  } else if (path == "/v1/responses") {
    check_text(body, config, "input");
  } else {
    throw Error("no route " + valid_utf8(path), "", "", 404);
  }
  generate(request, response, body, key, label);
}

}  // namespace vorn::engine::api
