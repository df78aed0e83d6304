// asr_run BUNDLE SAMPLES [--backend NAME] [--threads N] [--dump DIR]
// Opens a speech bundle folder with the native recogniser (the geometry from the folder's
// geometry.json when present, else the shipped one), recognises raw little-endian f32
// samples at 16 kHz and prints the steps as JSON. --dump writes the mel features, the
// subsampler and encoder outputs and the joint encoder rows as raw f32 files, for the
// NumPy oracle.

#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "transcriber/asr/tools/folder.hpp"

namespace {

void write_floats(const std::string& path, const std::vector<float>& v) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

}  // namespace

int main(int argc, char** argv) try {
  using namespace vorn::asr;
  if (argc < 3) {
    std::cerr << "usage: asr_run BUNDLE SAMPLES [--backend NAME] [--threads N] [--dump DIR]\n";
    return 2;
  }
  std::string backend, dump;
  int threads = 0;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--backend") backend = argv[i + 1];
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--dump") dump = argv[i + 1];
  }
  const auto folder = tools::read_folder(argv[1]);
  auto handle = folder.open(backend, threads);
  const auto raw = tools::read_file(argv[2]);
  std::vector<float> samples(raw.size() / 4);
  std::memcpy(samples.data(), raw.data(), samples.size() * 4);
  auto& model = *handle->model;
  const auto& g = folder.geometry;
  std::vector<Step> steps;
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
