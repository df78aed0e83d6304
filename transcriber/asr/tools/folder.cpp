#include "transcriber/asr/tools/folder.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/blake3/blake3.hpp"
#include "common/files/read.hpp"
#include "transcriber/pelko/bundle/folder.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"

namespace vorn::asr::tools {
namespace {

// Raw sample files of the tools: 30 s of 16 kHz floats and far more.
constexpr std::uint64_t kSamplesCap = 1ull << 30;
constexpr std::uint64_t kGeometryCap = 1 << 20;

[[noreturn]] void fail(const bundle::Error& e) {
  throw std::runtime_error(e.text());
}

// Reads every part whole, through the bundle reader's checks (plain files of the listed
// size, never links), and compares its digest.
std::vector<std::vector<std::uint8_t>> read_parts(bundle::folder::Opened& opened) {
  const auto& parts = opened.manifest.parts;
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.bytes;
  if (auto fits = bundle::folder::fits_in_memory("the bundle's parts", total); !fits) {
    fail(fits.error());
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(parts[i].bytes));
    blake3::Hasher hasher;
    auto streamed = bundle::folder::stream(opened.parts[i], parts[i],
                                           [&](std::span<const std::uint8_t> chunk) {
                                             hasher.update(chunk);
                                             bytes.insert(bytes.end(), chunk.begin(), chunk.end());
                                             return bundle::ok_status();
                                           });
    if (!streamed) fail(streamed.error());
    if (auto checked = bundle::folder::check_digest(parts[i], hasher.hex()); !checked) {
      fail(checked.error());
    }
    out.push_back(std::move(bytes));
  }
  return out;
}

Geometry read_geometry(const std::string& path, Geometry g) {
  std::string text;
  try {
    text = files::read_regular(path, kGeometryCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing) return g;
    throw std::runtime_error(e.what());
  }
  const auto j = nlohmann::json::parse(text);
  g.width = j.at("width");
  g.layers = j.at("layers");
  g.ff = j.at("ff");
  g.heads = j.at("heads");
  g.head_width = j.at("head_width");
  g.kernel = j.at("kernel");
  g.sub_channels = j.at("sub_channels");
  g.joint = j.at("joint");
  g.predictor = j.at("predictor");
  g.tokens = j.at("tokens");
  g.durations = j.at("durations");
  return g;
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::string& path) {
  try {
    const std::string bytes = files::read_regular(path, kSamplesCap);
    return {bytes.begin(), bytes.end()};
  } catch (const files::ReadError& e) {
    throw std::runtime_error(e.what());
  }
}

Folder read_folder(const std::string& path) {
  Folder f;
  auto opened = bundle::folder::open(path);
  if (!opened) fail(opened.error());
  f.parts = read_parts(*opened);
  const auto& manifest = opened->manifest;
  for (const auto& p : f.parts) f.part_records.push_back({p.data(), p.size()});
  for (const auto& [name, t] : manifest.tensors) {
    // The recogniser takes the part index as 32 bits: a larger one must not wrap onto a
    // part that exists.
    if (t.part > std::numeric_limits<std::uint32_t>::max()) {
      throw std::runtime_error(name + ": part index " + std::to_string(t.part) +
                               " does not fit in 32 bits");
    }
    f.names.push_back(name);
    f.shapes.emplace_back(t.shape.begin(), t.shape.end());
  }
  std::size_t i = 0;
  for (const auto& [name, t] : manifest.tensors) {
    f.tensors.push_back({f.names[i].c_str(), bundle::manifest::dtype_word(t.dtype),
                         f.shapes[i].data(), static_cast<std::uint32_t>(f.shapes[i].size()),
                         static_cast<std::uint32_t>(t.part), t.offset});
    ++i;
  }
  f.geometry = read_geometry(path + "/geometry.json", f.geometry);
  return f;
}

std::unique_ptr<vorn_asr_handle> Folder::open(const std::string& backend, int threads) const {
  return open_recognizer(part_records.data(), static_cast<std::uint32_t>(part_records.size()),
                         tensors.data(), static_cast<std::uint32_t>(tensors.size()),
                         backend.c_str(), threads, geometry);
}

}  // namespace vorn::asr::tools
