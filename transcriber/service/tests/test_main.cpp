// vorn-transcriber for tests: the real program with three test seams.
//  - A bundle folder with geometry.json opens either recogniser at that (tiny) size.
//  - VORN_TEST_RECOGNISER=bursts recognises tone bursts instead of speech: each burst is
//    a word "bN" with its times, every third ending with ".".
//  - VORN_TEST_WINDOW_MS=N makes every recognised window take at least N ms, so a test
//    can cancel a job while it transcribes however fast the machine is.
//  - VORN_TEST_DUMP=DIR appends each source's 16 kHz timeline, as the worker receives it,
//    to DIR/me.f32 and DIR/others.f32.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transcriber/asr/recognizer.hpp"
#include "transcriber/asr/tools/folder.hpp"
#include "transcriber/pelko/parakeet/model.hpp"
#include "transcriber/pelko/tools/geometry_file.hpp"
#include "transcriber/service/asr.hpp"
#include "transcriber/service/platform/pulse.hpp"
#include "transcriber/service/service.hpp"

namespace {

using namespace vorn::transcriber;

class Bursts final : public asr::Engine {
 public:
  asr::Raw recognize(std::span<const float> s) override {
    constexpr float kActive = 0.02f;
    constexpr std::size_t kGap = 800;       // 50 ms of quiet ends a burst
    constexpr std::size_t kShortest = 480;  // 30 ms
    asr::Raw raw;
    std::size_t i = 0;
    int n = 0;
    while (i < s.size()) {
      if (std::fabs(s[i]) <= kActive) {
        ++i;
        continue;
      }
      const std::size_t first = i;
      std::size_t last = i;
      while (i < s.size() && i - last <= kGap) {
        if (std::fabs(s[i]) > kActive) last = i;
        ++i;
      }
      if (last + 1 - first < kShortest) continue;
      ++n;
      std::string text = "b" + std::to_string(n);
      if (n % 3 == 0) text += ".";
      raw.words.push_back({text, first / 16000.0, (last + 1) / 16000.0});
      if (!raw.text.empty()) raw.text += ' ';
      raw.text += text;
    }
    return raw;
  }
  std::string name() const override { return "vorn bursts"; }
  std::int64_t threads() const override { return 1; }
};

// Holds each window back to a set pace.
class Paced final : public asr::Engine {
 public:
  Paced(std::unique_ptr<asr::Engine> inner, std::chrono::milliseconds pace)
      : inner_(std::move(inner)), pace_(pace) {}
  asr::Raw recognize(std::span<const float> s) override {
    const auto until = std::chrono::steady_clock::now() + pace_;
    auto raw = inner_->recognize(s);
    std::this_thread::sleep_until(until);
    return raw;
  }
  std::string name() const override { return inner_->name(); }
  std::int64_t threads() const override { return inner_->threads(); }

 private:
  std::unique_ptr<asr::Engine> inner_;
  std::chrono::milliseconds pace_;
};

std::unique_ptr<asr::Engine> open_unpaced(const std::shared_ptr<const asr::ModelFiles>& files) {
  const char* which = std::getenv("VORN_TEST_RECOGNISER");
  if (which && std::string(which) == "bursts") return std::make_unique<Bursts>();
  if (files->engine == asr::EngineKind::Pelko) return asr::open_pelko(*files);
  const auto g = vorn::asr::tools::geometry_of(files->folder);
  return asr::open_native(*files,
                          [g](const void* p, std::uint32_t pc, const void* t, std::uint32_t tc,
                              const char* b, std::int32_t th, char* e, std::uint64_t es) -> void* {
                            try {
                              return vorn::asr::open_recognizer(
                                         static_cast<const vorn_asr_part*>(p), pc,
                                         static_cast<const vorn_asr_tensor*>(t), tc, b, th,
                                         g)
                                  .release();
                            } catch (const std::exception& ex) {
                              vorn::asr::copy_error(ex.what(), e, es);
                              return nullptr;
                            }
                          });
}

std::unique_ptr<asr::Engine> open_for_tests(const std::shared_ptr<const asr::ModelFiles>& files) {
  auto engine = open_unpaced(files);
  const char* pace = std::getenv("VORN_TEST_WINDOW_MS");
  if (!engine || !pace || !*pace) return engine;
  return std::make_unique<Paced>(std::move(engine), std::chrono::milliseconds(std::atoi(pace)));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  asr::set_opener(open_for_tests);
  asr::set_pelko_geometry(vorn::parakeet::model::geometry_of);
  Hooks hooks;
  hooks.facility = [] { return platform::make_pulse_facility(); };
  if (const char* dir = std::getenv("VORN_TEST_DUMP")) {
    const std::string folder = dir;
    hooks.on_samples = [folder](SourceKind kind, const std::vector<float>& samples) {
      const std::string path = folder + "/" + channel_label(kind) + ".f32";
      std::FILE* f = std::fopen(path.c_str(), "ab");
      if (!f) return;
      std::fwrite(samples.data(), sizeof(float), samples.size(), f);
      std::fclose(f);
    };
  }
  return run(args, hooks);
}
