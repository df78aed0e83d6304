#include "transcriber/asr/tools/folder.hpp"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/blake3/blake3.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"

namespace vorn::asr::tools {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

namespace {

const char* dtype_word(kernels::tensor::Dtype d) {
  switch (d) {
    case kernels::tensor::Dtype::F32:
      return "f32";
    case kernels::tensor::Dtype::Q7b32:
      return "q7b32";
    case kernels::tensor::Dtype::Q4b32:
      return "q4b32";
    case kernels::tensor::Dtype::T2b128:
      return "t2b128";
  }
  return "";
}

}  // namespace

Folder read_folder(const std::string& path) {
  Folder f;
  const auto text = read_file(path + "/manifest.json");
  auto manifest = bundle::manifest::Manifest::parse(std::string(text.begin(), text.end()));
  if (!manifest) throw std::runtime_error(manifest.error().text());
  for (const auto& p : manifest->parts) {
    f.parts.push_back(read_file(path + "/" + p.file));
    if (f.parts.back().size() != p.bytes) {
      throw std::runtime_error(p.file + ": " + std::to_string(f.parts.back().size()) +
                               " bytes, the manifest gives " + std::to_string(p.bytes));
    }
    if (blake3::hex_digest(f.parts.back()) != p.blake3) {
      throw std::runtime_error(p.file + ": BLAKE3 differs from the manifest");
    }
  }
  for (const auto& p : f.parts) f.part_records.push_back({p.data(), p.size()});
  for (const auto& [name, t] : manifest->tensors) {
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
  for (const auto& [name, t] : manifest->tensors) {
    f.tensors.push_back({f.names[i].c_str(), dtype_word(t.dtype), f.shapes[i].data(),
                         static_cast<std::uint32_t>(f.shapes[i].size()),
                         static_cast<std::uint32_t>(t.part), t.offset});
    ++i;
  }
  std::ifstream gf(path + "/geometry.json");
  if (gf) {
    const auto j = nlohmann::json::parse(gf);
    Geometry& g = f.geometry;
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
  }
  return f;
}

std::unique_ptr<vorn_asr_handle> Folder::open(const std::string& backend, int threads) const {
  return open_recognizer(part_records.data(), static_cast<std::uint32_t>(part_records.size()),
                         tensors.data(), static_cast<std::uint32_t>(tensors.size()),
                         backend.c_str(), threads, geometry);
}

}  // namespace vorn::asr::tools
