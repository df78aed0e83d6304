#include "manager/tui/chat/chat.hpp"

#include <algorithm>
#include <utility>

#include "manager/json_read.hpp"
#include "manager/text.hpp"
#include "manager/tui/term/cell.hpp"

namespace vorn::ai::tui::chat {
namespace {

// A line longer than this ends the answer as a failed read.
constexpr std::size_t kLineLimit = 64u << 20;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// A member that is a non-negative integer, else 0.
uint64_t count_of(const nlohmann::json* object, const char* key) {
  if (!object || !object->is_object()) return 0;
  auto it = object->find(key);
  if (it == object->end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<int64_t>();
    return v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return 0;
}

const nlohmann::json* find(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

void pop_scroll(uint64_t& scroll, uint64_t by) {
  scroll = scroll > by ? scroll - by : 0;
}

}  // namespace

std::vector<ChatEvent> line_events(std::string_view line) {
  std::vector<ChatEvent> out;
  std::string_view text = trim_ascii(line);
  if (text.substr(0, 5) != "data:") return out;
  const std::string_view data = trim_ascii(text.substr(5));
  if (data == "[DONE]") {
    out.emplace_back(Finished{});
    return out;
  }
  auto parsed = json::parse_plain(data);
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& chunk = *parsed;
  if (const auto* error = find(chunk, "error"); error && !error->is_null()) {
    const auto* message = find(*error, "message");
    out.emplace_back(Failed{message && message->is_string()
                                ? message->get<std::string>()
                                : error->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    return out;
  }
  if (const auto* choices = find(chunk, "choices"); choices && choices->is_array()) {
    for (const auto& choice : *choices) {
      const auto* delta = find(choice, "delta");
      if (!delta) continue;
      // A string "reasoning_content", even an empty one, hides "reasoning".
      const auto* reasoning = find(*delta, "reasoning_content");
      if (!reasoning || !reasoning->is_string()) reasoning = find(*delta, "reasoning");
      if (reasoning && reasoning->is_string() && !reasoning->get_ref<const std::string&>().empty())
        out.emplace_back(Reasoning{reasoning->get<std::string>()});
      const auto* content = find(*delta, "content");
      if (content && content->is_string() && !content->get_ref<const std::string&>().empty())
        out.emplace_back(Content{content->get<std::string>()});
    }
  }
  if (const auto* usage = find(chunk, "usage"); usage && usage->is_object()) {
    out.emplace_back(Usage{count_of(usage, "prompt_tokens"),
                           count_of(find(*usage, "prompt_tokens_details"), "cached_tokens"),
                           count_of(usage, "completion_tokens")});
  }
  return out;
}

StreamReader::StreamReader(Clock::time_point start, Now now) : start_(start), now_(std::move(now)) {}

void StreamReader::feed(std::string_view bytes, const std::function<void(ChatEvent)>& send) {
  while (!done_ && !bytes.empty()) {
    const auto lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      pending_.append(bytes);
      if (pending_.size() > kLineLimit) {
        done_ = true;
        send(Failed{"the answer stopped"});
      }
      return;
    }
    pending_.append(bytes.substr(0, lf));
    bytes.remove_prefix(lf + 1);
    std::string text = std::move(pending_);
    pending_.clear();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    line(text, send);
  }
}

void StreamReader::finish(const std::function<void(ChatEvent)>& send) {
  if (done_) return;
  if (!pending_.empty()) {
    std::string text = std::move(pending_);
    pending_.clear();
    line(text, send);
    if (done_) return;
  }
  handle(Finished{}, send);
}

void StreamReader::line(std::string_view text, const std::function<void(ChatEvent)>& send) {
  if (!text::valid_utf8(text)) {
    done_ = true;
    send(Failed{"the answer stopped"});
    return;
  }
  for (auto& event : line_events(text)) {
    handle(std::move(event), send);
    if (done_) return;
  }
}

void StreamReader::handle(ChatEvent event, const std::function<void(ChatEvent)>& send) {
  const auto now = now_();
  if (std::holds_alternative<Reasoning>(event) || std::holds_alternative<Content>(event)) {
    if (!first_token_) first_token_ = now - start_;
    send(std::move(event));
  } else if (const auto* u = std::get_if<Usage>(&event)) {
    if (!first_token_) {
      usage_ = *u;
      return;
    }
    const double elapsed = std::chrono::duration<double>(now - (start_ + *first_token_)).count();
    if (!baseline_) baseline_ = u->completion;
    std::optional<double> rate;
    if (elapsed >= 0.5 && *baseline_ < u->completion)
      rate = static_cast<double>(u->completion - *baseline_) / elapsed;
    send(Progress{u->completion, rate});
    usage_ = *u;
  } else if (std::holds_alternative<Finished>(event)) {
    done_ = true;
    send(Summary{usage_, now - start_, first_token_});
    send(Finished{});
  } else {
    send(std::move(event));
  }
}

std::string request_body(const std::string& model, const std::vector<json::Ordered>& history,
                         bool thinking) {
  json::Ordered body = json::Ordered::object();
  body["model"] = model;
  body["messages"] = json::Ordered::array();
  for (const auto& m : history) body["messages"].push_back(m);
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}, {"continuous_usage_stats", true}};
  body["chat_template_kwargs"] = {{"enable_thinking", thinking}};
  return body.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

std::string completions_url(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/chat/completions";
}

bool thinking_default(std::string_view models_body) {
  auto parsed = json::parse_plain(models_body);
  if (!parsed) return true;
  const auto* data = find(*parsed, "data");
  if (!data || !data->is_array() || data->empty()) return true;
  const auto* value = find(data->front(), "thinking_default");
  return value && value->is_boolean() ? value->get<bool>() : true;
}

KeyResult on_key(ChatScreen& screen, const term::KeyEvent& key) {
  KeyResult result;
  using term::KeyCode;
  switch (key.code) {
    case KeyCode::Char:
      if (key.modifiers & term::kControl) {
        if (key.ch == U'n' && !screen.streaming) {
          screen.history.clear();
          screen.transcript.clear();
          screen.scroll = 0;
          result.status = "A new chat";
        } else if (key.ch == U't') {
          screen.thinking = !screen.thinking;
          result.status = std::string("Thinking ") + (screen.thinking ? "on" : "off");
        }
        break;
      }
      term::append_utf8(screen.input, key.ch);
      break;
    case KeyCode::Backspace:
      if (!screen.input.empty()) {
        // One whole character off the end.
        std::size_t cut = screen.input.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(screen.input[cut]) & 0xC0) == 0x80) --cut;
        screen.input.erase(cut);
      }
      break;
    case KeyCode::Enter: {
      const std::string text = text::trim(screen.input);
      if (text.empty() || screen.streaming) break;
      screen.input.clear();
      screen.scroll = 0;
      screen.history.push_back(json::Ordered{{"role", "user"}, {"content", text}});
      Entry user;
      user.content = text;
      user.from_user = true;
      screen.transcript.push_back(std::move(user));
      screen.transcript.emplace_back();
      screen.streaming = true;
      ++screen.request;
      screen.stop = std::make_shared<std::atomic<bool>>(false);
      result.send = Request{screen.base,   screen.api_key, screen.model,  screen.history,
                            screen.thinking, screen.stop,  screen.request};
      break;
    }
    case KeyCode::Up:
      screen.scroll = std::min(screen.scroll, screen.scroll_top);
      if (screen.scroll < screen.scroll_top) ++screen.scroll;
      break;
    case KeyCode::Down:
      screen.scroll = std::min(screen.scroll, screen.scroll_top);
      pop_scroll(screen.scroll, 1);
      break;
    case KeyCode::PageUp:
      screen.scroll = std::min(screen.scroll, screen.scroll_top);
      screen.scroll = screen.scroll_top - screen.scroll > 10 ? screen.scroll + 10 : screen.scroll_top;
      break;
    case KeyCode::PageDown:
      screen.scroll = std::min(screen.scroll, screen.scroll_top);
      pop_scroll(screen.scroll, 10);
      break;
    case KeyCode::Esc:
      if (!screen.streaming) {
        result.pop = true;
        break;
      }
      screen.stop->store(true);
      screen.streaming = false;
      if (!screen.transcript.empty() && !screen.transcript.back().from_user) {
        Entry& answer = screen.transcript.back();
        answer.stopped = true;
        answer.live.reset();
        if (!answer.content.empty())
          screen.history.push_back(json::Ordered{{"role", "assistant"}, {"content", answer.content}});
      }
      break;
    default:
      break;
  }
  return result;
}

void apply_event(ChatScreen& screen, uint64_t request, const ChatEvent& event) {
  if (!screen.streaming || request != screen.request || screen.transcript.empty() ||
      screen.transcript.back().from_user)
    return;
  Entry& e = screen.transcript.back();
  if (const auto* r = std::get_if<Reasoning>(&event)) {
    e.reasoning += r->text;
  } else if (const auto* c = std::get_if<Content>(&event)) {
    e.content += c->text;
  } else if (const auto* p = std::get_if<Progress>(&event)) {
    e.live = Live{p->tokens, p->rate};
  } else if (const auto* s = std::get_if<Summary>(&event)) {
    e.summary = *s;
    e.live.reset();
  } else if (const auto* f = std::get_if<Failed>(&event)) {
    e.content = f->text;
    e.failed = true;
    screen.streaming = false;
    if (!screen.history.empty()) screen.history.pop_back();
  } else if (std::holds_alternative<Finished>(event)) {
    screen.streaming = false;
    screen.history.push_back(json::Ordered{{"role", "assistant"}, {"content", e.content}});
  }
}

}  // namespace vorn::ai::tui::chat
