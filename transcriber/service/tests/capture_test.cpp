#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "transcriber/service/audio/capture.hpp"
#include "transcriber/service/audio/device.hpp"
#include "transcriber/service/decode.hpp"
#include "transcriber/service/tests/fakes.hpp"

namespace vorn::transcriber::audio {
namespace {

using testing::FakeClock;
using testing::FakeFacility;
using namespace std::chrono_literals;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(Converter, StepsDelaysAndRefusedRates) {
  const std::tuple<std::uint32_t, std::size_t, std::size_t> cases[] = {
      {48000, 960, 320}, {44100, 882, 320}, {22050, 441, 320},   {8000, 160, 320},
      {11025, 441, 640}, {16000, 320, 320}, {192000, 3840, 320}, {50, 1, 320}};
  for (const auto& [rate, in, out] : cases) {
    convert::Converter c(rate);
    EXPECT_EQ(c.step, in) << rate;
    EXPECT_EQ(c.resampler->step_out(), out) << rate;
    EXPECT_EQ(c.skip, out / 2) << rate;
  }
  EXPECT_EQ(error_of([] { convert::Converter c(49); }), "the sample rate 49 Hz is below 50 Hz");
  EXPECT_EQ(error_of([] { convert::Converter c(0); }), "the sample rate 0 Hz is below 50 Hz");
  EXPECT_EQ(error_of([] { convert::Converter c(2000003); }),
            "resampler: a step of 2000003 frames at 2000003 Hz is more than 1048576 frames");
}

TEST(Converter, AFinalRunNeverYieldsMoreThanItsInputLasted) {
  convert::Converter c(48000);
  c.anchor = Instant(5s);
  c.received = 1000;
  c.input.assign(1000, 0.5f);
  std::size_t total = 0;
  if (auto ch = c.run(false)) {
    EXPECT_EQ(ch->at, Instant(5s));
    total += ch->samples.size();
  }
  if (auto ch = c.end_run()) total += ch->samples.size();
  EXPECT_EQ(total, 1000u * 16000 / 48000);
  EXPECT_FALSE(c.anchor);
  EXPECT_EQ(c.skip, 160u);
}

TEST(Mix, SumsOverlapsFillsGapsAndDropsWhatWasHandedOut) {
  LiveSource s{nullptr, convert::Converter(16000), nullptr, {}, Instant(10s), 0, 1.0f,
               nullptr, SourceKind::Microphone};
  mix::place(s, {{1, 1, 1, 1}, Instant(10s)}, Duration(0));
  mix::place(s, {{2, 2}, Instant(10s) + Duration(125000)}, Duration(0));  // sample 2
  EXPECT_EQ(s.pending, (std::vector<float>{1, 1, 3, 3}));
  mix::place(s, {{5}, Instant(10s) + Duration(62500 * 6)}, Duration(0));
  EXPECT_EQ(s.pending, (std::vector<float>{1, 1, 3, 3, 0, 0, 5}));
  s.taken = 10;
  s.pending.clear();
  mix::place(s, {{7, 8, 9}, Instant(10s) + Duration(62500 * 9)}, Duration(0));
  EXPECT_EQ(s.pending, (std::vector<float>{8, 9}));
  // Paused time is left out of the timeline.
  s.pending.clear();
  mix::place(s, {{4}, Instant(11s) + Duration(62500 * 11)}, Duration(1s));
  EXPECT_EQ(s.pending, (std::vector<float>{0, 4}));
}

TEST(DataCallback, MixesDownConvertsAndRaisesTheLevel) {
  FakeClock clock;
  auto make = [&](platform::SampleFormat f, std::size_t ch) {
    device::DataState s;
    s.queue = std::make_shared<PacketQueue>();
    s.label = "Microphone";
    s.level = std::make_shared<Level>();
    s.channels = ch;
    s.format = f;
    s.clock = &clock;
    return s;
  };
  auto s = make(platform::SampleFormat::F32, 2);
  const float st[] = {0.5f, -0.25f};
  device::on_data(s, st, 2, {clock.t, clock.t - 10ms});
  auto p = s.queue->try_receive();
  ASSERT_TRUE(p && !p->failed);
  EXPECT_EQ(p->samples, std::vector<float>{0.125f});
  EXPECT_EQ(p->at, clock.t - 10ms);
  auto i16 = make(platform::SampleFormat::I16, 2);
  const std::int16_t v[] = {16384, 16384};
  device::on_data(i16, v, 2, {clock.t, clock.t});
  EXPECT_EQ(i16.queue->try_receive()->samples, std::vector<float>{0.5f});
  auto mono = make(platform::SampleFormat::F32, 1);
  const float m[] = {0.6f, -0.8f};
  device::on_data(mono, m, 2, {clock.t, clock.t + 5ms});  // capture after callback: no latency
  EXPECT_FLOAT_EQ(mono.level->take(), 0.70710677f);
  EXPECT_EQ(mono.queue->try_receive()->at, clock.t);
  auto three = make(platform::SampleFormat::I24, 3);
  const std::int32_t ten[10] = {8388607, 0, 0, 0, 0, 0, 0, 0, 0, 99};
  device::on_data(three, ten, 10, {clock.t, clock.t});
  EXPECT_EQ(three.queue->try_receive()->samples.size(), 3u);
  auto few = make(platform::SampleFormat::F32, 2);
  device::on_data(few, st, 1, {clock.t, clock.t});
  EXPECT_TRUE(few.queue->try_receive()->samples.empty());
  EXPECT_EQ(few.level->peek(), 0.0f);
}

TEST(DataCallback, AFullQueueLosesTheBufferThenReportsTheOverflowOnce) {
  FakeClock clock;
  device::DataState s;
  s.queue = std::make_shared<PacketQueue>();
  s.label = "System audio";
  s.level = std::make_shared<Level>();
  s.clock = &clock;
  const float one[] = {0.1f};
  for (std::size_t i = 0; i < PacketQueue::kCapacity; ++i) device::on_data(s, one, 1, {});
  EXPECT_FALSE(s.overflowed);
  device::on_data(s, one, 1, {});  // lost
  EXPECT_TRUE(s.overflowed);
  device::on_data(s, one, 1, {});  // the overflow text does not fit either
  s.queue->try_receive();
  device::on_data(s, one, 1, {});  // now the overflow text goes
  EXPECT_FALSE(s.overflowed);
  std::optional<Packet> last;
  while (auto p = s.queue->try_receive()) last = std::move(p);
  ASSERT_TRUE(last && last->failed);
  EXPECT_EQ(*last->failed, "System audio: the audio buffer overflowed. Start the recording again.");
  device::on_error(*s.queue, "Microphone", {platform::ErrorKind::Xrun, std::nullopt});
  EXPECT_FALSE(s.queue->try_receive());
}

TEST(DeviceOpen, RefusesBadIdsMissingDevicesAndFormats) {
  FakeClock clock;
  FakeFacility f;
  auto level = std::make_shared<Level>();
  auto open = [&](const std::string& id, SourceKind k) {
    return error_of([&] { device::open(f, id, k, level, clock); });
  };
  EXPECT_EQ(open("nocolon", SourceKind::Microphone),
            "failed to parse device ID \"nocolon\": expected \"host:device_id\" format");
  EXPECT_EQ(open("coreaudio:mic", SourceKind::Microphone),
            "host \"coreaudio\" is not supported on this platform");
  EXPECT_EQ(open("PULSE:mic", SourceKind::Microphone), "");
  EXPECT_EQ(open("pulse:gone", SourceKind::System),
            "System audio: the device is not available. Refresh the device list.");
  f.configs["mic"].format = platform::SampleFormat::U8;
  EXPECT_EQ(open("", SourceKind::Microphone), "Microphone: the sample format u8 is not supported.");
  f.configs["mic"] = {1, 20, platform::SampleFormat::F32, ""};
  EXPECT_EQ(open("", SourceKind::Microphone), "the sample rate 20 Hz is below 50 Hz");
  const auto mics = device::list(f, false);
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "pulse:mic");
  EXPECT_EQ(mics[0].name, "Built-in Microphone");
}

TEST(LiveCapture, HoldsBackTwoHundredMillisecondsAndPlacesPacketsByTheirStamps) {
  FakeClock clock;
  FakeFacility f;
  f.configs["mic"] = {1, 16000, platform::SampleFormat::F32, ""};
  auto cap = Capture::start({SourceChoice::Microphone, "", ""}, &f, clock);
  ASSERT_EQ(f.streams.size(), 1u);
  EXPECT_TRUE(f.streams[0]->playing);
  EXPECT_EQ(cap.take(false)[0].samples.size(), 0u);
  // 100 ms of audio stamped at the start, delivered 150 ms later.
  const std::vector<float> block(1600, 0.25f);
  clock.advance(150ms);
  f.streams[0]->on_data(block.data(), block.size(), {clock.t, clock.t - 150ms});
  EXPECT_EQ(cap.take(false)[0].samples.size(), 0u);  // nothing older than 200 ms yet
  clock.advance(250ms);                              // 400 ms: samples up to 200 ms are due
  const auto pieces = cap.take(false);
  ASSERT_EQ(pieces[0].samples.size(), 3200u);
  // The first 160 samples of the run are the resampler's delay, already removed; the
  // output starts at the packet's instant.
  EXPECT_NEAR(pieces[0].samples[800], 0.25f, 1e-3);
  EXPECT_EQ(pieces[0].samples[3000], 0.0f);  // a gap is silence
  // A stream failure comes out of the next take.
  f.streams[0]->on_error({platform::ErrorKind::DeviceNotAvailable, "Device disconnected"});
  EXPECT_EQ(error_of([&] { cap.take(false); }), "Microphone: Device disconnected");
  // The final take hands out everything up to now, without the hold-back.
  clock.advance(10ms);
  EXPECT_EQ(cap.take(true)[0].samples.size(), 6560u - 3200u);
  EXPECT_TRUE(cap.take(false)[0].samples.empty());
}

TEST(LiveCapture, PausedTimeIsLeftOutOfTheTimeline) {
  FakeClock clock;
  FakeFacility f;
  auto cap = Capture::start({SourceChoice::Both, "", ""}, &f, clock);
  EXPECT_EQ(cap.kinds(), (std::vector<SourceKind>{SourceKind::Microphone, SourceKind::System}));
  clock.advance(1s);
  EXPECT_EQ(cap.take(false)[1].samples.size(), 12800u);  // zeros up to now - 200 ms
  cap.pause();
  clock.advance(5s);
  EXPECT_EQ(cap.take(false)[0].samples.size(), 3200u);  // up to the pause, no hold-back
  cap.resume();
  clock.advance(1s);
  EXPECT_EQ(cap.take(false)[0].samples.size(), 12800u);
}

std::string write_wav(const std::string& name, std::uint32_t rate, std::uint16_t bits,
                      const std::vector<int>& samples) {
  const std::string path = std::string(::testing::TempDir()) + name;
  std::ofstream o(path, std::ios::binary);
  auto u16 = [&](std::uint16_t v) {
    o.put(static_cast<char>(v & 0xFF));
    o.put(static_cast<char>(v >> 8));
  };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * bits / 8);
  o.write("RIFF", 4);
  u32(36 + bytes);
  o.write("WAVE", 4);
  o.write("fmt ", 4);
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * bits / 8);
  u16(bits / 8);
  u16(bits);
  o.write("data", 4);
  u32(bytes);
  for (int s : samples) {
    if (bits == 8)
      o.put(static_cast<char>(s));
    else
      u16(static_cast<std::uint16_t>(s));
  }
  return path;
}

