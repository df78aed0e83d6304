#pragma once
// The engine's launch plan: the command line, the whole environment, the working folder and
// the part of the service record known before the engine runs, built from state.json, the
// engine's engine.json, the inherited environment, the format's settings and the GPUs.
//
// Failures come only through the result; notes for the user are printed while planning.
// Inherited variables whose name or value is not UTF-8 text are dropped (the plan is handed
// on as JSON text). The plan's JSON form is compact, its "env" in byte order of the names.

#include "manager/cluster/follower_start.hpp"
#include "manager/failure.hpp"
#include "manager/json_util.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::service {

// What a plan is for.
enum class PlanRole { Launch, BootUnit, Follower };

struct Prepared {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // byte order of the names
  std::string cwd;
  json::Ordered service = json::Ordered::object();
};

struct PlanRequest {
  std::string model;
  std::string format;
  std::optional<uint16_t> port;
  bool is_public = false;
  std::optional<std::string> layout;
  PlanRole role = PlanRole::Launch;
  // The follower role's leader, run key file, mode and shared settings.
  cluster::FollowerStart follower = {};
};

Result<Prepared> prepare(const std::filesystem::path& home, const PlanRequest& request);

// One compact JSON object: "argv", "env", "cwd", "service".
std::string prepared_to_json(const Prepared& plan);
// The plan a supervisor reads from its standard input: one JSON object, only white space
// after it. The Failure's text is the JSON reader's message with its position, or
// "the plan has no {}" for a plan without its command, model, port or public member.
Result<Prepared> prepared_from_json(std::string_view text);

// Every "{dir}" of `value` replaced by `dir`.
std::string fill_dir(const std::string& value, const std::string& dir);
// The indices of at most `count` GPUs with the most free memory, in index order.
std::vector<std::string> gpus_by_free_memory(uint32_t count);
// The same over the output of nvidia-smi's index,memory.free query.
std::vector<std::string> gpus_by_free_memory(uint32_t count, const std::string& csv);

// The port of a plan or record: the low 16 bits of a non-negative whole number, else `absent`.
uint16_t port_of(const json::Ordered& record, uint16_t absent);

}  // namespace vorn::ai::service
