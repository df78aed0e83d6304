#include "engine/quant/formats.hpp"
#include "engine/quant/errors.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace vorn::quant {

namespace {

Code read_code(const std::string& name, const nlohmann::json& spec) {
  Code code;
  code.rule = spec.value("rule", std::string("table"));
  code.name = name;
  const bool table = code.rule == "table";
  if (table) code.sign = spec.at("sign").get<std::string>();
  code.l = spec.at("L").get<std::int32_t>();
  code.v = spec.at("V").get<std::int32_t>();
  bool ok = (code.v == 1 || code.v == 2) && code.l <= 24;
  if (table) {
    code.q = spec.at("Q").get<std::int32_t>();
    ok = ok && code.q >= 1 && code.q <= code.l && (code.sign == "s0" || code.sign == "h1");
  } else {
    code.q = 0;
    ok = ok && code.rule == "1mad" && code.v == 1 && code.l == 16;
  }
  if (!ok) fail("formats.json: trellis code " + name + " is out of range");
  return code;
}

Format read_format(const nlohmann::json& spec) {
  Format format;
  format.name = spec.at("name").get<std::string>();
  format.family = spec.at("family").get<std::string>();
  format.canonical = spec.at("canonical").get<std::string>();
  format.bits = spec.at("bits").get<std::int32_t>();
  format.lo = spec.value("lo", 0);
  format.hi = spec.value("hi", 0);
  format.levels = spec.value("levels", 0);
  format.code = spec.value("code", std::string());
  if (spec.contains("block")) {
    const auto& block = spec.at("block");
    format.block = {block.at(0).get<std::int32_t>(), block.at(1).get<std::int32_t>()};
  }
  format.scale_dtypes = spec.at("scale_dtypes").get<std::vector<std::string>>();
  return format;
}

bool has_code(const Registry& registry, const std::string& name) {
  for (const auto& code : registry.codes) {
    if (code.name == name) return true;
  }
  return false;
}

}  // namespace

Registry parse_registry(std::string_view text) {
  const auto doc = nlohmann::json::parse(text.begin(), text.end(), nullptr, true, false);
  Registry registry;
  registry.registry_version = doc.at("registry_version").get<std::int32_t>();
  registry.group = doc.at("group").get<std::int32_t>();
  const auto codes = doc.value("codes", nlohmann::json::object());
  for (const auto& [name, spec] : codes.items()) registry.codes.push_back(read_code(name, spec));
  for (const auto& spec : doc.at("formats")) registry.formats.push_back(read_format(spec));
  for (const auto& format : registry.formats) {
    if (format.family == "trellis" && !has_code(registry, format.code)) {
      fail("formats.json: " + format.name + " names unknown trellis code '" + format.code + "'");
    }
  }
  return registry;
}

const Registry& registry() {
  static const Registry kInstance = parse_registry(formats_json());
  return kInstance;
}

int registry_version() {
  return registry().registry_version;
}

int group_size() {
  return registry().group;
}

const Format& format(std::string_view name) {
  for (const auto& entry : registry().formats) {
    if (entry.name == name) return entry;
  }
  fail("unknown weight format " + std::string(name));
}

const Code& code(std::string_view name) {
  for (const auto& entry : registry().codes) {
    if (entry.name == name) return entry;
  }
  fail("unknown trellis code " + std::string(name));
}

}  // namespace vorn::quant
