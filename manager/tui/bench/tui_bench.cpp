// Drawing and difference output of the menu at 120x40 (Google Benchmark; not a test):
// a whole frame drawn and compared with the last one when nothing changed (no bytes leave),
// when the selection moves every frame, and the bytes one changed cell costs.

#include "manager/tui/draw/draw.hpp"
#include "manager/tui/term/terminal.hpp"

#include <benchmark/benchmark.h>

namespace {

using namespace vorn::ai::tui;

constexpr uint64_t kGiB = uint64_t{1} << 30;

app::App home_app() {
  app::App app;
  data::MenuData d;
  d.machine_lines = {"Linux x86_64, 32 cores, 128 GB RAM", "GPU: 2 x NVIDIA RTX A6000, 48 GB",
                     "Models folder: /srv/models, 1.2 TB free"};
  d.requirements = {{"NVIDIA driver", "550.54", "", true, true},
                    {"CUDA", "12.4", "", true, false},
                    {"glibc", "2.36", "", true, false}};
  std::string models = R"({"models": {)";
  for (int i = 0; i < 6; ++i)
    models += (i ? "," : "") + std::string("\"model-") + std::to_string(i) +
              R"(": {"name": "Model )" + std::to_string(i) + R"(", "formats": {"q4": {}, "q8": {}}})";
  d.state = vorn::ai::json::Ordered::parse(models + "}}");
  for (int m = 0; m < 12; ++m) {
    data::ModelRow row{"model-" + std::to_string(m), "Model " + std::to_string(m),
                       "A model for the benchmark with a description that wraps over lines.", "",
                       {}, m % 3 != 0};
    for (int f = 0; f < 4; ++f) {
      data::FormatRow fr;
      fr.id = "q" + std::to_string(4 * (f + 1));
      fr.size = static_cast<uint64_t>(f + 1) * 4 * kGiB;
      fr.to_download = fr.size;
      fr.fits = row.fits;
      fr.about = "weights at " + std::to_string(4 * (f + 1)) + " bits";
      row.formats.push_back(fr);
    }
    d.models.push_back(row);
  }
  app.data = d;
  app.service = vorn::ai::json::Ordered::parse(
      R"({"model": "model-1", "format": "q4", "state": "ready", "port": 8000})");
  app.screens.push_back(app::HomeScreen{0});
  return app;
}

void run_frames(benchmark::State& state, app::App app, bool move) {
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  std::size_t bytes = 0;
  std::size_t frames = 0;
  std::size_t n = 0;
  draw::draw(surface.begin_frame(), app);  // the whole first frame is not counted
  surface.end_frame();
  terminal.clear_written();
  for (auto _ : state) {
    if (move) {
      ++n;
      if (auto* h = std::get_if<app::HomeScreen>(&app.screens.back())) h->selection = n % 8;
      if (auto* r = std::get_if<app::ReadyModelsScreen>(&app.screens.back())) r->selection = n % 12;
    }
    draw::draw(surface.begin_frame(), app);
    bytes += surface.end_frame();
    ++frames;
    terminal.clear_written();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(frames);
}

void BM_HomeUnchanged(benchmark::State& state) {
  run_frames(state, home_app(), false);
}
void BM_HomeSelectionMoves(benchmark::State& state) {
  run_frames(state, home_app(), true);
}
void BM_ReadyModelsSelectionMoves(benchmark::State& state) {
  app::App app = home_app();
  app.screens.push_back(app::ReadyModelsScreen{0});
  run_frames(state, std::move(app), true);
}

// One cell that changes every frame, in the worst corner for the cursor sequence.
void BM_OneChangedCell(benchmark::State& state) {
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  std::size_t bytes = 0;
  std::size_t frames = 0;
  bool flip = false;
  for (auto _ : state) {
    term::Buffer& b = surface.begin_frame();
    b.put_text(119, 39, flip ? "x" : "y", term::fg(term::Color::Cyan, term::kBold));
    flip = !flip;
    const std::size_t n = surface.end_frame();
    if (frames++ > 0) bytes += n;  // the first frame is whole
    terminal.clear_written();
  }
  state.counters["bytes_per_frame"] = frames > 1 ? static_cast<double>(bytes) / static_cast<double>(frames - 1) : 0;
}

BENCHMARK(BM_HomeUnchanged)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HomeSelectionMoves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadyModelsSelectionMoves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneChangedCell)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
