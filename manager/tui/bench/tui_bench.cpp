// Drawing and difference output of the menu at 120x40 (Google Benchmark; not a test):
// a whole frame drawn and compared with the last one when nothing changed (no bytes leave),
// when the selection moves every frame (Home, Ready models, the install form), while a job's
// Working screen fills, and the bytes one changed cell costs; the loop's draining of
// 10,000 job lines from the channel; a chat of 2,000 entries, one answer of 256 KiB without
// a space, one of a megabyte of short lines, a pasted input line of 64 KiB; idle frames of
// Home and of a chat after a small and a 2.2 MB paste side by side, an idle chat after a
// long thought and a long unbroken answer; a server log of 5,000 lines, one of 40 lines of a
// megabyte; and Find servers with 256 answers.

#include "manager/settings.hpp"
#include "manager/tui/app/loop.hpp"
#include "manager/tui/draw/draw.hpp"
#include "manager/tui/job/job.hpp"
#include "manager/tui/term/terminal.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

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
      if (auto* i = std::get_if<app::InstallScreen>(&app.screens.back())) i->form.row = n % 9;
      if (auto* w = std::get_if<app::WorkingScreen>(&app.screens.back())) {
        job::apply_line(*w, "line " + std::to_string(n) + " of the job's output");
        job::apply_line(*w, std::to_string(n % 1000 / 10.0) + "%  1.2 GB of 2.8 GB  35 MB/s");
      }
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

app::InstallForm install_form() {
  app::InstallForm form;
  form.model_id = "model-1";
  form.name = "Model 1";
  form.format = "q8";
  form.port = "8000";
  form.models_folder = "/srv/models";
  form.layout_choices = {{"single", ""}, {"tp2", ""}, {"dp2", "needs two GPUs of one kind"}};
  const auto specs = vorn::ai::json::Ordered::parse(R"js([
    {"id": "context", "kind": "choice", "name": "Context length", "about": "How much text it reads.",
     "choices": [{"value": "short", "name": "Short (8K)"}, {"value": "long", "name": "Long (32K)"}]},
    {"id": "chats", "kind": "number", "name": "Parallel chats", "unit": "chats", "env": "VORN_CHATS",
     "min": 1, "max": 64, "default": 4}])js");
  form.settings = vorn::ai::settings::form_texts(vorn::ai::settings::parse_specs(&specs),
                                                 vorn::ai::json::Ordered::object(), 1, std::nullopt);
  return form;
}

void BM_InstallFormCursorMoves(benchmark::State& state) {
  app::App app = home_app();
  app.screens.emplace_back(std::in_place_type<app::InstallScreen>, app::InstallScreen{install_form()});
  run_frames(state, std::move(app), true);
}

app::WorkingScreen working() {
  app::WorkingScreen w;
  w.title = "Installing Model 1 · q8";
  w.started = std::chrono::steady_clock::now();
  w.after = {job::JobAfter::Kind::Installed, "model-1", "q8", false};
  w.from_install_form = true;
  for (int i = 0; i < 500; ++i) job::apply_line(w, "an earlier line of the job, number " + std::to_string(i));
  return w;
}

void BM_WorkingFills(benchmark::State& state) {
  app::App app = home_app();
  app.screens.emplace_back(std::in_place_type<app::WorkingScreen>, working());
  run_frames(state, std::move(app), true);
}

// The loop's side of a chatty job: 10,000 lines waiting in the channel, drained and applied
// to the Working screen.
void BM_DrainTenThousandJobLines(benchmark::State& state) {
  term::HeadlessTerminal terminal({120, 40});
  app::SystemClock clock;
  app::Seams seams{terminal, clock, [](app::Sender) {}, {}, {}, {}, {}};
  app::Receiver receiver;
  app::App app;
  app.screens.emplace_back(std::in_place_type<app::WorkingScreen>, working());
  const app::Sender sender = receiver.sender();
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i)
    lines.push_back(i % 4 == 0 ? std::to_string(i % 100) + ".5%  " + std::to_string(i) + " MB of 9000 MB"
                               : "• a step of the job, line " + std::to_string(i));
  for (auto _ : state) {
    state.PauseTiming();
    for (const std::string& l : lines) sender.send(app::Job{job::Line{l}});
    state.ResumeTiming();
    while (auto m = receiver.try_receive())
      if (auto* j = std::get_if<app::Job>(&*m)) app::apply_job(app, seams, receiver, std::move(j->event));
  }
  benchmark::DoNotOptimize(app.screens.back());
}

// Draws 120x40 frames of the chat on top of the screens, changing it before each.
template <class Change>
void chat_frames(benchmark::State& state, app::App& app, Change change) {
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  for (auto _ : state) {
    change(std::get<app::ChatScreen>(app.screens.back()));
    draw::draw(surface.begin_frame(), app);
    surface.end_frame();
    terminal.clear_written();
  }
}

