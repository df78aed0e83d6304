#include <ostream>
#include <string>

#include "common/files/read.hpp"
#include "engine/calibrate/calibrate.hpp"
#include "engine/json/json.hpp"
#include "engine/quant/json_text.hpp"
#include "engine/quant/weight_header.hpp"

namespace vorn::engine::calibrate {
namespace {

Ordered read_table(const std::string& path) {
  std::string text;
  try {
    text = files::read_regular(path, quant::kManifestCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing ||
        e.reason == files::ReadError::Reason::Unreadable) {
      throw std::runtime_error("cannot read calibration table");
    }
    throw;
  }
  return parse_json(text);
}

Plain run(std::string_view mode, const std::filesystem::path& request_path) {
  const Plain request = read_json(request_path);
  const Plain& schema = request.at("schema");
  if (!schema.is_string() || schema.get_ref<const std::string&>() != "vorn.engine.calibrate.request") {
    throw std::invalid_argument("unsupported calibrator request schema");
  }
  if (weight_header_integer<std::int64_t>(request.at("version")) != 1) {
    throw std::invalid_argument("unsupported calibrator request schema");
  }
  const Ordered table = read_table(request.at("table").get<std::string>());
  if (mode == "plan") return plan(table, request.at("cards"), request);
  if (mode == "select") {
    Plain documents = Plain::object();
    for (const auto& [id, path] : request.at("sources").items()) {
      documents[relative(id, true)] = read_json(path.get<std::string>());
    }
    Plain result = select(Plain(table), request.at("plan"), documents);
    result["tensor_count"] = static_cast<std::uint64_t>(result.at("picked").size());
    result.erase("metadata");
    result.erase("picked");
    return result;
  }
  if (mode == "assemble") {
    const std::string folder = request.at("folder").get<std::string>();
    return assemble(Plain(table), request.at("plan"), folder);
  }
  throw std::invalid_argument("calibrate operation must be plan, select or assemble");
}

}  // namespace

int command(std::string_view mode, const std::filesystem::path& request, std::ostream& out,
            std::ostream& err) {
  Plain document = Plain::object();
  document["schema"] = "vorn.engine.calibrate.result";
  document["version"] = 1;
  document["operation"] = std::string(mode);
  std::string kind;
  std::string message;
  try {
    document["result"] = run(mode, request);
    const std::string line = compact(document) + "\n";
    out << line;
    out.flush();
    if (out) return 0;
    kind = "CalibrationError";
    message = "cannot write the calibration result";
  } catch (const PlanError& e) {
    kind = "PlanError";
    message = e.what();
  } catch (const std::exception& e) {
    kind = "CalibrationError";
    message = e.what();
  }
  document.erase("result");
  document["error"] = {{"kind", kind}, {"message", message}};
  // A message can carry bytes of a bad document; the error line must still be written.
  err << document.dump(-1, ' ', false, Plain::error_handler_t::replace) << "\n";
  err.flush();
  return 2;
}

}  // namespace vorn::engine::calibrate
