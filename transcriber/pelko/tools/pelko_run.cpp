// pelko_run BUNDLE SAMPLES [--threads N] [--isa NAME] [--dump DIR]
// Opens a speech bundle folder with the pelko recogniser (the sizes from the folder's
// geometry.json when present, else the recogniser's own), recognises raw little-endian f32
// samples at 16 kHz and prints the steps, text and words as JSON. --dump writes the
// features, the subsampled rows, the encoder output, the joint encoder rows and the logits
// of every step as raw f32 files into DIR.

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/files/read.hpp"
#include "transcriber/pelko/tools/geometry_file.hpp"
#include "transcriber/pelko/bundle/load.hpp"
#include "transcriber/pelko/kernels/arch/backend.hpp"
#include "transcriber/pelko/parakeet/session.hpp"
#include "transcriber/pelko/team/pool.hpp"

namespace {

using namespace vorn;

constexpr std::uint64_t kMostSampleBytes = 64ull << 20;

void write_floats(const std::string& path, std::span<const float> v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

int fail(const std::string& text) {
  std::cerr << "pelko_run: " << text << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::cerr << "usage: pelko_run BUNDLE SAMPLES [--threads N] [--isa NAME] [--dump DIR]\n";
    return 2;
  }
  std::string isa;
  std::string dump;
  std::size_t threads = 1;
  for (int i = 3; i < argc; i += 2) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return fail("no value for " + a);
    if (a == "--isa") {
      isa = argv[i + 1];
    } else if (a == "--threads") {
      threads = std::stoul(argv[i + 1]);
    } else if (a == "--dump") {
      dump = argv[i + 1];
    } else {
      return fail("unknown option " + a);
    }
  }
  if (threads == 0) return fail("--threads takes at least 1");
  if (!isa.empty() && !kernels::arch::select(isa)) return fail("no backend " + isa + " here");
  const auto g = parakeet::model::geometry_of(argv[1]);
  auto store = bundle::load::read_folder(argv[1]);
  if (!store) return fail(store.error().text());
  auto model = parakeet::model::Model::load(*store, g);
  if (!model) return fail(model.error().text());
  const std::string raw = files::read_regular(argv[2], kMostSampleBytes);
  std::vector<float> samples(raw.size() / 4);
  std::memcpy(samples.data(), raw.data(), samples.size() * 4);

  team::Pool pool(threads);
  parakeet::session::Engine engine(*model, pool);
  std::vector<float> logits;
  if (!dump.empty()) {
    engine.set_dumps({[&](const char* name, std::span<const float> v) {
      if (std::string(name) == "logits") {
        logits.insert(logits.end(), v.begin(), v.end());
      } else {
        write_floats(dump + "/" + name + ".f32", v);
      }
    }});
  }
  auto r = engine.recognize(samples);
  if (!r) return fail(r.error().text());
  if (!dump.empty()) write_floats(dump + "/logits.f32", logits);
  nlohmann::json out;
  out["isa"] = kernels::arch::active().name;
  out["threads"] = threads;
  out["steps"] = nlohmann::json::array();
  for (const auto& s : r->steps) out["steps"].push_back({s.token, s.duration});
  out["text"] = r->text;
  out["words"] = nlohmann::json::array();
  for (const auto& w : r->words) {
    out["words"].push_back({{"text", w.text}, {"start", w.start}, {"end", w.end}});
  }
  std::cout << out.dump() << "\n";
  if (!std::cout.flush()) return fail("cannot write the result");
  return 0;
} catch (const std::exception& e) {
  return fail(e.what());
}
