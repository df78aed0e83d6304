#include "transcriber/service/file_job.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <new>
#include <thread>

#include "transcriber/service/decode.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/live.hpp"

namespace vorn::transcriber {
namespace {

constexpr std::size_t kWindow = 480000;
constexpr float kSilentPeak = 0.0002f;
constexpr double kShortest = 0.3;
constexpr double kMargin = 1.5;

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

float peak(std::span<const float> s) {
  float m = 0.0f;
  for (float v : s) {
    if (std::isnan(v)) continue;
    m = std::max(m, std::fabs(v));
  }
  return m;
}

}  // namespace

bool walk_windows(std::span<const float> samples, asr::Recognizer& recognizer,
                  const WindowEmit& emit) {
  const std::size_t total = samples.size();
  std::size_t at = 0;
  while (at < total) {
    const std::size_t n = std::min(kWindow, total - at);
    const auto window = samples.subspan(at, n);
    const double d = static_cast<double>(n) / 16000.0;
    if (peak(window) < kSilentPeak) {
      at += n;
      if (!emit({}, static_cast<double>(at) / 16000.0)) return false;
      continue;
    }
    std::vector<Word> words;
    if (d >= kShortest) words = recognizer.recognize(window);
    double cut = d;
    if (at + kWindow < total) {
      const auto c = live::find_cut(words, d, kMargin);
      cut = c ? c->second : d - kMargin;
      std::erase_if(words, [&](const Word& w) { return !(w.start < cut); });
    }
    std::uint64_t step = live::to_samples(cut);
    step = std::clamp<std::uint64_t>(step, 1, n);
    const double shift = static_cast<double>(at) / 16000.0;
    for (auto& w : words) {
      w.start += shift;
      w.end += shift;
    }
    at += static_cast<std::size_t>(step);
    if (!emit(live::segments(words), static_cast<double>(at) / 16000.0)) return false;
  }
  return true;
}

void FileJobs::start(const std::string& id, const std::string& path) {
  Job job{id, path, std::make_shared<std::atomic<bool>>(false)};
  std::lock_guard<std::mutex> lock(mu_);
  flags_.emplace(id, job.cancel);
  if (running_ >= kRunning) {
    waiting_.push_back(std::move(job));
    return;
  }
  ++running_;
  std::thread([self = shared_from_this(), job = std::move(job)]() mutable {
    self->run_thread(std::move(job));
  }).detach();
}

void FileJobs::cancel(const std::string& id) {
  std::vector<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto [first, last] = flags_.equal_range(id);
    for (auto it = first; it != last; ++it) it->second->store(true, std::memory_order_relaxed);
    // Waiting jobs of this id end here; running ones at their next checkpoint.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (it->id != id) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(*it));
      it = waiting_.erase(it);
    }
    for (const auto& job : dropped) forget(job);
  }
  for (const auto& job : dropped) {
    writer_->write({{"error", "stopped"}, {"event", "file-error"}, {"id", job.id}});
  }
}

void FileJobs::forget(const Job& job) {
  const auto [first, last] = flags_.equal_range(job.id);
  for (auto it = first; it != last; ++it) {
    if (it->second == job.cancel) {
      flags_.erase(it);
      return;
    }
  }
}

void FileJobs::run_thread(Job job) {
  for (;;) {
    run(job);
    std::lock_guard<std::mutex> lock(mu_);
    forget(job);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void FileJobs::run(const Job& job) {
  const auto started = Clock::now();
  const std::string& id = job.id;
  auto progress = [&](const char* stage, double fraction) {
    return Json{
        {"event", "file-progress"}, {"fraction", number(fraction)}, {"id", id}, {"stage", stage}};
  };
  writer_->write(progress("decoding", 0.0));
  try {
    std::vector<float> samples = decode::decode_file(job.path, [&](double fraction) {
      if (fraction >= 0) writer_->write(progress("decoding", fraction));
      return !job.cancel->load(std::memory_order_relaxed);
    });
    const double duration = static_cast<double>(samples.size()) / 16000.0;
    Json first = progress("transcribing", 0.0);
    first["duration"] = number(duration);
    writer_->write(first);
    std::uint64_t decoded_ms = 0;
    std::uint64_t sent = 0;
    bool done = false;
    {
      // The job's own recogniser, released before the last event.
      auto recognizer = asr::Recognizer::open(files_);
      decoded_ms = ms_since(started);
      done = walk_windows(samples, recognizer, [&](std::vector<Segment> segs, double t) {
        sent += segs.size();
        if (!segs.empty()) {
          writer_->write(
              {{"event", "file-segments"}, {"id", id}, {"segments", segments_json(segs)}});
        }
        Json p = progress("transcribing", std::min(t / duration, 1.0));
        p["duration"] = number(duration);
        p["decodedMs"] = decoded_ms;
        writer_->write(p);
        return !job.cancel->load(std::memory_order_relaxed);
      });
    }
    if (!done) throw fail("stopped");
    writer_->write({{"duration", number(duration)},
                    {"event", "file-done"},
                    {"id", id},
                    {"ms", ms_since(started)},
                    {"segments", sent}});
  } catch (const std::bad_alloc&) {
    // The library's own word for it ("std::bad_alloc") tells a user nothing.
    writer_->write({{"error", "There is not enough memory to transcribe this file."},
                    {"event", "file-error"},
                    {"id", id}});
  } catch (const std::exception& e) {
    writer_->write({{"error", full_text(e)}, {"event", "file-error"}, {"id", id}});
  }
}

}  // namespace vorn::transcriber
