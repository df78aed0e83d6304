#pragma once
// File requests of the client, confined to the agent's home folder: paths are normalised
// by text, checked against the home folder, resolved on disk so that no link leads out,
// and finally opened beneath the home folder one component at a time without following
// links, so that a link swapped in after the checks cannot lead out either.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::guest {

// The most components a file request's path may have.
inline constexpr std::size_t kMaxPathComponents = 2048;

// The folder holding `path`: everything before its last "/", and "/" when that is the root
// or there is no "/".
std::string parent_of(std::string_view path);

class EventQueue;
struct AgentState;
struct IdentityUser;

struct FileArea {
  std::string home;       // absolute, normalised by text
  std::string home_real;  // `home` with links resolved (or `home` when that fails)
  std::string work;       // home/work: relative paths start here
};

// Lexical normalisation: always absolute, no "." or ".." parts, no repeated or trailing
// separators, ".." never above "/".
std::string normalize_path(std::string_view path);
std::string join_path(std::string_view base, std::string_view rest);

// Builds the area from the current folder and the home argument.
FileArea make_file_area(std::string_view cwd, std::string_view home_arg);

struct PathResult {
  bool ok = false;
  std::string value;  // the path, or the failure text
  static PathResult path(std::string p) { return {true, std::move(p)}; }
  static PathResult failure(std::string m) { return {false, std::move(m)}; }
};

bool is_inside(const FileArea& area, std::string_view path);
PathResult resolve_path(const FileArea& area, std::string_view path);
PathResult resolve_parent(const FileArea& area, std::string_view client, std::string_view folder);
PathResult resolve_file(const FileArea& area, std::string_view client, bool make_folders);
PathResult resolve_folder(const FileArea& area, std::string_view client);

// Opens `path` (resolved, inside the area) beneath the home folder without following a
// link anywhere on the way: every folder is opened with O_NOFOLLOW, and so is the file.
// The descriptor, or -1 with `err` set.
int open_in_area(const FileArea& area, const std::string& path, int flags, unsigned mode, int& err);

// The words that stand for a system error in file messages.
std::string io_error_text(int err);

struct ReadRequest {
  std::string id;
  std::string path;
  std::uint64_t max = 2000000;
};

struct WriteRequest {
  std::string id;
  std::string path;
  std::string data;
  std::optional<std::uint32_t> mode;
};

// Both run on the file worker and send exactly one event.
void read_file(const ReadRequest& req, const AgentState& state, EventQueue& events);
void write_file(const WriteRequest& req, const AgentState& state, EventQueue& events);

}  // namespace vorn::guest
