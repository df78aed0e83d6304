// Session drafts: the last chat exchange of each session and the last chat body of each
// tenant scope, kept in memory so that a client can have the worker prepare the next turn
// (a "draft" request nobody waits for) while its user is still typing. What is kept is
// bounded by 512 entries of each kind and by a byte budget over both kinds together; the
// entry stored longest ago leaves first.
//
// Failures: `start` answers false for everything it cannot extend; the chat plan's refusals
// and the hub's (api::Error) pass through.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "engine/api/server/config.hpp"
#include "engine/api/server/hub.hpp"
#include "engine/api/server/tenancy.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine::api {

// The most bytes (compact JSON text) of remembered bodies and messages kept at once.
inline constexpr std::uint64_t kDraftBytes = std::uint64_t{256} << 20;
// The most sessions, and the most tenant scopes, kept.
inline constexpr std::size_t kDraftEntries = 512;

class Drafts {
 public:
  explicit Drafts(Hub& hub, std::uint64_t budget = kDraftBytes);

  // 1 to 200 characters, each an ASCII letter, a digit, "_" or "-".
  static bool name(const std::string& text);

  void seen(const Json& body, const CacheTenant& tenant);
  void remember(const std::string& session, const Json& body, const Json& message);
  bool start(const Json& body, const Config& settings, const CacheTenant& tenant);
  void cancel(const std::string& id, const CacheTenant& tenant);

  // What is kept, for tests.
  std::size_t sessions() const;
  std::size_t chats() const;
  std::uint64_t bytes() const;

  struct Entry {
    Json body;
    Json message;
    std::uint64_t bytes = 0;
    std::uint64_t stamp = 0;
  };

  struct State {
    std::mutex lock;
    std::map<std::string, Entry> sessions;
    std::list<std::string> session_order;
    std::map<std::string, std::string> running;
    std::map<std::string, Entry> chats;
    std::list<std::string> chat_order;
    std::uint64_t bytes = 0;
    std::uint64_t budget = kDraftBytes;
    std::uint64_t stamps = 0;
  };

 private:
  bool offered() const;

  Hub& hub_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::engine::api
