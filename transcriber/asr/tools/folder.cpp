#include "transcriber/asr/tools/folder.hpp"

#include <limits>
#include <stdexcept>

#include "common/files/read.hpp"
#include "transcriber/pelko/bundle/folder.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"

namespace vorn::asr::tools {
namespace {

// Raw sample files of the tools: 30 s of 16 kHz floats and far more.
constexpr std::uint64_t kSamplesCap = 1ull << 30;

[[noreturn]] void fail(const bundle::Error& e) {
  throw std::runtime_error(e.text());
}

// Reads every part whole, through the bundle reader's checks (plain files of the listed
// size, never links, digests compared).
std::vector<std::vector<std::uint8_t>> read_parts(bundle::folder::Opened& opened) {
  const auto& parts = opened.manifest.parts;
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.bytes;
  if (auto fits = bundle::folder::fits_in_memory("the bundle's parts", total); !fits) {
    fail(fits.error());
  }
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto bytes = bundle::folder::read_part(opened.parts[i], parts[i]);
    if (!bytes) fail(bytes.error());
    out.push_back(std::move(*bytes));
  }
  return out;
}

}  // namespace

Geometry geometry_of(const std::string& folder) {
  auto read = bundle::folder::read_geometry(folder);
  if (!read) fail(read.error());
  Geometry g;
  if (!*read) return g;
  const auto& r = **read;
  // A size the file leaves out keeps the shipped value.
  auto take = [](std::uint64_t given, int& size) {
    if (given != 0) size = static_cast<int>(given);
  };
  take(r.width, g.width);
  take(r.layers, g.layers);
  take(r.ff, g.ff);
  take(r.heads, g.heads);
  take(r.head_width, g.head_width);
  take(r.kernel, g.kernel);
  take(r.sub_channels, g.sub_channels);
  take(r.joint, g.joint);
  take(r.predictor, g.predictor);
  take(r.tokens, g.tokens);
  take(r.durations, g.durations);
  return g;
}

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
  f.geometry = geometry_of(path);
  return f;
}

std::unique_ptr<vorn_asr_handle> Folder::open(const std::string& backend, int threads) const {
  return open_recognizer(part_records.data(), static_cast<std::uint32_t>(part_records.size()),
                         tensors.data(), static_cast<std::uint32_t>(tensors.size()),
                         backend.c_str(), threads, geometry);
}

}  // namespace vorn::asr::tools
