#include "transcriber/service/service.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "common/jsonl/lines.hpp"
#include "common/jsonl/text.hpp"
#include "common/jsonl/writer.hpp"
#include "transcriber/service/asr.hpp"
#include "transcriber/service/audio/device.hpp"
#include "transcriber/service/cli.hpp"
#include "transcriber/service/decode.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/file_job.hpp"
#include "transcriber/service/platform/file.hpp"
#include "transcriber/service/worker.hpp"

namespace vorn::transcriber {
namespace {

using SteadyClock = std::chrono::steady_clock;

// How long the end of input waits for device listings still being answered.
constexpr std::chrono::milliseconds kListingGrace{2000};

double ms_between(SteadyClock::time_point a, SteadyClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The check report: one file decoded and recognised, no events.
void check(const std::shared_ptr<const asr::ModelFiles>& files, const std::string& path) {
  const auto decode_start = SteadyClock::now();
  const auto samples = decode::decode_file(path, [](double) { return true; });
  const double decode_ms = ms_between(decode_start, SteadyClock::now());
  auto recognizer = asr::Recognizer::open(files);
  const auto recognize_start = SteadyClock::now();
  std::vector<Segment> all;
  walk_windows(samples, recognizer, [&](std::vector<Segment> segs, double) {
    for (auto& s : segs) all.push_back(std::move(s));
    return true;
  });
  const double recognize_ms = ms_between(recognize_start, SteadyClock::now());
  const double duration = static_cast<double>(samples.size()) / 16000.0;
  std::string text;
  for (const auto& s : all) {
    if (!text.empty()) text += ' ';
    text += s.text;
  }
  const Json report{
      {"decodeMs", number(decode_ms)},
      {"duration", number(duration)},
      {"engine", recognizer.engine_name()},
      {"realtime", number(duration * 1000.0 / std::max(recognize_ms, 1.0))},
      {"recognizeMs", number(recognize_ms)},
      {"segments", segments_json(all)},
      {"text", text},
      {"threads", static_cast<std::uint64_t>(std::max<std::int64_t>(recognizer.threads(), 0))}};
  const std::string line = jsonl::to_line(report);
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
    throw fail("writing the report failed", Error(platform::system_error_text(errno)));
  }
}

void devices(platform::CaptureFacility* facility, EventWriter& writer) {
  auto listed = [&](bool output) -> std::vector<audio::device::Entry> {
    if (!facility) {
      throw fail(platform::kind_text(platform::ErrorKind::HostUnavailable));
    }
    return audio::device::list(*facility, output);
  };
  std::vector<audio::device::Entry> mics;
  std::vector<audio::device::Entry> outs;
  try {
    mics = listed(false);
    outs = listed(true);
  } catch (const std::exception& e) {
    writer.write({{"error", "Listing audio devices failed: " + full_text(e)}, {"event", "error"}});
    return;
  }
  auto to_json = [](const std::vector<audio::device::Entry>& list) {
    Json out = Json::array();
    for (const auto& d : list) out.push_back({{"id", d.id}, {"name", d.name}});
    return out;
  };
  writer.write({{"event", "devices"}, {"microphones", to_json(mics)}, {"outputs", to_json(outs)}});
}

// Answers `devices` requests on a thread of its own, one "devices" (or "error") event per
// request, in order: a sound server that accepts a connection and never answers must not
// keep the main loop from reading `cancel` and `quit`. The thread lives as long as the
// process, which ends without waiting for it.
class DeviceLister {
 public:
  DeviceLister(std::shared_ptr<platform::CaptureFacility> facility,
               std::shared_ptr<EventWriter> writer)
      : state_(std::make_shared<State>()) {
    state_->facility = std::move(facility);
    state_->writer = std::move(writer);
  }

  void request() {
    std::lock_guard<std::mutex> lock(state_->mu);
    ++state_->pending;
    if (!state_->started) {
      state_->started = true;
      std::thread([state = state_] { serve(*state); }).detach();
    }
    state_->wake.notify_one();
  }

  // Waits until every request so far is answered, or `most` has passed (a server that
  // never answers); true when all were answered.
  bool settle(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->idle.wait_for(lock, most, [&] { return state_->pending == 0; });
  }

 private:
  struct State {
    std::shared_ptr<platform::CaptureFacility> facility;
    std::shared_ptr<EventWriter> writer;
    std::mutex mu;
    std::condition_variable wake;
    std::condition_variable idle;
    std::size_t pending = 0;
    bool started = false;
  };

  static void serve(State& s) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(s.mu);
        s.wake.wait(lock, [&] { return s.pending > 0; });
      }
      devices(s.facility.get(), *s.writer);
      std::lock_guard<std::mutex> lock(s.mu);
      if (--s.pending == 0) s.idle.notify_all();
    }
  }

  std::shared_ptr<State> state_;
};

struct Serving {
  std::shared_ptr<EventWriter> writer;
  std::shared_ptr<FileJobs> jobs;
  std::shared_ptr<CommandQueue> queue;
  DeviceLister lister;
};

