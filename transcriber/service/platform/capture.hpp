#pragma once
// The audio capture facility: device enumeration and input streams, behind one small
// interface so that the sound system can be swapped (PulseAudio here; a fake in tests).
// Streams deliver interleaved buffers in the device's own format to a data callback and
// failures to an error callback, both on the facility's callback thread; neither
// callback may wait.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transcriber/service/audio/clock.hpp"

namespace vorn::transcriber::platform {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, Other };
// "i8", "i16", ... "f64"; Other gives the facility's own name.
const char* format_name(SampleFormat f);

struct Device {
  std::string uid;   // names the device while it is present
  std::string name;  // shown to the user
  bool input = false;
  bool output = false;
};

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_text;  // the sound system's name when format is Other
};

enum class ErrorKind {
  DeviceBusy,
  DeviceChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimeDenied,
  ResourceLimit,
  StreamInvalidated,
  ConfigNotSupported,
  OperationNotSupported,
  Xrun,
  Backend,
  Other
};
// The text of an error of this kind that carries no message of its own.
const char* kind_text(ErrorKind k);

struct StreamError {
  ErrorKind kind = ErrorKind::Other;
  std::optional<std::string> message;
  std::string text() const { return message ? *message : kind_text(kind); }
};

struct Timing {
  audio::Instant callback{};
  audio::Instant capture{};
};

using DataCallback = std::function<void(const void* data, std::size_t samples, Timing t)>;
using ErrorCallback = std::function<void(const StreamError& e)>;

class Stream {
 public:
  virtual ~Stream() = default;  // release: stops the callbacks
  // Throw Error "Failed to start audio unit: ..." / "Failed to stop audio unit: ...".
  virtual void play() = 0;
  virtual void pause() = 0;
};

class CaptureFacility {
 public:
  virtual ~CaptureFacility() = default;
  virtual const char* host() const = 0;  // the id prefix, "pulse"
  // Every device, in the system's order. Throws Error.
  virtual std::vector<Device> devices() = 0;
  // The default input (output false) or output device's uid; none when refused.
  virtual std::optional<std::string> default_device(bool output) = 0;
  // The device's current stream format in the direction. Throws Error.
  virtual StreamConfig default_config(const std::string& uid, bool output) = 0;
  // A stream that records the device's input, or what an output device plays.
  virtual std::unique_ptr<Stream> build(const std::string& uid, bool output,
                                        const StreamConfig& config, DataCallback on_data,
                                        ErrorCallback on_error) = 0;
};

}  // namespace vorn::transcriber::platform
