// The token routes: /tokenize, /detokenize and Anthropic's count_tokens, whose message
// prompts the worker renders and tokenizes as it would for generation.
#include "engine/api/server/server_impl.hpp"

#include <algorithm>
#include "engine/api/requests/anthropic.hpp"
#include "engine/api/server/config.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {

void Server::Impl::count_tokens(httplib::Response& response, const Json& body) {
  const Config config = current();
  Origins origins;
  const Json chat = anthropic_body(body, request_settings(config), &origins);
  std::size_t count = 0;
  try {
    count = render_messages(chat, config).size();
  } catch (const Error& error) {
    throw origins.rename(error);
  }
  Json answer = Json::object();
  answer["input_tokens"] = count;
  answer["context_management"] = Json{{"original_input_tokens", count}};
  json(response, 200, answer);
}

// The prompt's ids as the worker prepares them: the messages planned like a chat request,
// sent as one "tokenize" request.
std::vector<std::int64_t> Server::Impl::render_messages(const Json& body, const Config& config) {
  const Json record = ready();
  const Json options = record.is_object() && record.contains("options")
                           ? record.at("options")
                           : Json::array({"maxTokens", "sampling", "ignoreEos", "effort", "tools"});
  if (!options.is_array() || std::find(options.begin(), options.end(), Json("tokenize")) == options.end()) {
    throw Error("tokenize messages is not supported by this worker", "messages");
  }
  const bool no_prompt = body.contains("add_generation_prompt") && body.at("add_generation_prompt") == Json(false);
  const bool continuing = body.contains("continue_final_message") && truthy(body.at("continue_final_message"));
  if (no_prompt || continuing) {
    throw Error("the worker renders messages with the generation prompt only", "add_generation_prompt");
  }
  Json rendering = Json::object();
  for (const char* name : {"messages", "tools", "tool_choice", "chat_template_kwargs", "reasoning_effort"}) {
    if (body.contains(name)) rendering[name] = body.at(name);
  }
  Plan plan = chat_plan(rendering, request_settings(config), hub.ready(),
                        [](std::string_view prefix) { return identifier(prefix); });
  Json envelope = std::move(plan.requests.at(0));
  envelope["type"] = "tokenize";
  return render(envelope, config);
}

void Server::Impl::tokenize(const httplib::Request& request, httplib::Response& response,
                            const Json& body) {
  (void)request;
  const Config config = current();
  const Json model = body.contains("model") ? body.at("model") : Json(nullptr);
  if (!known_model(config, model)) {
    throw Error("The model does not exist.", "model", "model_not_found", 404);
  }
  if (body.contains("messages")) {
    const auto ids = render_messages(body, config);
    Json answer = Json::object();
    answer["count"] = ids.size();
    answer["max_model_len"] = config.capacity;
    answer["tokens"] = ids;
    if (body.contains("return_token_strs") && truthy(body.at("return_token_strs"))) {
      answer["token_strs"] = text().token_strings(ids);
    }
    json(response, 200, answer);
    return;
  }
  if (!body.contains("prompt") || !body.at("prompt").is_string()) {
    throw Error("prompt must be a text", "prompt");
  }
  const bool special = body.contains("add_special_tokens") ? truthy(body.at("add_special_tokens"))
                                                           : true;
  const Text& handle = text();
  const auto ids = handle.encode(body.at("prompt").get<std::string>(), special);
  Json answer = Json::object();
  answer["count"] = ids.size();
  answer["max_model_len"] = config.capacity;
  answer["tokens"] = ids;
  if (body.contains("return_token_strs") && truthy(body.at("return_token_strs"))) {
    answer["token_strs"] = handle.token_strings(ids);
  }
  json(response, 200, answer);
}

void Server::Impl::detokenize(httplib::Response& response, const Json& body) {
  const Config config = current();
  const Json model = body.contains("model") ? body.at("model") : Json(nullptr);
  if (!known_model(config, model)) {
    throw Error("The model does not exist.", "model", "model_not_found", 404);
  }
  const Error not_ids("tokens must be a list of token ids", "tokens");
  if (!body.contains("tokens") || !body.at("tokens").is_array()) throw not_ids;
  const Text& handle = text();
  const Json meta = handle.metadata();
  const std::int64_t vocabulary = meta.value("vocab_size", std::int64_t{0});
  std::vector<std::int64_t> ids;
  for (const auto& element : body.at("tokens")) {
    if (!element.is_number_integer()) throw not_ids;
    if (element.is_number_unsigned()) {
      if (element.get<std::uint64_t>() >= static_cast<std::uint64_t>(std::max<std::int64_t>(vocabulary, 0))) {
        throw Error("Token id " + dump_json(element) + " is out of vocabulary", "tokens");
      }
    } else {
      if (element.get<std::int64_t>() < 0) throw not_ids;
      if (element.get<std::int64_t>() >= vocabulary) {
        throw Error("Token id " + dump_json(element) + " is out of vocabulary", "tokens");
      }
    }
    ids.push_back(element.get<std::int64_t>());
  }
  json(response, 200, Json{{"prompt", handle.decode(ids, true)}});
}

// Sends one tokenize request and waits for its ids, giving up when the client goes away;
// every way out but the ids cancels the request in the worker.
std::vector<std::int64_t> Server::Impl::render(const Json& envelope, const Config& config) {
  const auto channel = hub.submit({envelope});
  const auto deadline = deadline_after(config.event_timeout);
  try {
    for (;;) {
      if (client_gone()) throw Error("client disconnected", "", "", kClientLeft, "server_error");
      Json event;
      try {
        event = channel->next(100);
      } catch (const Error& error) {
        if (error.code == "worker_timeout" && std::chrono::steady_clock::now() < deadline) continue;
        throw;
      }
      const std::string type = event.value("type", "");
      if (type == "tokens") return event.at("ids").get<std::vector<std::int64_t>>();
      if (type == "error") {
        std::string detail = "tokenize_failed";
        if (event.contains("detail")) {
          detail = event.at("detail").is_string() ? event.at("detail").get<std::string>()
                                                  : dump_json(event.at("detail"));
        } else if (event.contains("error")) {
          detail = event.at("error").is_string() ? event.at("error").get<std::string>()
                                                 : dump_json(event.at("error"));
        }
        throw Error("the request could not be prepared: " + detail, "messages");
      }
    }
  } catch (...) {
    hub.cancel(channel, false);
    throw;
  }
}

}  // namespace vorn::engine::api
