#include "transcriber/service/audio/device.hpp"

#include <cmath>
#include <cstring>

#include "transcriber/service/error.hpp"

namespace vorn::transcriber::audio::device {
namespace {

bool equal_ascii_nocase(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

template <class T>
float sample_value(const void* data, std::size_t i);
template <>
float sample_value<std::int16_t>(const void* data, std::size_t i) {
  return static_cast<float>(static_cast<const std::int16_t*>(data)[i]) / 32768.0f;
}
template <>
float sample_value<float>(const void* data, std::size_t i) {
  return static_cast<const float*>(data)[i];
}

float convert(platform::SampleFormat f, const void* data, std::size_t i) {
  switch (f) {
    case platform::SampleFormat::I16:
      return sample_value<std::int16_t>(data, i);
    case platform::SampleFormat::I24:
      return static_cast<float>(static_cast<const std::int32_t*>(data)[i]) / 8388608.0f;
    case platform::SampleFormat::I32:
      return static_cast<float>(static_cast<const std::int32_t*>(data)[i]) / 2147483648.0f;
    default:
      return sample_value<float>(data, i);
  }
}

}  // namespace

std::vector<Entry> list(platform::CaptureFacility& facility, bool output) {
  std::vector<Entry> out;
  for (const auto& d : facility.devices()) {
    if (output ? !d.output : !d.input) continue;
    out.push_back({std::string(facility.host()) + ":" + d.uid, d.name});
  }
  return out;
}

void on_data(DataState& s, const void* data, std::size_t samples, platform::Timing t) {
  Packet p;
  if (s.overflowed) {
    p.failed = s.label + ": the audio buffer overflowed. Start the recording again.";
  } else {
    const Duration latency = t.callback > t.capture ? t.callback - t.capture : Duration(0);
    const Instant now = s.clock->now();
    p.at = now >= latency ? now - latency : now;
    const std::size_t frames = samples / s.channels;
    p.samples.resize(frames);
    float squares = 0.0f;
    for (std::size_t j = 0; j < frames; ++j) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < s.channels; ++c) {
        sum += convert(s.format, data, j * s.channels + c);
      }
      const float m = sum / static_cast<float>(s.channels);
      p.samples[j] = m;
      squares += m * m;
    }
    if (frames > 0) {
      s.level->raise(std::sqrt(squares / static_cast<float>(frames)));
    }
  }
  s.overflowed = !s.queue->try_send(std::move(p));
}

void on_error(PacketQueue& queue, const std::string& label, const platform::StreamError& e) {
  if (e.kind == platform::ErrorKind::Xrun) return;
  Packet p;
  p.failed = label + ": " + e.text();
  queue.try_send(std::move(p));
}

Opened open(platform::CaptureFacility& facility, const std::string& id, SourceKind kind,
            std::shared_ptr<Level> level, const Clock& clock) {
  const std::string label = display_name(kind);
  const bool output = kind == SourceKind::System;
  std::string uid;
  if (!id.empty()) {
    const std::size_t colon = id.find(':');
    if (colon == std::string::npos) {
      throw fail("failed to parse device ID \"" + id + "\": expected \"host:device_id\" format");
    }
    const std::string host = id.substr(0, colon);
    if (!equal_ascii_nocase(host, facility.host())) {
      throw fail("host \"" + host + "\" is not supported on this platform");
    }
    uid = id.substr(colon + 1);
    bool present = false;
    for (const auto& d : facility.devices()) {
      if (d.uid == uid) {
        present = true;
        break;
      }
    }
    if (!present) throw fail(label + ": the device is not available. Refresh the device list.");
  } else {
    const auto d = facility.default_device(output);
    if (!d) throw fail(label + ": the device is not available. Refresh the device list.");
    uid = *d;
  }
  platform::StreamConfig config;
  try {
    config = facility.default_config(uid, output);
  } catch (const std::exception& e) {
    throw fail(label + ": the audio device could not be opened.", e);
  }
  convert::Converter converter(config.rate);
  auto queue = std::make_shared<PacketQueue>();
  switch (config.format) {
    case platform::SampleFormat::I16:
    case platform::SampleFormat::I24:
    case platform::SampleFormat::I32:
    case platform::SampleFormat::F32:
      break;
    default:
      throw fail(label + ": the sample format " +
                 (config.format == platform::SampleFormat::Other ? config.format_text
                                                                 : format_name(config.format)) +
                 " is not supported.");
  }
  if (config.channels == 0) throw fail("channel count must be at least 1");
  auto state = std::make_shared<DataState>();
  state->queue = queue;
  state->label = label;
  state->level = std::move(level);
  state->channels = config.channels;
  state->format = config.format;
  state->clock = &clock;
  auto stream = facility.build(
      uid, output, config,
      [state](const void* data, std::size_t n, platform::Timing t) { on_data(*state, data, n, t); },
      [queue, label](const platform::StreamError& e) { on_error(*queue, label, e); });
  return Opened{queue, std::move(converter), std::move(stream)};
}

}  // namespace vorn::transcriber::audio::device
