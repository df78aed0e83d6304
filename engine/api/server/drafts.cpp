#include "engine/api/server/drafts.hpp"

#include <algorithm>

#include "engine/api/outputs/response_store.hpp"
#include "engine/api/requests/plans.hpp"
#include "engine/api/server/generation.hpp"

namespace vorn::engine::api {
namespace {

using Kept = std::map<std::string, Drafts::Entry>;

void drop(Drafts::State& state, Kept& kept, std::list<std::string>& order, const std::string& key) {
  const auto found = kept.find(key);
  if (found == kept.end()) return;
  state.bytes -= found->second.bytes;
  kept.erase(found);
  order.remove(key);
}

// The oldest entry of both kinds leaves until the count of `kept` and the bytes fit.
void trim(Drafts::State& state, Kept& kept, std::list<std::string>& order) {
  while (kept.size() > kDraftEntries) drop(state, kept, order, order.front());
  while (state.bytes > state.budget) {
    const bool sessions_first =
        state.chat_order.empty() ||
        (!state.session_order.empty() &&
         state.sessions.at(state.session_order.front()).stamp < state.chats.at(state.chat_order.front()).stamp);
    if (sessions_first) {
      drop(state, state.sessions, state.session_order, state.session_order.front());
    } else {
      drop(state, state.chats, state.chat_order, state.chat_order.front());
    }
  }
}

void keep(Drafts::State& state, Kept& kept, std::list<std::string>& order, const std::string& key, Json body,
          Json message) {
  drop(state, kept, order, key);
  Drafts::Entry entry;
  entry.bytes = written_length(body) + (message.is_null() ? 0 : written_length(message)) + key.size();
  // An entry larger than the whole budget is not kept; the one it replaced is gone too.
  if (entry.bytes > state.budget) return;
  entry.body = std::move(body);
  entry.message = std::move(message);
  entry.stamp = ++state.stamps;
  state.bytes += entry.bytes;
  kept.emplace(key, std::move(entry));
  order.push_back(key);
  trim(state, kept, order);
}

void set_member(Json& object, const std::string& name, Json value) { object[name] = std::move(value); }

}  // namespace

Drafts::Drafts(Hub& hub, std::uint64_t budget) : hub_(hub), state_(std::make_shared<State>()) {
  state_->budget = budget;
}

bool Drafts::name(const std::string& text) {
  if (text.empty() || text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool Drafts::offered() const {
  const Json record = hub_.ready();
  if (!record.is_object()) return false;
  const auto found = record.find("drafts");
  return found != record.end() && found->is_boolean() && found->get<bool>();
}

void Drafts::seen(const Json& body, const CacheTenant& tenant) {
  if (!offered() || tenant.label == "private") return;
  std::lock_guard<std::mutex> hold(state_->lock);
  keep(*state_, state_->chats, state_->chat_order, tenant.scope, body, nullptr);
}

void Drafts::remember(const std::string& session, const Json& body, const Json& message) {
  if (!name(session) || !offered()) return;
  std::lock_guard<std::mutex> hold(state_->lock);
  keep(*state_, state_->sessions, state_->session_order, session, body, message);
}

bool Drafts::start(const Json& body, const Config& settings, const CacheTenant& tenant) {
  const Json record = hub_.ready();
  if (!record.is_object() || !offered() || tenant.label == "private") return false;
  const auto text_of = [&](const char* member) -> const Json* {
    const auto found = body.find(member);
    return found != body.end() && found->is_string() ? &*found : nullptr;
  };
  const Json* session_name = text_of("session");
  const Json* id = text_of("id");
  const Json* text = text_of("text");
  if (session_name == nullptr || id == nullptr || text == nullptr) return false;
  if (!name(session_name->get<std::string>()) || !name(id->get<std::string>())) return false;
  const std::string session = scoped(tenant, "session", session_name->get<std::string>());
  const std::string draft = scoped(tenant, "draft", id->get<std::string>());
  Json chat;
  Json messages = Json::array();
  std::string replaced;
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    const auto known = state_->sessions.find(session);
    const auto scope = state_->chats.find(tenant.scope);
    if (known != state_->sessions.end()) {
      chat = known->second.body;
      if (chat.contains("messages") && chat.at("messages").is_array()) messages = chat.at("messages");
      messages.push_back(known->second.message);
    } else if (scope != state_->chats.end()) {
      chat = scope->second.body;
      if (chat.contains("messages") && chat.at("messages").is_array()) {
        for (const auto& message : chat.at("messages")) {
          const std::string role = message.is_object() && message.contains("role") && message.at("role").is_string()
                                       ? message.at("role").get<std::string>()
                                       : std::string();
          if (role == "system" || role == "developer") messages.push_back(message);
        }
      }
    } else {
      return false;
    }
    const auto running = state_->running.find(session);
    if (running != state_->running.end()) {
      replaced = running->second;
      state_->running.erase(running);
    }
  }
  messages.push_back(Json{{"role", "user"}, {"content", *text}});
  set_member(chat, "messages", std::move(messages));
  set_member(chat, "stream", false);
  set_member(chat, "n", 1);
  Plan plan = chat_plan(chat, request_settings(settings), record,
                        [](std::string_view prefix) { return identifier(prefix); });
  Json request = std::move(plan.requests.at(0));
  request["type"] = "draft";
  request["id"] = draft;
  request["sessionId"] = session;
  tag(request, tenant);
  if (!replaced.empty()) hub_.cancel(replaced);
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->running[session] = draft;
  }
  const std::weak_ptr<State> weak = state_;
  try {
    hub_.post(request, [weak, session, draft] {
      const auto state = weak.lock();
      if (!state) return;
      std::lock_guard<std::mutex> hold(state->lock);
      const auto found = state->running.find(session);
      if (found != state->running.end() && found->second == draft) state->running.erase(found);
    });
  } catch (...) {
    std::lock_guard<std::mutex> hold(state_->lock);
    const auto found = state_->running.find(session);
    if (found != state_->running.end() && found->second == draft) state_->running.erase(found);
    throw;
  }
  return true;
}

void Drafts::cancel(const std::string& id, const CacheTenant& tenant) {
  const std::string draft = scoped(tenant, "draft", id);
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    for (auto entry = state_->running.begin(); entry != state_->running.end();) {
      entry = entry->second == draft ? state_->running.erase(entry) : std::next(entry);
    }
  }
  hub_.cancel(draft);
}

std::size_t Drafts::sessions() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->sessions.size();
}

std::size_t Drafts::chats() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->chats.size();
}

std::uint64_t Drafts::bytes() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->bytes;
}

}  // namespace vorn::engine::api
