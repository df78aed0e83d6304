#include "manager/cluster/serve.hpp"

#include "manager/cluster/admission.hpp"
#include "manager/cluster/file.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/cluster/refusal_log.hpp"
#include "manager/cluster/listener.hpp"
#include "manager/cluster/lock.hpp"
#include "manager/crypto.hpp"
#include "manager/hardware.hpp"
#include "manager/home.hpp"
#include "manager/json_read.hpp"
#include "manager/node/agent_run.hpp"
#include "manager/node/discovery.hpp"
#include "manager/node/follower.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace vorn::ai::cluster {
namespace {

namespace fs = std::filesystem;
using json::Ordered;

// The name this server records for a node with the key, or nothing when it is not one of its
// nodes. Keys are compared in full.
const std::string* member_name(const ClusterFile& known, const std::string& peer_key) {
  if (known.main) return nullptr;
  for (const Member& node : known.nodes) {
    if (node.key_bytes() == peer_key) return &node.name;
  }
  return nullptr;
}

bool is_main(const ClusterFile& known, const std::string& peer_key) {
  return known.main && known.main->key_bytes() == peer_key;
}

void log_out(std::string_view text) { node::log_line(STDOUT_FILENO, text); }

// The "leave" of a node: it goes from this server's list.
Result<Ordered> drop_node(const fs::path& home, const std::string& peer_key) {
  auto lock = cluster_lock(home);
  if (!lock) return lock.failure();
  ClusterFile file = load(home);
  std::string key_text;
  for (const Member& m : file.nodes) {
    if (m.key_bytes() == peer_key) key_text = m.key;
  }
  std::erase_if(file.nodes, [&](const Member& m) { return m.key == key_text; });
  if (auto saved = save(home, file); !saved) return saved.failure();
  return ok_answer();
}

Result<Ordered> dispatch(const fs::path& home, const ClusterFile& known, const std::string& peer_key,
                         const Ordered& request,
                         const node::SharedStatus& status, std::string& op) {
  const Ordered* op_value = json::member(request, "op");
  op = op_value != nullptr && op_value->is_string() ? op_value->get<std::string>() : "";
  if (op == "status") {
    const Ordered body = status.copy();
    Ordered answer = ok_answer();
    answer["name"] = hardware::host_name();
    answer["version"] = update::kVersion;
    const Ordered* gpus = json::member(body, "gpus");
    answer["gpus"] = gpus != nullptr ? *gpus : Ordered(nullptr);
    const Ordered* model = json::member(body, "model");
    answer["model"] = model != nullptr ? *model : Ordered(nullptr);
    const auto follower = load_follower(home);
    answer["follower"] = follower ? Ordered(follower_text(*follower)) : Ordered(nullptr);
    return answer;
  }
  if (op == "start" || op == "stop" || op == "remove") {
    if (!is_main(known, peer_key)) return Failure::from_io("only this server's main server asks that");
    if (op == "remove") {
      leave_here(home);
      return ok_answer();
    }
    if (op == "start") return start_follower(home, request);
    if (op == "stop") {
      Ordered answer = ok_answer();
      answer["stopped"] = stop_follower(home);
      return answer;
    }
    return Failure::from_io("`" + op + "` is not available in this build");
  }
  if (op == "leave") {
    if (member_name(known, peer_key) == nullptr) return Failure::from_io("only a node of this server leaves it");
    return drop_node(home, peer_key);
  }
  return Failure::from_io("an unknown request " + text::quoted(op) +
                          ": a newer vorn-ai on the other server? `vorn-ai update` on both");
}

Status serve(const fs::path& home, const node::NodeKey& key, vorn::files::Fd socket, const net::IpAddress& peer,
             const node::SharedStatus& status) {
  const int one = 1;
  (void)::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  channel::AnswerOptions options;
  std::optional<channel::CodeKey> code;
  options.admit = [&](channel::Purpose purpose, const std::string& peer_key) {
    Admission admission = admit(home, key, purpose, peer_key, peer);
    code = admission.code;
    return admission.refusal;
  };
  options.join_code = [&]() { return code; };
  auto answered = channel::answer(std::move(socket), key, options);
  if (!answered) return answered.failure();
  channel::Channel& connection = answered->channel;
  const channel::Deadline deadline(channel::kRequestTime);
  auto request = channel::receive(connection, deadline);
  if (!request) return request.failure();
  if (answered->purpose == channel::Purpose::Join) {
    // A join connection was admitted with a code key; without one the handshake would have failed.
    if (!code) return Failure::from_io("a join connection without a code");
    return record_join(home, key, connection, *request, peer, *code, deadline);
  }
  const ClusterFile known = load(home);
  std::string op;
  auto result = dispatch(home, known, connection.peer_key, *request, status, op);
  if (op != "status") {
    const std::string* name = member_name(known, connection.peer_key);
    const std::string who = name != nullptr ? *name : (known.main ? known.main->name : std::string());
    log_out(node::clean_text(op, 64) + " from " + who + ": " + (result ? std::string("done") : result.failure().message));
  }
  Ordered answer = ok_answer();
  if (result) {
    answer = std::move(*result);
  } else {
    answer["ok"] = false;
    answer["error"] = result.failure().message;
  }
  // A start's work may take minutes (it stops what ran here first); its answer gets a fresh
  // deadline of its own.
  if (op == "start") return channel::send(connection, answer, channel::Deadline(channel::kStartTime));
  return channel::send(connection, answer, deadline);
}

}  // namespace

Ordered ok_answer() {
  Ordered answer = Ordered::object();
  answer["ok"] = true;
  return answer;
}

namespace {

// Never destroyed: detached connection threads and the flusher use it until the process ends.
RefusalLog& refusals() {
  static RefusalLog& log = *new RefusalLog(log_out);
  return log;
}

}  // namespace

void serve_connection(const fs::path& home, const node::NodeKey& key, vorn::files::Fd socket,
                      const net::IpAddress& peer, const node::SharedStatus& status) {
  const auto served = serve(home, key, std::move(socket), peer, status);
  // A client that closes before it says anything (a port scan, a client that gave up) leaves
  // no line.
  if (served || served.failure().message == "the other side closed the connection") return;
  refusals().note(peer.text(), served.failure().message, RefusalLog::Clock::now());
}

Status spawn_connection(const fs::path& home, vorn::files::Fd listener, std::shared_ptr<node::SharedStatus> status) {
  auto key = node::load_or_make_key(home);
  if (!key) return key.failure();
  auto shared_key = std::make_shared<node::NodeKey>(*key);
  std::thread([home, listener = std::move(listener), shared_key, status]() {
    ConnectionLimits limits;
    AcceptLoop loop;
    loop.listener = listener.get();
    loop.limits = &limits;
    loop.serve = [&](vorn::files::Fd socket, const net::IpAddress& peer) {
      serve_connection(home, *shared_key, std::move(socket), peer, *status);
    };
    accept_loop(loop);
  }).detach();
  // Summaries of refusals are written when their minute is over, also when no connection
  // comes after it.
  static std::once_flag flusher;
  std::call_once(flusher, []() {
    std::thread([]() {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        refusals().flush(RefusalLog::Clock::now());
      }
    }).detach();
  });
  return done();
}

}  // namespace vorn::ai::cluster
