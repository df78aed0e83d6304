#pragma once
// Test stand-ins: a clock on virtual time and a capture facility whose streams the test
// drives by hand.

#include <map>
#include <string>
#include <vector>

#include "transcriber/service/audio/clock.hpp"
#include "transcriber/service/error.hpp"
#include "transcriber/service/platform/capture.hpp"

namespace vorn::transcriber::testing {

class FakeClock final : public audio::Clock {
 public:
  audio::Instant t{std::chrono::seconds(1000)};
  audio::Instant now() const override { return t; }
  void advance(std::chrono::nanoseconds d) { t += d; }
};

class FakeStream final : public platform::Stream {
 public:
  platform::DataCallback on_data;
  platform::ErrorCallback on_error;
  bool playing = false;
  bool fail_play = false;
  bool* released = nullptr;
  ~FakeStream() override {
    if (released) *released = true;
  }
  void play() override {
    if (fail_play) throw fail("Failed to start audio unit", Error("refused"));
    playing = true;
  }
  void pause() override { playing = false; }
};

class FakeFacility final : public platform::CaptureFacility {
 public:
  std::vector<platform::Device> list = {{"mic", "Built-in Microphone", true, false},
                                        {"spk", "Speakers", false, true}};
  std::map<std::string, platform::StreamConfig> configs = {
      {"mic", {1, 48000, platform::SampleFormat::F32, ""}},
      {"spk", {2, 44100, platform::SampleFormat::I16, ""}}};
  std::vector<FakeStream*> streams;

  const char* host() const override { return "pulse"; }
  std::vector<platform::Device> devices() override { return list; }
  std::optional<std::string> default_device(bool output) override { return output ? "spk" : "mic"; }
  platform::StreamConfig default_config(const std::string& uid, bool) override {
    return configs.at(uid);
  }
  std::unique_ptr<platform::Stream> build(const std::string&, bool, const platform::StreamConfig&,
                                          platform::DataCallback d,
                                          platform::ErrorCallback e) override {
    auto s = std::make_unique<FakeStream>();
    s->on_data = std::move(d);
    s->on_error = std::move(e);
    streams.push_back(s.get());
    return s;
  }
};

}  // namespace vorn::transcriber::testing
