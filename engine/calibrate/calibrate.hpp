// `vorn-engine calibrate plan|select|assemble REQUEST.json`: fitting a pre-quantized model to
// the GPUs of a machine. Nothing here probes hardware or runs the model: GPU and host memory
// are the request's figures, sizes and divergences the calibration table's.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::engine::calibrate {

// The plain form keeps members in ascending byte order of their keys; the ordered form in
// the order of the source text (the calibration table as the command reads it).
using Plain = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The machine cannot hold the plan.
class PlanError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Runs one mode and writes the result document (one compact line) to `out`, returning 0, or
// an error document to `err`, returning 2. Never throws for an error of the modes.
int command(std::string_view mode, const std::filesystem::path& request, std::ostream& out,
            std::ostream& err);

// Mode "plan": the best combination of group options that fits the cards, with its summary
// and the engine environment ({"env", "plan", "summary"}).
Plain plan(const Ordered& table, const Plain& cards, const Plain& request);
Plain summary(const Plain& plan);
Plain environment(const Plain& table, const Plain& plan);

// Which source supplies each tensor under the plan's choice, what to fetch from each, and
// the new index ("vrq") or container manifest ("container") with its shard links.
Plain select(const Plain& table, const Plain& plan, const Plain& documents);

// Mode "assemble": checks the fetched sources in `folder`, writes the new index or container
// and plan.json, and prunes unused weight files ({"folder", "kind", "model_path", "plan",
// "tensors"}).
Plain assemble(const Plain& table, const Plain& plan, const std::filesystem::path& folder);

// A count or byte count of the table, a request or a document: a JSON integer in
// 0 .. 2^63-1, else std::runtime_error "Weight header requires a nonnegative representable
// integer".
std::uint64_t integer(const Plain& value);
std::uint64_t integer(const Ordered& value);

// The request's override of `name`: absent, null or 0 give the default.
std::uint64_t option(const Plain& request, const char* name, std::uint64_t fallback);
// "2 MB", "9.5 GB", "12 GB".
std::string size_string(std::uint64_t bytes);
// The value in fixed notation with `decimals` decimals, correctly rounded; throws
// "calibrator number is out of range" past 512 characters.
std::string fixed(double value, int decimals);

// The path rule for texts taken from requests and documents: relative, no "..", and with
// `single` one path component. Returns the text unchanged.
std::string relative(const std::string& text, bool single);

// Files.
Plain read_json(const std::filesystem::path& path);
void write_json(const std::filesystem::path& target, const Plain& value);
// What write_json puts in a file (one space of indent per level, then a newline), and the
// writing of such a text through the staging file `<target>.new`.
std::string json_file_text(const Plain& value);
void write_text(const std::filesystem::path& target, const std::string& text);
std::filesystem::path within(const std::filesystem::path& root, const std::string& text);
void clean_tree(const std::filesystem::path& root, const std::string& name);
// Makes a folder's entries (names created, renamed or removed in it) durable.
void sync_folder(const std::filesystem::path& folder);
// Compact text of a plain value (no spaces or line breaks; non-ASCII as is).
std::string compact(const Plain& value);

}  // namespace vorn::engine::calibrate
