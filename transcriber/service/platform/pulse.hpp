#pragma once
// The capture facility on PulseAudio. Microphones are the sources that are not monitors,
// outputs are the sinks; a device's name is its description and its uid its PulseAudio
// name ("pulse:" + name as an id). A sink is recorded through its monitor source. Each
// stream runs its own threaded main loop, whose one thread runs both of its callbacks.
// Fragments of about 10 ms (adjusted latency); each buffer is stamped with the instant
// of its first frame (now less the stream's capture latency). A source that goes away
// ends its stream with "Device disconnected"; no server gives the host-unavailable text.

#include <memory>

#include "transcriber/service/platform/capture.hpp"

namespace vorn::transcriber::platform {

std::unique_ptr<CaptureFacility> make_pulse_facility();

}  // namespace vorn::transcriber::platform
