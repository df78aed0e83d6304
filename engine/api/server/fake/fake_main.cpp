// vorn-engine-fake: the real serve command over a scripted worker, for tests of the serving
// side, with ids that count and a clock fixed at 0. `vorn-engine-fake serve ...` is the engine's serve; the child it starts,
// `vorn-engine-fake worker`, follows the JSON script named by VORN_FAKE_SCRIPT (a file, or
// the script itself when the value begins with "{"):
//   {"ready": {members of the ready event}, "readyAfterMs": n,
//    "start": [actions before the ready event], "afterReady": [actions after it],
//    "replies": {"<last user text>" or "*": [actions]}, "tokens": [ids of a tokenize reply],
//    "holdTokenize": true (a tokenize is answered only once it is cancelled),
//    "log": "file that receives every envelope read, one per line"}
// Actions: {"event": {...}, "afterMs": n} (an event; its "id" is the request's),
// {"hold": true} (wait for the request's cancel, then a cancelled "done"), {"gate": "path"}
// (the request's later actions wait until the file exists, or until its cancel as for a
// hold), {"exit": n},
// {"kill": true}, {"line": "raw text"}, {"bigLine": bytes}, {"freeze": true} (progress
// stops), {"deaf": true} (standard input is never read again), {"stuck": true} (nothing more
// is done, signals included), {"stamp": true} (a delta whose text is the wall-clock
// milliseconds of its writing and a space).
// Like the real worker it ends on SIGINT or SIGTERM (status 0) and watches the process named
// by INFERENCE_EXIT_WITH_PARENT. With VORN_FAKE_PROBE set, it first writes what it was started
// with to that file, before it opens anything: {"pid", "ppid", "pgid", "argv", "exe",
// "fds": {descriptor: link target}, "environ": {name: value}, "sigIgnored", "sigBlocked"}.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/server/serve.hpp"
#include "engine/json/json.hpp"
#include "engine/worker/signals.hpp"

extern char** environ;

namespace {

using vorn::engine::Json;

// Sleeps `ms`, or less once SIGINT or SIGTERM has arrived.
void pause_ms(double ms) {
  const double until = std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count() +
                       ms;
  for (;;) {
    const double left = until - std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
    if (left <= 0 || vorn::engine::worker_interrupted()) return;
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(std::min(left, 5.0)));
  }
}

std::string link_target(const std::string& path) {
  char target[4096];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
  return n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n));
}

