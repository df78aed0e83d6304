#pragma once
// The edge to the sound hardware: the device lists of the `devices` request, and one
// capture stream per live source. A stream's data callback mixes each buffer down to
// mono, stamps it with the instant its first frame was captured, raises the source's
// level cell and hands it to the capture through the bounded queue; its error callback
// sends failures through the same queue. Messages begin with the source kind's label
// ("Microphone: ...", "System audio: ...").

#include <memory>
#include <string>
#include <vector>

#include "transcriber/service/audio/convert.hpp"
#include "transcriber/service/audio/queue.hpp"
#include "transcriber/service/platform/capture.hpp"
#include "transcriber/service/protocol.hpp"

namespace vorn::transcriber::audio::device {

struct Entry {
  std::string id;  // host, ":", the device's uid
  std::string name;
};

// Throws Error with the facility's text.
std::vector<Entry> list(platform::CaptureFacility& facility, bool output);

struct Opened {
  std::shared_ptr<PacketQueue> queue;
  convert::Converter converter;
  std::unique_ptr<platform::Stream> stream;  // built, not playing
};

// Throws Error (see the texts in device.cpp); the level cell is left as it was.
Opened open(platform::CaptureFacility& facility, const std::string& id, SourceKind kind,
            std::shared_ptr<Level> level, const Clock& clock);

// The data callback's work on one buffer, exposed for tests: the mono block of a buffer
// of `format` and its level.
struct DataState {
  std::shared_ptr<PacketQueue> queue;
  std::string label;
  std::shared_ptr<Level> level;
  std::size_t channels = 1;
  bool overflowed = false;
  platform::SampleFormat format = platform::SampleFormat::F32;
  const Clock* clock = nullptr;
};
void on_data(DataState& s, const void* data, std::size_t samples, platform::Timing t);
void on_error(PacketQueue& queue, const std::string& label, const platform::StreamError& e);

}  // namespace vorn::transcriber::audio::device
