#pragma once
// What a main server and a node compare before the node runs its part of a model, and which
// of the main server's environment entries travel to the node.
//
// The model manifest names every regular file of a format's part folders with its size and,
// for files of at most 1 MiB, its SHA-256 ("-" for larger files, "?" for a file that cannot be
// read): one line per file, "path<TAB>size<TAB>hash", sorted by bytes, joined with line feeds
// and hashed. So the names and sizes of all files count, the contents of the small ones (the
// configuration, the tokenizer), but not the contents of the weights.

#include "manager/failure.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::ai::cluster {

inline constexpr uint64_t kManifestHashLimit = 1048576;

// The manifest (64 hex digits) of an installed format, or "{model} {format} is not installed
// here".
Result<std::string> model_manifest(const std::filesystem::path& home, const std::string& model,
                                   const std::string& format);

// The unsorted lines of the part folders under `base`. A part that is not a plain relative
// path (absolute, or holding "..") is skipped: it could only lead out of the model's folder.
std::vector<std::string> manifest_lines(const std::filesystem::path& base, const std::vector<std::string>& parts);
// The lines sorted, joined with "\n" and hashed.
std::string manifest_of(std::vector<std::string> lines);

// Whether an environment entry may travel from a main server to a node: a VORN_ or INFERENCE_
// name of letters, digits and "_" that is not one of this server's own (paths, origins,
// cluster and secret entries), and a value without "/" or NUL.
bool shareable_env(std::string_view name, std::string_view value);
// The entries of a launch plan's environment that shareable_env lets pass.
std::map<std::string, std::string> env_for_nodes(const std::map<std::string, std::string>& env);

}  // namespace vorn::ai::cluster
