#include "manager/cluster/members.hpp"

#include "manager/cluster.hpp"
#include "manager/crypto.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/identity.hpp"
#include "manager/text.hpp"

#include <thread>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

constexpr size_t kFollowerChars = 200;

}  // namespace

std::optional<net::SocketAddress> parse_socket_address(std::string_view text) {
  if (!is_socket_address(text)) return std::nullopt;
  const auto colon = text.rfind(':');
  const auto ip = net::IpAddress::parse(address_ip(text));
  const auto port = text::parse_unsigned(text.substr(colon + 1), 65535);
  if (!ip || !port) return std::nullopt;
  return net::SocketAddress{*ip, static_cast<uint16_t>(*port)};
}

Result<channel::Channel> connect_member(const fs::path& home, const Member& member) {
  auto key = node::load_or_make_key(home);
  if (!key) return key.failure();
  const auto address = parse_socket_address(member.address);
  if (!address) return Failure::from_io(member.name + ": a bad address in cluster.json");
  channel::ConnectOptions options;
  options.control = true;
  // A key that does not decode expects nothing the other side can show: the key check fails.
  options.expected_key = crypto::from_base64url(member.key).value_or("");
  return channel::connect(*address, *key, options);
}

Result<Ordered> ask_member(const fs::path& home, const Member& member, const Ordered& request, int seconds) {
  auto connected = connect_member(home, member);
  if (!connected) return connected.failure();
  if (seconds <= 0) return Failure::from_io("cannot set a 0 duration timeout");
  const channel::Deadline deadline{std::chrono::seconds(seconds)};
  auto answer = channel::exchange(*connected, request, deadline);
  connected->socket.reset();
  if (!answer) return answer.failure();
  const Ordered* ok = json::member(*answer, "ok");
  if (answer->is_object() && ok != nullptr && ok->is_boolean() && ok->get<bool>()) return std::move(*answer);
  const Ordered* error = json::member(*answer, "error");
  // The other server's words become lines here: without its control characters.
  if (error != nullptr && error->is_string()) return Failure::from_io(clean_text(*error, channel::kMaxRefusal));
  return Failure::from_io("it refused without saying why");
}

Result<Ordered> status_request(const fs::path& home, const Member& member) {
  Ordered request = Ordered::object();
  request["op"] = "status";
  return ask_member(home, member, request, kStatusSeconds);
}

std::vector<Result<Ordered>> ask_members(const fs::path& home, const std::vector<Member>& members) {
  std::vector<Result<Ordered>> results(members.size(), Result<Ordered>(Failure::from_io("no answer")));
  std::vector<std::thread> threads;
  threads.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    try {
      threads.emplace_back([home, member = members[i], slot = &results[i]]() {
        try {
          *slot = status_request(home, member);
        } catch (...) {
          *slot = Failure::from_io("no answer");
        }
      });
    } catch (const std::system_error& error) {
      results[i] = Failure::from_io(std::string("cannot start a thread: ") + error.what());
      threads.emplace_back();
    }
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  return results;
}

std::string member_status_line(const Result<Ordered>& result) {
  if (!result) return "does not answer: " + result.failure().message;
  std::vector<node::Gpu> gpus;
  const Ordered* list = json::member(*result, "gpus");
  if (list != nullptr && list->is_array()) {
    for (const Ordered& entry : *list) {
      if (gpus.size() >= node::kMaxGpus) break;
      node::Gpu gpu;
      gpu.name = entry.is_object() ? node::text_field(entry, "name", 80) : "";
      const Ordered* memory = entry.is_object() ? json::member(entry, "memory") : nullptr;
      if (memory != nullptr && memory->is_number_unsigned()) gpu.memory = memory->get<uint64_t>();
      else if (memory != nullptr && memory->is_number_integer() && memory->get<int64_t>() >= 0)
        gpu.memory = static_cast<uint64_t>(memory->get<int64_t>());
      gpus.push_back(std::move(gpu));
    }
  }
  const Ordered* follower = json::member(*result, "follower");
  const std::string part = follower != nullptr && follower->is_string()
                               ? clean_text(*follower, kFollowerChars)
                               : "waiting for this server's model to start";
  return "answers · " + node::gpu_summary(gpus) + " · " + part;
}

Failure connect_hint(const Failure& failure, const std::string& other_side, const net::SocketAddress& tried) {
  const std::string& m = failure.message;
  const bool unreachable = m.find("nothing listens") != std::string::npos ||
                           m.find("does not answer") != std::string::npos ||
                           m.find("cannot connect") != std::string::npos ||
                           m.find("is not an vorn-ai") != std::string::npos;
  if (!unreachable) return failure;
  const std::string where = channel::address_text(tried);
  return Failure{m + ". Check that " + where + " is " + other_side +
                     "'s address as its Let a server join screen (or `vorn-ai cluster open`) shows it, that its "
                     "agent runs, and that TCP " + std::to_string(tried.port) + " passes the firewalls between the "
                     "servers",
                 failure.code};
}

}  // namespace vorn::ai::cluster