// The probe described above; only the descriptors inherited are open at this point.
void write_probe(const char* path, int argc, char** argv) {
  Json probe = Json::object();
  probe["pid"] = ::getpid();
  probe["ppid"] = ::getppid();
  probe["pgid"] = ::getpgrp();
  probe["argv"] = Json::array();
  for (int i = 0; i < argc; ++i) probe["argv"].push_back(argv[i]);
  probe["exe"] = link_target("/proc/self/exe");
  Json fds = Json::object();
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name == "." || name == ".." || std::stoi(name) == own) continue;
      fds[name] = link_target("/proc/self/fd/" + name);
    }
    ::closedir(folder);
  }
  probe["fds"] = fds;
  Json variables = Json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto eq = text.find('=');
    if (eq != std::string::npos) variables[text.substr(0, eq)] = text.substr(eq + 1);
  }
  probe["environ"] = variables;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigIgn:", 0) == 0) probe["sigIgnored"] = line.substr(line.find_last_of(" \t") + 1);
    if (line.rfind("SigBlk:", 0) == 0) probe["sigBlocked"] = line.substr(line.find_last_of(" \t") + 1);
  }
  std::ofstream(path) << vorn::engine::dump_json(probe) << "\n";
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct FakeWorker {
  Json script;
  std::ofstream log;
  std::string progress_path;
  std::uint64_t ticks = 0;
  bool frozen = false;
  bool deaf = false;
  std::set<std::string> held;
  std::set<std::string> held_tokenizes;
  std::map<std::string, std::string> gated;  // request id -> the file it waits for

  Json tokens_reply(const std::string& id) const {
    Json reply = Json::object();
    reply["type"] = "tokens";
    reply["id"] = id;
    reply["ids"] = script.value("tokens", Json::array({1, 2, 3}));
    return reply;
  }
  std::map<std::string, std::uint64_t> stamped;
  struct Pending {
    double at;
    std::string id;
    Json action;
  };
  std::multimap<double, Pending> pending;  // by due time; one request's actions in order

  // Lines of one pass go out together, as the real worker writes one step's events.
  std::string out;
  // Where in `out` the stamps wait for the time of the write.
  std::vector<std::size_t> stamps;
  // Milliseconds since 1970 with three decimals: 17 characters until the year 2286.
  static constexpr int kStampWidth = 17;

  void write_line(const std::string& text) {
    out += text;
    out += '\n';
  }

  void flush() {
    if (!stamps.empty()) {
      const double wall = std::chrono::duration<double, std::milli>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      char text[64];
      const int width = std::snprintf(text, sizeof text, "%0*.3f", kStampWidth, wall);
      for (const std::size_t at : stamps) {
        if (width == kStampWidth) out.replace(at, kStampWidth, text, kStampWidth);
      }
      stamps.clear();
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(1, out.data() + done, out.size() - done);
      if (n <= 0) std::exit(0);
      done += static_cast<std::size_t>(n);
    }
    out.clear();
  }

  void tick(const char* phase) {
    if (frozen || progress_path.empty()) return;
    ++ticks;
    unsigned char record[56] = {};
    for (int i = 0; i < 8; ++i) record[i] = static_cast<unsigned char>(ticks >> (8 * i));
    std::strncpy(reinterpret_cast<char*>(record + 8), phase, 47);
    const int fd = ::open(progress_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::pwrite(fd, record, sizeof record, 0);
      ::close(fd);
    }
  }

  // Runs one action; returns false when the request's remaining actions wait (hold).
  bool act(const std::string& id, const Json& action) {
    if (action.contains("event")) {
      Json event = action.at("event");
      if (!id.empty() && !event.contains("id")) event["id"] = id;
      write_line(vorn::engine::dump_json(event));
    } else if (action.contains("stamp")) {
      // A delta whose text is the wall-clock time of its writing, for latency benchmarks:
      // the time is filled in just before the pass's lines are written, so the work of the
      // rest of the pass does not count as the server's.
      Json event = Json::object();
      event["type"] = "delta";
      event["id"] = id;
      event["text"] = std::string(kStampWidth, '0') + " ";
      event["outputTokens"] = ++stamped[id];
      const std::string line = vorn::engine::dump_json(event);
      // (ids may be all zeros too: the stamp is the text member's value)
      const std::string member = "\"text\":\"";
      stamps.push_back(out.size() + line.find(member + std::string(kStampWidth, '0')) + member.size());
      write_line(line);
    } else if (action.contains("hold")) {
      held.insert(id);
      return false;
    } else if (action.contains("exit")) {
      flush();
      std::exit(action.at("exit").get<int>());
    } else if (action.contains("kill")) {
      flush();
      ::kill(::getpid(), SIGKILL);
    } else if (action.contains("line")) {
      write_line(action.at("line").get<std::string>());
    } else if (action.contains("bigLine")) {
      write_line(std::string(action.at("bigLine").get<std::size_t>(), 'x'));
    } else if (action.contains("freeze")) {
      frozen = true;
    } else if (action.contains("gate")) {
      gated[id] = action.at("gate").get<std::string>();
      return false;
    } else if (action.contains("deaf")) {
      deaf = true;
    } else if (action.contains("stuck")) {
      flush();
      for (;;) ::pause();  // deaf to the SIGTERM flag too, as a step stuck in a device
    }
    return true;
  }

  void schedule(const std::string& id, const Json& actions) {
    double at = now_ms();
    for (const auto& action : actions) {
      at += action.value("afterMs", 0.0);
      pending.emplace(at, Pending{at, id, action});
    }
  }

  static std::string last_user_text(const Json& envelope) {
    std::string text;
    if (!envelope.contains("messages")) return text;
    for (const auto& message : envelope.at("messages")) {
      if (message.value("role", "") != "user" || !message.contains("content")) continue;
      const Json& content = message.at("content");
      if (content.is_string()) {
        text = content.get<std::string>();
      } else if (content.is_array()) {
        text.clear();
        for (const auto& part : content) {
          if (part.is_object() && part.contains("text")) text += part.at("text").get<std::string>();
        }
      }
    }
    return text;
  }

  void envelope(const std::string& line) {
    if (log.is_open()) log << line << "\n" << std::flush;
    const Json message = vorn::engine::parse_json(line);
    const std::string type = message.value("type", "");
    const std::string id = message.value("id", "");
    if (type == "cancel") {
      if (held_tokenizes.erase(id) != 0) {
        // The real worker finishes a tokenize it was told to cancel.
        write_line(vorn::engine::dump_json(tokens_reply(id)));
        return;
      }
      if (held.erase(id) + gated.erase(id) != 0) {
        for (auto p = pending.begin(); p != pending.end();) {
          p = p->second.id == id ? pending.erase(p) : std::next(p);
        }
        write_line(vorn::engine::dump_json(
            Json{{"type", "done"}, {"id", id}, {"stopReason", "cancelled"}}));
      }
      return;
    }
    if (type == "tokenize") {
      if (script.value("holdTokenize", false)) {
        held_tokenizes.insert(id);
      } else {
        write_line(vorn::engine::dump_json(tokens_reply(id)));
      }
      return;
    }
    const Json replies = script.value("replies", Json::object());
    const std::string key = last_user_text(message);
    if (replies.contains(key)) {
      schedule(id, replies.at(key));
    } else if (replies.contains("*")) {
      schedule(id, replies.at("*"));
    } else {
      schedule(id, Json::array({Json{{"event", Json{{"type", "done"}, {"stopReason", "stop"}}}}}));
    }
  }

  int run() {
    if (const char* path = std::getenv("INFERENCE_PROGRESS_FILE")) progress_path = path;
    if (script.contains("log")) log.open(script.at("log").get<std::string>(), std::ios::app);
    const Json start = script.value("start", Json::array());
    for (const auto& action : start) {
      pause_ms(action.value("afterMs", 0.0));
      if (vorn::engine::worker_interrupted()) return 0;
      act("", action);
      flush();
    }
    tick("loading");
    pause_ms(script.value("readyAfterMs", 0.0));
    if (vorn::engine::worker_interrupted()) return 0;
    Json ready = Json::object();
    ready["type"] = "ready";
    ready["slots"] = 2;
    const Json members = script.value("ready", Json::object());
    for (const auto& [name, value] : members.items()) {
      ready[name] = value;
    }
    write_line(vorn::engine::dump_json(ready));
    schedule("", script.value("afterReady", Json::array()));
    std::string buffer;
    while (!vorn::engine::worker_interrupted()) {
      tick("serving");
      // Due actions, in time order; a held request's later actions wait for its cancel.
      const double now = now_ms();
      std::map<std::string, bool> opened;  // each gate's file is looked at once per pass
      for (auto g = gated.begin(); g != gated.end();) {
        auto [found, fresh] = opened.emplace(g->second, false);
        if (fresh) found->second = ::access(g->second.c_str(), F_OK) == 0;
        g = found->second ? gated.erase(g) : std::next(g);
      }
      for (auto i = pending.begin(); i != pending.end() && i->first <= now;) {
        if (held.count(i->second.id) != 0 || gated.count(i->second.id) != 0) {
          ++i;
          continue;
        }
        const Pending p = std::move(i->second);
        i = pending.erase(i);
        act(p.id, p.action);
      }
      flush();
      pollfd p{0, POLLIN, 0};
      const int ready_count = ::poll(&p, deaf ? 0 : 1, 5);
      if (ready_count > 0) {
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = buffer.find('\n')) != std::string::npos) {
          const std::string line = buffer.substr(0, end);
          buffer.erase(0, end + 1);
          envelope(line);
        }
      }
    }
    flush();
    return 0;
  }
};

