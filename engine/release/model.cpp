#include "engine/release/model.hpp"

#include <stdexcept>

#include "engine/entry/exact_integer.hpp"
#include "engine/release/inventory.hpp"

namespace vorn::engine::release {
namespace {

void check_same(const std::filesystem::path& folder, const Json& expected, const TrustedKeys& keys,
                const char* message) {
  if (dump_json(model_metadata(folder, keys)) != dump_json(expected)) {
    throw std::invalid_argument(message);
  }
}

}  // namespace

Json model_metadata(const std::filesystem::path& folder, const TrustedKeys& keys) {
  const auto manifest = folder / kModelManifest;
  ordinary(manifest, false);
  Json payload = signed_value(read(manifest), keys);
  const auto& schema = payload.at("schema");
  const auto& version = payload.at("version");
  const bool supported = schema == Json("vorn.bundle") && version.is_number_integer() &&
                         exact_integer<int>(version) == 1 && payload.at("kind") == Json("model");
  if (!supported) throw std::invalid_argument("model: unsupported signed model manifest");
  return payload;
}

void verify_model(const std::filesystem::path& folder, const Json& expected,
                  const TrustedKeys& keys) {
  check_same(folder, expected, keys, "model: selected signed profile changed before loading");
  verify_files(folder, expected.at("files"), {kModelManifest});
  check_same(folder, expected, keys, "model: selected signed profile changed during verification");
}

}  // namespace vorn::engine::release