// Handles one request; false for quit.
bool handle(const Request& r, Serving& s) {
  return std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, request::Devices>) {
          s.lister.request();
        } else if constexpr (std::is_same_v<T, request::Start>) {
          s.queue->send(command::Start{v.id, v.selection, v.monitor});
        } else if constexpr (std::is_same_v<T, request::Pause>) {
          s.queue->send(command::Pause{v.paused});
        } else if constexpr (std::is_same_v<T, request::Stop>) {
          s.queue->send(command::Stop{});
        } else if constexpr (std::is_same_v<T, request::Dictate>) {
          s.queue->send(
              command::Dictate{v.id, CaptureSelection{SourceChoice::Microphone, v.microphone, ""}});
        } else if constexpr (std::is_same_v<T, request::DictateStop>) {
          s.queue->send(command::EndDictation{v.id, false});
        } else if constexpr (std::is_same_v<T, request::DictateCancel>) {
          s.queue->send(command::EndDictation{v.id, true});
        } else if constexpr (std::is_same_v<T, request::File>) {
          s.jobs->start(v.id, v.path);
        } else if constexpr (std::is_same_v<T, request::Cancel>) {
          s.jobs->cancel(v.id);
        } else {
          return false;
        }
        return true;
      },
      r);
}

// Reads standard input until quit or its end. Throws Error on a read failure or a line
// that is not UTF-8.
void serve_input(Serving& s) {
  jsonl::LineReader reader(kLineCap);
  bool quit = false;
  auto on_line = [&](std::string_view line) {
    if (quit) return;
    if (line.size() > kLineCap) {
      s.writer->write({{"error", "Bad request: a request line is longer than " +
                                     std::to_string(kLineCap) + " bytes"},
                       {"event", "error"}});
      return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!jsonl::is_utf8(line)) throw fail("stream did not contain valid UTF-8");
    if (jsonl::trim_unicode(line).empty()) return;
    Request r;
    try {
      r = parse_request(line);
    } catch (const std::exception& e) {
      s.writer->write({{"error", std::string("Bad request: ") + e.what()}, {"event", "error"}});
      return;
    }
    if (!handle(r, s)) quit = true;
  };
  auto on_too_long = [&] {
    s.writer->write({{"error", "Bad request: a request line is longer than " +
                                   std::to_string(kLineCap) + " bytes"},
                     {"event", "error"}});
  };
  std::vector<char> buf(1 << 16);
  while (!quit) {
    const ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(platform::system_error_text(errno));
    }
    if (n == 0) {
      if (auto last = reader.finish()) on_line(*last);
      return;
    }
    reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), on_line, on_too_long);
  }
}

// A standard stream the parent left closed keeps its number: otherwise the first file or
// socket opened would take it, and events would go into that file or input be read from
// it. The number is held by /dev/null; true when standard input was among the closed.
bool hold_closed_standard_streams() {
  bool input_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (held >= 0 && held != fd) ::close(held);  // a lower number was free: cannot happen
    if (fd == 0) input_closed = true;
  }
  return input_closed;
}

}  // namespace

int run(const std::vector<std::string>& args, const Hooks& hooks) {
  std::signal(SIGPIPE, SIG_IGN);
  const bool input_closed = hold_closed_standard_streams();
  auto writer = std::make_shared<EventWriter>();
  auto fatal = [&](const std::exception& e) {
    writer->write({{"error", full_text(e)}, {"event", "fatal"}});
    writer->exit_locked(1);
  };
  try {
    const cli::Options o = cli::parse(args);
    if (o.version) {
      const std::string line = std::string("vorn-transcriber ") + cli::kVersion + "\n";
      if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
          std::fflush(stdout) != 0) {
        return 1;
      }
      return 0;
    }
    const auto started = SteadyClock::now();
    auto files = asr::ModelFiles::load(o.model, o.threads, o.engine);
    if (o.check) {
      check(files, *o.check);
      return 0;
    }
    auto recognizer = std::make_shared<asr::Recognizer>(asr::Recognizer::open(files));
    writer->write(
        {{"engine", recognizer->engine_name()},
         {"event", "ready"},
         {"loadMs", static_cast<std::uint64_t>(ms_between(started, SteadyClock::now()))},
         {"threads", static_cast<std::uint64_t>(std::max<std::int64_t>(recognizer->threads(), 0))},
         {"version", cli::kVersion}});
    std::shared_ptr<platform::CaptureFacility> facility;
    if (hooks.facility) facility = hooks.facility();
    auto queue = std::make_shared<CommandQueue>();
    std::thread([recognizer, queue, writer, facility, on_samples = hooks.on_samples] {
      live::RecognizerRef recognise(*recognizer);
      Worker worker(WorkerContext{&recognise, facility.get(), &audio::monotonic_clock(),
                                  writer.get(), on_samples});
      worker.loop(*queue);
    }).detach();
    Serving s{writer, std::make_shared<FileJobs>(files, writer), queue,
              DeviceLister(facility, writer)};
    // Reading a closed standard input fails as it would have without the held number.
    if (input_closed) throw fail(platform::system_error_text(EBADF));
    serve_input(s);
    // Listings asked for before the end are answered, unless the sound server hangs.
    s.lister.settle(kListingGrace);
    queue->send(command::Quit{});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Threads are still running: end here, under the writer's lock, with no teardown.
    writer->exit_locked(0);
  } catch (const std::exception& e) {
    fatal(e);
  }
  return 1;
}

}  // namespace vorn::transcriber
