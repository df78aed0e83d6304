#include "transcriber/service/platform/capture.hpp"

namespace vorn::transcriber::platform {

const char* format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "i8";
    case SampleFormat::I16:
      return "i16";
    case SampleFormat::I24:
      return "i24";
    case SampleFormat::I32:
      return "i32";
    case SampleFormat::I64:
      return "i64";
    case SampleFormat::U8:
      return "u8";
    case SampleFormat::U16:
      return "u16";
    case SampleFormat::U24:
      return "u24";
    case SampleFormat::U32:
      return "u32";
    case SampleFormat::U64:
      return "u64";
    case SampleFormat::F32:
      return "f32";
    case SampleFormat::F64:
      return "f64";
    case SampleFormat::Other:
      return "other";
  }
  return "other";
}

const char* kind_text(ErrorKind k) {
  switch (k) {
    case ErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using "
             "it.";
    case ErrorKind::DeviceChanged:
      return "The audio route changed. The stream was automatically rerouted to a different "
             "device.";
    case ErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case ErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be "
             "installed or running.";
    case ErrorKind::InvalidInput:
      return "Invalid input or argument.";
    case ErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case ErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to "
             "increased latency or glitches under load.";
    case ErrorKind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case ErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case ErrorKind::ConfigNotSupported:
      return "The requested stream configuration is not supported by the device.";
    case ErrorKind::OperationNotSupported:
      return "The requested operation is not supported.";
    case ErrorKind::Xrun:
      return "A buffer underrun or overrun occurred.";
    case ErrorKind::Backend:
      return "The audio backend returned an unclassified error.";
    case ErrorKind::Other:
      return "An error occurred.";
  }
  return "An error occurred.";
}

}  // namespace vorn::transcriber::platform
