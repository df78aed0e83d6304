#include "transcriber/service/protocol.hpp"

#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <utility>

#include "common/jsonl/decoder.hpp"
#include "common/jsonl/writer.hpp"

namespace vorn::transcriber {
namespace {

// One member kept until `op` is known: its name and the text of its value.
struct Kept {
  std::string name;
  std::string_view raw;
};

// Reads the members of one op from the kept values. Errors are raised at the reader's
// position after the object, as the record is checked once the object is read.
class Members {
 public:
  template <class F>
  auto read(const Kept& k, F&& f) -> decltype(f(std::declval<jsonl::Decoder&>())) {
    jsonl::Decoder sub(k.raw);
    try {
      return f(sub);
    } catch (const jsonl::JsonError& e) {
      d_.fail(e.text());
    }
  }

  Members(jsonl::Decoder& d, const std::vector<Kept>& kept) : d_(d), kept_(kept) {}

  // Finds the member; refuses a second copy. Null when absent.
  const Kept* find(std::string_view name) {
    const Kept* found = nullptr;
    for (const auto& k : kept_) {
      if (k.name != name) continue;
      if (found) d_.fail(jsonl::duplicate_field(name));
      found = &k;
    }
    return found;
  }

  std::string string(std::string_view name, bool required) {
    const Kept* k = find(name);
    if (!k) {
      if (required) d_.fail(jsonl::missing_field(name));
      return {};
    }
    return read(*k, [](jsonl::Decoder& s) { return s.string(); });
  }

  bool flag(std::string_view name, bool required) {
    const Kept* k = find(name);
    if (!k) {
      if (required) d_.fail(jsonl::missing_field(name));
      return false;
    }
    return read(*k, [](jsonl::Decoder& s) { return s.boolean(); });
  }

  SourceChoice source() {
    const Kept* k = find("source");
    if (!k) return SourceChoice::Microphone;
    const std::string w = read(*k, [](jsonl::Decoder& s) {
      return s.variant({"microphone", "system", "both"}, "string or map");
    });
    return w == "system" ? SourceChoice::System
           : w == "both" ? SourceChoice::Both
                         : SourceChoice::Microphone;
  }

 private:
  jsonl::Decoder& d_;
  const std::vector<Kept>& kept_;
};

Request build(const std::string& op, Members& m) {
  if (op == "devices") return request::Devices{};
  if (op == "start") {
    request::Start s;
    s.id = m.string("id", true);
    s.monitor = m.flag("monitor", false);
    s.selection.source = m.source();
    s.selection.microphone = m.string("microphone", false);
    s.selection.output = m.string("output", false);
    return s;
  }
  if (op == "pause") return request::Pause{m.flag("paused", true)};
  if (op == "stop") return request::Stop{};
  if (op == "file") {
    request::File f;
    f.id = m.string("id", true);
    f.path = m.string("path", true);
    return f;
  }
  if (op == "cancel") return request::Cancel{m.string("id", true)};
  if (op == "dictate") {
    request::Dictate d;
    d.id = m.string("id", true);
    d.microphone = m.string("microphone", false);
    return d;
  }
  if (op == "dictate_stop") return request::DictateStop{m.string("id", false)};
  if (op == "dictate_cancel") return request::DictateCancel{m.string("id", false)};
  return request::Quit{};
}

}  // namespace

Request parse_request(std::string_view line) {
  jsonl::Decoder d(line);
  std::vector<Kept> kept;
  std::string op;
  bool have_op = false;
  d.begin_object("internally tagged enum Request");
  std::string key;
  while (d.next_key(key)) {
    if (key == "op" && !have_op) {
      op = d.variant({"devices", "start", "pause", "stop", "file", "cancel", "dictate",
                      "dictate_stop", "dictate_cancel", "quit"});
      have_op = true;
      continue;
    }
    if (key == "op") d.fail(jsonl::duplicate_field("op"));
    const std::size_t from = d.offset();
    d.ignore();
    std::string_view raw = line.substr(from, d.offset() - from);
    raw.remove_prefix(raw.find(':') + 1);  // the value without the colon before it
    kept.push_back({key, raw});
  }
  d.end_object();
  if (!have_op) d.fail(jsonl::missing_field("op"));
  Members m(d, kept);
  Request r = build(op, m);
  d.end();
  return r;
}

const char* channel_label(SourceKind kind) {
  return kind == SourceKind::Microphone ? "me" : "others";
}

const char* display_name(SourceKind kind) {
  return kind == SourceKind::Microphone ? "Microphone" : "System audio";
}

Json number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

Json segments_json(const std::vector<Segment>& segments) {
  Json out = Json::array();
  for (const auto& s : segments) {
    Json words = Json::array();
    for (const auto& w : s.words) {
      words.push_back({{"end", number(w.end)}, {"start", number(w.start)}, {"text", w.text}});
    }
    out.push_back({{"end", number(s.end)},
                   {"start", number(s.start)},
                   {"text", s.text},
                   {"words", std::move(words)}});
  }
  return out;
}

Json channels_json(const std::vector<SourceKind>& kinds) {
  Json out = Json::array();
  for (auto k : kinds) out.push_back(channel_label(k));
  return out;
}

void EventWriter::write(const Json& event) {
  const std::string line = jsonl::to_line(event);
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t r = ::write(fd_, line.data() + done, line.size() - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;  // the client has gone; nothing to report to
    done += static_cast<std::size_t>(r);
  }
}

void EventWriter::exit_locked(int status) {
  mu_.lock();
  ::_exit(status);
}

}  // namespace vorn::transcriber