// A long chat: 2,000 entries of about 500 bytes each (1 MB), the view at the newest line;
// the input line changes every frame, as while typing.
void BM_ChatTwoThousandEntries(benchmark::State& state) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  std::string words;
  while (words.size() < 500) words += "a reply that goes on for a while and wraps ";
  for (int i = 0; i < 2000; ++i) {
    chat::Entry e;
    e.from_user = i % 2 == 0;
    e.content = std::to_string(i) + " " + words;
    if (!e.from_user) e.summary = chat::Summary{chat::Usage{100, 0, 120}, std::chrono::seconds(3), std::chrono::milliseconds(200)};
    chat.transcript.push_back(std::move(e));
  }
  app.screens.emplace_back(std::move(chat));
  std::size_t n = 0;
  chat_frames(state, app, [&n](app::ChatScreen& screen) { screen.input = std::string(++n % 40, 'x'); });
}

// One answer of 256 KiB with no space in it (a long token run, base64, a pasted blob): the
// wrapper cuts it into width-long pieces every frame.
void BM_ChatOneUnbrokenAnswer(benchmark::State& state) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  chat::Entry question;
  question.from_user = true;
  question.content = "spell it out";
  chat.transcript.push_back(std::move(question));
  chat::Entry answer;
  answer.content = std::string(256u << 10, 'x');
  chat.transcript.push_back(std::move(answer));
  app.screens.emplace_back(std::move(chat));
  std::size_t n = 0;
  chat_frames(state, app, [&n](app::ChatScreen& screen) { screen.input = std::string(++n % 40, 'x'); });
}

// One answer of a megabyte of short lines (a model stuck repeating a line break): only the
// end that the view can show is laid out.
void BM_ChatAnswerOfShortLines(benchmark::State& state) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  chat::Entry question;
  question.from_user = true;
  question.content = "list them";
  chat.transcript.push_back(std::move(question));
  chat::Entry answer;
  for (int i = 0; i < (1 << 19); ++i) answer.content += "a\n";
  chat.transcript.push_back(std::move(answer));
  app.screens.emplace_back(std::move(chat));
  std::size_t n = 0;
  chat_frames(state, app, [&n](app::ChatScreen& screen) { screen.input = std::string(++n % 40, 'x'); });
}

// A chat of one pasted message of `bytes` bytes (words and spaces) and a short answer.
app::App pasted_chat(std::size_t bytes) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  chat::Entry question;
  question.from_user = true;
  while (question.content.size() < bytes) question.content += "pasted words of a long document ";
  chat.transcript.push_back(std::move(question));
  chat::Entry answer;
  answer.content = "It is long.";
  chat.transcript.push_back(std::move(answer));
  app.screens.emplace_back(std::move(chat));
  return app;
}

// An idle chat after a 2.2 MB pasted message and its answer: nothing changes between
// frames, so a frame should cost about what an unchanged Home does.
void BM_ChatIdleAfterALargePaste(benchmark::State& state) {
  app::App app = pasted_chat(2200u * 1000u);
  // The first frame after the paste lays it out; the idle ones after it are measured.
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  draw::draw(surface.begin_frame(), app);
  chat_frames(state, app, [](app::ChatScreen&) {});
}

// An idle chat after an answer with 24 MiB of reasoning (its "thought" line counts it) and
// one of 48 MiB without a line break: nothing changes between frames.
void BM_ChatIdleAfterALongThoughtAndAnswer(benchmark::State& state) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  chat::Entry unbroken;
  unbroken.content = std::string(48u << 20, 'w');
  chat.transcript.push_back(std::move(unbroken));
  chat::Entry thought;
  thought.reasoning = std::string(24u << 20, 't');
  thought.content = "done";
  chat.transcript.push_back(std::move(thought));
  app.screens.emplace_back(std::move(chat));
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  draw::draw(surface.begin_frame(), app);
  chat_frames(state, app, [](app::ChatScreen&) {});
}