TEST(TestInput, ReadsTheNamedFilesAndPacesThemByTheClock) {
  FakeClock clock;
  const std::string me = write_wav("me.wav", 16000, 16, std::vector<int>(32000, 16384));
  const std::string others = write_wav("others.wav", 16000, 8, {255, 0, 128});
  auto cap =
      Capture::start_test("others=" + others + ";;me=" + me + ";you=x;", SourceChoice::Both, clock);
  EXPECT_EQ(cap.kinds(), (std::vector<SourceKind>{SourceKind::System, SourceKind::Microphone}));
  clock.advance(1s);
  auto p = cap.take(false);
  EXPECT_EQ(p[1].samples.size(), 16000u);
  EXPECT_EQ(p[1].samples[0], 0.5f);
  // 8-bit samples use their whole range: 127/128, -1, 0.
  EXPECT_EQ(p[0].samples, (std::vector<float>{127.0f / 128, -1.0f, 0.0f}));
  EXPECT_NEAR(cap.levels()[1].second, 0.5f, 1e-6);
  cap.pause();
  clock.advance(5s);
  cap.resume();
  EXPECT_EQ(cap.take(false)[1].samples.size(), 0u);
  EXPECT_EQ(cap.take(true)[1].samples.size(), 16000u);
  auto only_me =
      Capture::start_test("me=" + me + ";others=" + others, SourceChoice::Microphone, clock);
  EXPECT_EQ(only_me.kinds(), std::vector<SourceKind>{SourceKind::Microphone});
  EXPECT_EQ(error_of([&] { Capture::start_test("me", SourceChoice::Both, clock); }),
            "VORN_TRANSCRIBER_TEST_INPUT: me=FILE;others=FILE");
  const std::string fast = write_wav("fast.wav", 44100, 16, {1});
  EXPECT_EQ(error_of([&] { Capture::start_test("me=" + fast, SourceChoice::Both, clock); }),
            fast + ": 16 kHz mono WAV");
  EXPECT_TRUE(Capture::start_test("", SourceChoice::Both, clock).kinds().empty());
}

}  // namespace
}  // namespace vorn::transcriber::audio

namespace vorn::transcriber::decode {
namespace {

TEST(To16k, FedInPiecesEqualsWholeRunsAndARateChangeStartsANewRun) {
  std::vector<float> a(48000 + 77), b(22050 * 2 + 5);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(0.01f * static_cast<float>(i));
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::cos(0.02f * static_cast<float>(i));
  To16k c;
  for (std::size_t at = 0; at < a.size(); at += 1000) {
    c.push(std::span<const float>(a).subspan(at, std::min<std::size_t>(1000, a.size() - at)),
           48000);
  }
  for (std::size_t at = 0; at < b.size(); at += 333) {
    c.push(std::span<const float>(b).subspan(at, std::min<std::size_t>(333, b.size() - at)), 22050);
  }
  const auto got = c.finish();
  auto want = to_16k(a, 48000);
  const auto second = to_16k(b, 22050);
  EXPECT_EQ(want.size(), (48000u + 77) * 16000 / 48000);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace vorn::transcriber::decode
