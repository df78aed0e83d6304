// asr_run BUNDLE SAMPLES [--backend NAME] [--threads N] [--dump DIR]
// Opens a speech bundle folder with the native recogniser (the geometry from the folder's
// geometry.json when present, else the shipped one), recognises raw little-endian f32
// samples at 16 kHz and prints the steps as JSON. --dump writes the mel features, the
// encoder output and the joint encoder rows as raw f32 files, for the NumPy oracle.

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "transcriber/asr/recognizer.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"

namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

const char* dtype_word(vorn::kernels::tensor::Dtype d) {
  switch (d) {
    case vorn::kernels::tensor::Dtype::F32: return "f32";
    case vorn::kernels::tensor::Dtype::Q7b32: return "q7b32";
    case vorn::kernels::tensor::Dtype::Q4b32: return "q4b32";
    case vorn::kernels::tensor::Dtype::T2b128: return "t2b128";
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: asr_run BUNDLE SAMPLES [--backend NAME] [--threads N] [--dump DIR]\n";
    return 2;
  }
  const std::string folder = argv[1], samples_path = argv[2];
  std::string backend = "", dump;
  int threads = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--backend") backend = argv[i + 1];
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--dump") dump = argv[i + 1];
  }
  const auto text = read_file(folder + "/manifest.json");
  auto manifest = vorn::bundle::manifest::Manifest::parse(std::string(text.begin(), text.end()));
  if (!manifest) throw std::runtime_error(manifest.error().text());

  std::vector<std::vector<std::uint8_t>> parts;
  std::vector<vorn_asr_part> records;
  for (const auto& p : manifest->parts) {
    parts.push_back(read_file(folder + "/" + p.file));
    if (vorn::blake3::hex_digest(parts.back()) != p.blake3) {
      throw std::runtime_error(p.file + ": BLAKE3 differs from the manifest");
    }
  }
  for (const auto& p : parts) records.push_back({p.data(), p.size()});
  std::vector<std::vector<std::int64_t>> shapes;
  std::vector<vorn_asr_tensor> tensors;
  for (const auto& [name, t] : manifest->tensors) {
    shapes.emplace_back(t.shape.begin(), t.shape.end());
  }
  std::size_t i = 0;
  for (const auto& [name, t] : manifest->tensors) {
    tensors.push_back({name.c_str(), dtype_word(t.dtype), shapes[i].data(),
                       static_cast<std::uint32_t>(shapes[i].size()),
                       static_cast<std::uint32_t>(t.part), t.offset});
    ++i;
  }
  vorn::asr::Geometry g;
  std::ifstream gf(folder + "/geometry.json");
  if (gf) {
    const auto j = nlohmann::json::parse(gf);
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
  auto handle = vorn::asr::open_recognizer(records.data(), static_cast<std::uint32_t>(records.size()),
                                           tensors.data(), static_cast<std::uint32_t>(tensors.size()),
                                           backend.c_str(), threads, g);
  const auto raw = read_file(samples_path);
  std::vector<float> samples(raw.size() / 4);
  std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  auto& model = *handle->model;
  std::vector<vorn::asr::Step> steps;
  if (!dump.empty()) {
    const auto feats = model.features(samples.data(), static_cast<std::int64_t>(samples.size()));
    write_floats(dump + "/features.f32", feats);
    const int t = model.run_subsampler(feats);
    write_floats(dump + "/subsampled.f32", model.read_buffer("stream", std::int64_t{t} * g.width));
    model.run_encoder(t);
    write_floats(dump + "/encoder.f32", model.read_buffer("stream", std::int64_t{t} * g.width));
    write_floats(dump + "/joint.f32", model.read_buffer("joint", std::int64_t{t} * g.joint));
    steps = model.run_decoder(t);
  } else {
    steps = model.recognize(samples.data(), static_cast<std::int64_t>(samples.size()));
  }
  nlohmann::json out;
  out["backend"] = handle->backend_name;
  out["threads"] = handle->backend->threads();
  out["steps"] = nlohmann::json::array();
  for (const auto& s : steps) out["steps"].push_back({s.token, s.duration});
  std::cout << out.dump() << "\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "asr_run: " << e.what() << "\n";
  return 1;
}