// Lowered limits for tests, from VORN_FAKE_LIMITS: {"active", "requestBytes",
// "unwrittenBytes", "channelBytes", "bodyBytes", "baseThreads", "threads", "reserve",
// "headerBlocks", "waiting", "streamWriters"}.
vorn::engine::api::ServeLimits test_limits() {
  vorn::engine::api::ServeLimits limits;
  const char* text = std::getenv("VORN_FAKE_LIMITS");
  if (text == nullptr) return limits;
  const Json given = vorn::engine::parse_json(text);
  limits.hub.active = given.value("active", limits.hub.active);
  limits.hub.request_bytes = given.value("requestBytes", limits.hub.request_bytes);
  limits.hub.unwritten_bytes = given.value("unwrittenBytes", limits.hub.unwritten_bytes);
  limits.hub.channel_bytes = given.value("channelBytes", limits.hub.channel_bytes);
  limits.server.body_bytes = given.value("bodyBytes", limits.server.body_bytes);
  limits.server.base_threads = given.value("baseThreads", limits.server.base_threads);
  limits.server.threads = given.value("threads", limits.server.threads);
  limits.server.reserve = given.value("reserve", limits.server.reserve);
  limits.server.header_blocks = given.value("headerBlocks", limits.server.header_blocks);
  limits.server.waiting = given.value("waiting", limits.server.waiting);
  limits.server.stream_writers = given.value("streamWriters", limits.server.stream_writers);
  return limits;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  try {
    if (word == "serve") {
      // Ids count from 1 with zeros for their random part, and the clocks read 0, so that
      // replies and the envelope log repeat byte for byte.
      vorn::engine::api::use_fixed_identity();
      return vorn::engine::api::serve(argc, argv, test_limits());
    }
    if (word == "worker") {
      if (const char* probe = std::getenv("VORN_FAKE_PROBE")) write_probe(probe, argc, argv);
      vorn::engine::worker_signals();
      vorn::engine::exit_with_parent();
      FakeWorker worker;
      const char* source = std::getenv("VORN_FAKE_SCRIPT");
      std::string text = source == nullptr ? "{}" : source;
      if (text.empty() || text[0] != '{') {
        std::ifstream in(text);
        std::stringstream all;
        all << in.rdbuf();
        text = all.str();
      }
      worker.script = vorn::engine::parse_json(text);
      return worker.run();
    }
  } catch (const std::exception& e) {
    std::cerr << vorn::engine::dump_json(Json{{"error", e.what()}}) << std::endl;
    return 2;
  }
  std::cerr << "usage: vorn-engine-fake serve [OPTIONS] | worker" << std::endl;
  return 2;
}
