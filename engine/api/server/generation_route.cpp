// The generation routes (chat, completions, Responses, Messages): the body planned in its
// dialect, run through the hub and answered whole or handed to the event stream; and the
// draft routes, which extend a conversation the server has answered before.
#include "engine/api/server/server_impl.hpp"

#include "engine/api/requests/anthropic.hpp"
#include "engine/api/requests/responses.hpp"
#include "engine/api/server/config.hpp"
#include "engine/textio/text.hpp"

namespace vorn::engine::api {
namespace {

// The chat plan of a body rewritten from another dialect: its refusals name the fields and
// indexes as the client sent them.
Plan dialect_plan(const Json& chat, const RequestSettings& settings, const Json& record, const Identifiers& ids,
                  const Origins& origins) {
  try {
    return chat_plan(chat, settings, record, ids);
  } catch (const Error& error) {
    throw origins.rename(error);
  }
}

}  // namespace

CacheTenant Server::Impl::tenant(const httplib::Request& request, const Json& body,
                                 std::string_view key) const {
  const std::string header = request.get_header_value("X-VORN-Cache-Salt");
  const std::string proxy =
      cache_salt(header.empty() ? Json(nullptr) : Json(valid_utf8(header)), "X-VORN-Cache-Salt");
  const std::string salt =
      cache_salt(body.contains("cache_salt") ? body.at("cache_salt") : Json(nullptr), "cache_salt");
  return request_tenant(isolation, settings.keys.size(), key, proxy, salt);
}

void Server::Impl::generate(const httplib::Request& request, httplib::Response& response,
                            const Json& body, std::string_view key, std::string& label) {
  const std::string& path = request.path;
  const CacheTenant chosen = tenant(request, body, key);
  label = chosen.label;
  const Json record = ready();
  const Config config = current();
  const RequestSettings request_config = request_settings(config);
  const Identifiers ids = [](std::string_view prefix) { return identifier(prefix); };
  if (path == "/v1/completions") {
    Plan plan = completion_plan(body, request_config, record, text, ids);
    complete(request, response, body, std::move(plan), Shape::Chat, nullptr, chosen);
  } else if (path == "/v1/responses") {
    const std::uint64_t owner = response_owner(key);
    Origins origins;
    auto [chat, history] = responses_body(
        body,
        [this, owner](const std::string& id) -> std::optional<Json> {
          auto stored = store.get(id, owner);
          if (!stored) return std::nullopt;
          return std::move(stored->second);
        },
        &origins);
    Plan plan = dialect_plan(chat, request_config, record, ids, origins);
    plan.owner = owner;
    complete(request, response, body, std::move(plan), Shape::Responses, std::move(history), chosen);
  } else if (path == "/v1/messages") {
    Origins origins;
    const Json chat = anthropic_body(body, request_config, &origins);
    Plan plan = dialect_plan(chat, request_config, record, ids, origins);
    complete(request, response, body, std::move(plan), Shape::Messages, nullptr, chosen);
  } else {
    Plan plan = chat_plan(body, request_config, record, ids);
    drafts.seen(body, chosen);
    complete(request, response, body, std::move(plan), Shape::Chat, nullptr, chosen);
  }
}

void Server::Impl::complete(const httplib::Request& request, httplib::Response& response,
                            const Json& body, Plan plan, Shape shape, Json history,
                            const CacheTenant& tenant) {
  const Text* handle = nullptr;
  if (shape == Shape::Responses) {
    try {
      handle = &text();
    } catch (const std::exception&) {
      handle = nullptr;
    }
  }
  const std::string header = request.get_header_value("X-VORN-Session");
  if (header.size() > 512) {
    throw Error("X-VORN-Session must not exceed 512 characters", "X-VORN-Session");
  }
  // Session names reach the worker as JSON text.
  const std::string session =
      tenant.label == "private" ? std::string() : scoped(tenant, "session", valid_utf8(header));
  for (auto& worker_request : plan.requests) tag(worker_request, tenant);
  const Config config = current();
  const bool metrics = request.get_header_value("X-VORN-Metrics") == "1";
  auto generation = std::make_shared<Generation>(hub, config, std::move(plan), body, shape,
                                                 std::move(history), store, handle, metrics, session);
  GoneCheck check;
  const auto gone = [&check] { return check(); };
  while (!generation->finished() && (!generation->streamed() || generation->output_empty())) {
    generation->advance(gone);
  }
  // A client that left gets nothing: no answer is written (nor a response stored for it).
  if (generation->disconnected()) {
    response.status = kClientLeft;
    response.set_header("Connection", "close");
    end_after_reply();
    return;
  }
  if (generation->error() && !generation->opened()) {
    json(response, generation->error()->status, generation->error_body());
    return;
  }
  if (generation->streamed()) {
    stream(request, response, generation, body, session, shape);
    return;
  }
  const Json answer = generation->answer();
  json(response, generation->error() ? generation->error()->status : 200, answer);
  if (shape == Shape::Chat) remember(*generation, body, session);
}

void Server::Impl::remember(const Generation& generation, const Json& body, const std::string& session) {
  if (generation.error() || generation.choices().size() != 1) return;
  const Choice& choice = generation.choices().front();
  if (!choice.tool_calls.is_null() && !choice.tool_calls.empty()) return;
  drafts.remember(session, body, choice.message());
}

void Server::Impl::draft(const httplib::Request& request, httplib::Response& response, const Json& body,
                         std::string_view key) {
  if (!body.contains("id") || !body.at("id").is_string()) throw Error("a draft needs an id");
  const CacheTenant chosen = tenant(request, body, key);
  if (request.path == "/v1/vorn/draft/cancel") {
    drafts.cancel(body.at("id").get<std::string>(), chosen);
  } else {
    if (!body.contains("text") || !body.at("text").is_string()) throw Error("a draft needs text");
    if (!drafts.start(body, current(), chosen)) throw Error("nothing is known to extend", "", "", 404);
  }
  response.status = 204;
}

}  // namespace vorn::engine::api
