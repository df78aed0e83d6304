#include "transcriber/service/decode.hpp"

#include <algorithm>
#include <chrono>

#include "transcriber/service/error.hpp"
#include "transcriber/service/platform/media.hpp"

namespace vorn::transcriber::decode {

std::string unreadable(const std::string& error) {
  return "This file is not audio or video Ostrel can read (" + error + ").";
}

std::string undecodable(const std::string& error) {
  return "The audio in this file is in a format Ostrel cannot decode (" + error + ").";
}

std::string too_long(std::uint64_t seconds) {
  auto amount = [](std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  std::string limit;
  if (seconds % 3600 == 0 && seconds > 0) {
    limit = amount(seconds / 3600, "hour");
  } else if (seconds % 60 == 0 && seconds > 0) {
    limit = amount(seconds / 60, "minute");
  } else {
    limit = amount(seconds, "second");
  }
  return "The audio in this file is longer than " + limit + ", the longest Ostrel transcribes.";
}

void To16k::push(std::span<const float> mono, std::uint32_t rate) {
  if (mono.empty()) return;
  if (rate != rate_) {
    end_run();
    rate_ = rate;
    if (rate != 16000) resampler_ = std::make_unique<platform::Resampler>(rate);
    run_start_ = out_.size();
  }
  received_ += mono.size();
  if (rate == 16000) {
    out_.insert(out_.end(), mono.begin(), mono.end());
    return;
  }
  const std::size_t step = resampler_->step_in();
  std::vector<float> produced;
  std::size_t at = 0;
  if (!input_.empty()) {
    const std::size_t take = std::min(step - input_.size(), mono.size());
    input_.insert(input_.end(), mono.begin(), mono.begin() + static_cast<std::ptrdiff_t>(take));
    at = take;
    if (input_.size() == step) {
      resampler_->process(input_, produced);
      input_.clear();
    }
  }
  while (mono.size() - at >= step) {
    resampler_->process(mono.subspan(at, step), produced);
    at += step;
  }
  input_.insert(input_.end(), mono.begin() + static_cast<std::ptrdiff_t>(at), mono.end());
  emit(produced);
}

void To16k::emit(std::vector<float>& produced) {
  // The first `delay` samples of a run are the resampler's delay.
  const std::size_t delay = resampler_->delay();
  std::size_t from = 0;
  if (produced_ < delay) from = std::min<std::size_t>(delay - produced_, produced.size());
  produced_ += produced.size();
  out_.insert(out_.end(), produced.begin() + static_cast<std::ptrdiff_t>(from), produced.end());
}

void To16k::end_run() {
  if (rate_ == 0) return;
  if (rate_ != 16000) {
    const std::uint64_t m = received_ * 16000 / rate_;
    const std::size_t step = resampler_->step_in();
    const std::size_t delay = resampler_->delay();
    std::vector<float> produced;
    if (!input_.empty()) {
      input_.resize(step, 0.0f);
      resampler_->process(input_, produced);
      emit(produced);
      produced.clear();
    }
    const std::vector<float> zeros(step, 0.0f);
    while (produced_ < m + delay) {
      resampler_->process(zeros, produced);
      emit(produced);
      produced.clear();
    }
    out_.resize(run_start_ + static_cast<std::size_t>(m));
  }
  resampler_.reset();
  input_.clear();
  received_ = 0;
  produced_ = 0;
  rate_ = 0;
}

std::vector<float> To16k::finish() {
  end_run();
  return std::move(out_);
}

std::vector<float> to_16k(std::span<const float> mono, std::uint32_t rate) {
  if (rate == 16000) return {mono.begin(), mono.end()};
  // The resampler is built even for no input, so that a bad rate fails alike.
  platform::Resampler check(rate);
  To16k c;
  c.push(mono, rate);
  return c.finish();
}

void mix_down(const float* interleaved, std::size_t count, std::size_t channels,
              std::vector<float>& mono) {
  const std::size_t c = std::max<std::size_t>(channels, 1);
  const std::size_t n = count / c;
  mono.resize(n);
  for (std::size_t j = 0; j < n; ++j) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < c; ++k) sum += interleaved[j * c + k];
    mono[j] = sum / static_cast<float>(c);
  }
}

std::vector<float> decode_file(const std::string& path, const DecodeProgress& progress,
                               std::uint64_t longest) {
  const std::uint64_t most = longest * 16000;
  platform::Media media = platform::Media::open(path);
  const std::optional<std::uint64_t> frames = media.frames();
  std::optional<std::uint32_t> rate = media.rate();
  To16k out;
  std::vector<float> mono;
  std::uint64_t decoded = 0;
  double checkpoint = 0;
  auto last_event = std::chrono::steady_clock::now();
  bool stopped = false;
  media.decode([&](const float* interleaved, std::size_t count, std::size_t channels,
                   std::uint32_t buffer_rate) {
    mix_down(interleaved, count, channels, mono);
    const std::size_t n = mono.size();
    if (buffer_rate) rate = buffer_rate;
    if (n && !rate) throw fail("The audio track has no sample rate.");
    out.push(mono, *rate);
    if (out.size() > most) throw fail(too_long(longest));
    decoded += n;
    if (frames) {
      const double f = static_cast<double>(decoded) / static_cast<double>(*frames);
      if (f - checkpoint >= 0.01) {
        checkpoint = f;
        const auto now = std::chrono::steady_clock::now();
        bool go_on = true;
        if (now - last_event >= std::chrono::milliseconds(250)) {
          last_event = now;
          go_on = progress(std::min(f, 1.0));
        } else {
          go_on = progress(-1.0);
        }
        if (!go_on) {
          stopped = true;
          return false;
        }
      }
    }
    return true;
  });
  if (stopped) throw fail("stopped");
  if (decoded == 0) throw fail("The file has no audio to transcribe.");
  if (!rate) throw fail("The audio track has no sample rate.");
  auto samples = out.finish();
  if (samples.size() > most) throw fail(too_long(longest));
  return samples;
}

}  // namespace vorn::transcriber::decode
