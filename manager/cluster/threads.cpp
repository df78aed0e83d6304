#include "manager/cluster/threads.hpp"

#include "manager/cluster/channel.hpp"
#include "manager/cluster/members.hpp"
#include "manager/cluster/membership.hpp"
#include "manager/cluster/window.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

namespace vorn::ai::cluster {

void join_thread(const std::filesystem::path& home, const std::string& address, const std::string& code,
                 const SendMessage& send) {
  Joined joined;
  auto agent_lines = ensure_agent(home);
  if (!agent_lines) {
    joined.error = agent_lines.failure().message;
    send(std::move(joined));
    return;
  }
  auto main = join(home, address, code);
  if (!main) {
    joined.error = main.failure().message;
    send(std::move(joined));
    return;
  }
  joined.ok = true;
  joined.lines = joined_lines(home, *main);
  for (auto& line : *agent_lines) joined.lines.push_back(std::move(line));
  send(std::move(joined));
}

void remove_thread(const std::filesystem::path& home, const std::string& node, const SendMessage& send) {
  auto removed = remove_node(home, node);
  if (!removed) {
    send(ClusterDone{removed.failure().message});
  } else if (removed->not_told) {
    send(ClusterDone{"Removed " + removed->member.name + "; it did not hear it (" + *removed->not_told +
                     "): on it, Leave the cluster clears its side."});
  } else {
    send(ClusterDone{"Removed " + removed->member.name + ": it stopped its part and left."});
  }
}

void find_servers_thread(const std::vector<net::IpAddress>& extra, const SendMessage& send) {
  const auto targets = node::query_targets(node::discovery_port(), extra);
  Found found;
  for (const auto& t : targets) found.asked.push_back(channel::address_text(t));
  auto answers = node::discover(targets, std::chrono::milliseconds(1500));
  if (answers) found.servers = std::move(*answers);
  send(std::move(found));
}

void scan_thread(const std::filesystem::path& home, const std::vector<Member>& members, const SendMessage& send) {
  const auto results = ask_members(home, members);
  Scanned scanned;
  for (size_t i = 0; i < members.size() && i < results.size(); ++i) {
    scanned.lines.emplace_back(members[i].id, member_status_line(results[i]));
  }
  send(std::move(scanned));
}

void job_wait_thread(JobHandles job, const SendMessage& send) {
  if (job.input >= 0) ::close(job.input);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(job.pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  int code = 1;
  if (waited == job.pid) {
    if (WIFEXITED(status)) {
      code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      code = 130;
    }
  }
  send(JobExited{code});
  if (job.output >= 0) ::close(job.output);
  if (job.error >= 0) ::close(job.error);
}

bool start_detached(std::function<void()> work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace vorn::ai::cluster
