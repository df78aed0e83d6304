#include "engine/api/outputs/output_format.hpp"

namespace vorn::engine::api {

Events OutputFormat::progress(Choice& /*choice*/, const Json& /*metrics*/) { return {}; }

Json OutputFormat::error(const Error& error) const { return error.body(); }

Events OutputFormat::failure(const Error& error) { return {{"", error.body()}}; }

std::string OutputFormat::done() const { return {}; }

std::string event_text(const std::pair<std::string, Json>& event) {
  std::string text;
  if (!event.first.empty()) text += "event: " + event.first + "\n";
  text += "data: " + dump_json(event.second) + "\n\n";
  return text;
}

}  // namespace vorn::engine::api