// The same idle frames in one run, taken in turn: Home, a chat whose 6 KB message fills the
// view, and the chat after the 2.2 MB paste, with each one's cost against Home's.
void BM_IdleFramesSideBySide(benchmark::State& state) {
  struct Side {
    const char* name;
    app::App app;
    term::HeadlessTerminal terminal{{120, 40}};
    term::Surface surface{terminal};
    std::chrono::steady_clock::duration spent{};
  };
  Side sides[] = {{"home_us", home_app()}, {"chat_6KB_us", pasted_chat(6000)},
                  {"chat_2MB_us", pasted_chat(2200u * 1000u)}};
  for (Side& side : sides) {
    draw::draw(side.surface.begin_frame(), side.app);  // the first, whole frame is not counted
    side.surface.end_frame();
  }
  for (auto _ : state)
    for (Side& side : sides) {
      const auto start = std::chrono::steady_clock::now();
      draw::draw(side.surface.begin_frame(), side.app);
      side.surface.end_frame();
      side.spent += std::chrono::steady_clock::now() - start;
      side.terminal.clear_written();
    }
  const auto micros = [&](const Side& side) {
    return std::chrono::duration<double, std::micro>(side.spent).count() / static_cast<double>(state.iterations());
  };
  for (const Side& side : sides) state.counters[side.name] = micros(side);
  state.counters["chat_6KB_vs_home"] = micros(sides[1]) / micros(sides[0]);
  state.counters["chat_2MB_vs_home"] = micros(sides[2]) / micros(sides[0]);
  state.counters["chat_2MB_vs_6KB"] = micros(sides[2]) / micros(sides[1]);
}

// A pasted message of 64 KiB in the input line, one character more every frame (as the
// loop draws once per key while a paste arrives).
void BM_ChatLongInput(benchmark::State& state) {
  app::App app = home_app();
  app::ChatScreen chat;
  chat.title = "Model 1 · q4";
  chat.input = std::string(64u << 10, 'y');
  app.screens.emplace_back(std::move(chat));
  chat_frames(state, app, [](app::ChatScreen& screen) { screen.input += 'y'; });
}

// The server log's screen with a full tail of 5,000 lines, one line added every frame.
void BM_ServerLogFiveThousandLines(benchmark::State& state) {
  app::App app = home_app();
  app::ServerLogScreen log;
  log.tail.path = "/home/user/.vorn/logs/server.log";
  for (int i = 0; i < 5000; ++i)
    log.tail.lines.push_back("INFO 12:00:00 request " + std::to_string(i) + " finished in 120 ms, 42 tokens");
  app.screens.emplace_back(std::move(log));
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  std::size_t n = 0;
  for (auto _ : state) {
    auto& tail = std::get<app::ServerLogScreen>(app.screens.back()).tail;
    tail.lines.erase(tail.lines.begin());
    tail.lines.push_back("INFO a new line " + std::to_string(++n));
    draw::draw(surface.begin_frame(), app);
    surface.end_frame();
    terminal.clear_written();
  }
}

// The server log's screen showing 40 lines of a megabyte each (a program that logs without
// line breaks): nothing changes between frames.
void BM_ServerLogMegabyteLines(benchmark::State& state) {
  app::App app = home_app();
  app::ServerLogScreen log;
  log.tail.path = "/home/user/.vorn/logs/server.log";
  for (int i = 0; i < 40; ++i) log.tail.lines.push_back(std::string(1u << 20, static_cast<char>('a' + i % 26)));
  app.screens.emplace_back(std::move(log));
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  for (auto _ : state) {
    draw::draw(surface.begin_frame(), app);
    surface.end_frame();
    terminal.clear_written();
  }
}

// Find servers with the most answers a search keeps (256), the selection moving every frame.
void BM_FindServersFullList(benchmark::State& state) {
  app::App app = home_app();
  app::FindServersScreen find;
  find.own_id = "0000-0000-0000";
  find.round = 3;
  find.asked = {"10.0.0.255:47390", "192.168.1.255:47390"};
  for (int i = 0; i < 256; ++i) {
    vorn::ai::node::FoundServer s;
    s.id = std::to_string(1000 + i) + "-0000-0000";
    s.host = "server-" + std::to_string(i);
    s.version = "0.5.14";
    s.os = "Debian GNU/Linux 12";
    s.gpus = {{"NVIDIA RTX A6000", 48 * kGiB}, {"NVIDIA RTX A6000", 48 * kGiB}};
    s.addresses = {*vorn::ai::net::IpAddress::parse("10.0.0." + std::to_string(i % 250 + 1))};
    find.answers.push_back({s, static_cast<uint32_t>(1 + i % 3)});
  }
  app.screens.emplace_back(std::move(find));
  term::HeadlessTerminal terminal({120, 40});
  term::Surface surface(terminal);
  for (auto _ : state) {
    auto& screen = std::get<app::FindServersScreen>(app.screens.back());
    screen.selection = (screen.selection + 1) % 256;
    draw::draw(surface.begin_frame(), app);
    surface.end_frame();
    terminal.clear_written();
  }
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
BENCHMARK(BM_InstallFormCursorMoves)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WorkingFills)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrainTenThousandJobLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OneChangedCell)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatTwoThousandEntries)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatOneUnbrokenAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatAnswerOfShortLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatLongInput)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatIdleAfterALargePaste)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatIdleAfterALongThoughtAndAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleFramesSideBySide)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerLogFiveThousandLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ServerLogMegabyteLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FindServersFullList)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
