#include "transcriber/service/platform/pulse.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "transcriber/service/error.hpp"

namespace vorn::transcriber::platform {
namespace {

// A source latency beyond this is a reporting fault, not a delay to stamp with.
constexpr pa_usec_t kLatencyCap = 500000;

[[noreturn]] void host_unavailable() {
  throw fail(kind_text(ErrorKind::HostUnavailable));
}

audio::Instant monotonic_now() {
  return std::chrono::duration_cast<audio::Instant>(
      std::chrono::steady_clock::now().time_since_epoch());
}

SampleFormat from_pulse(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_S16LE:
      return SampleFormat::I16;
    case PA_SAMPLE_S24_32LE:
      return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
      return SampleFormat::F32;
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    default:
      return SampleFormat::Other;
  }
}

pa_sample_format_t to_pulse(SampleFormat f) {
  switch (f) {
    case SampleFormat::I16:
      return PA_SAMPLE_S16LE;
    case SampleFormat::I24:
      return PA_SAMPLE_S24_32LE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32LE;
    default:
      return PA_SAMPLE_FLOAT32LE;
  }
}

// One connection to the server, with its own threaded main loop. Its lock is held by
// the Lock guard around every call into the context.
class Connection {
 public:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_ || pa_threaded_mainloop_start(loop_) < 0) {
      if (loop_) pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
      host_unavailable();
    }
    Lock lock(*this);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vorn-transcriber");
    if (!ctx_) {
      lock.release();
      teardown();
      host_unavailable();
    }
    pa_context_set_state_callback(
        ctx_,
        [](pa_context*, void* ml) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0);
        },
        loop_);
    bool ok = pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    while (ok) {
      const auto st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st))
        ok = false;
      else
        pa_threaded_mainloop_wait(loop_);
    }
    if (!ok) {
      lock.release();
      teardown();
      host_unavailable();
    }
  }
  ~Connection() { teardown(); }

  class Lock {
   public:
    explicit Lock(Connection& c) : ml_(c.loop_) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() {
      if (ml_) pa_threaded_mainloop_unlock(ml_);
    }
    void release() {
      pa_threaded_mainloop_unlock(ml_);
      ml_ = nullptr;
    }

   private:
    pa_threaded_mainloop* ml_;
  };

  // Waits for an operation under the lock.
  void wait(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  pa_context* ctx() { return ctx_; }
  pa_threaded_mainloop* loop() { return loop_; }

 private:
  void teardown() {
    if (!loop_) return;
    if (ctx_) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      pa_threaded_mainloop_unlock(loop_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

struct Node {
  std::string name;
  std::string description;
  std::string monitor;  // a sink's monitor source
  bool is_monitor = false;
  pa_sample_spec spec{};
};

struct Listing {
  Connection* c;
  std::vector<Node> nodes;
};

std::vector<Node> sources(Connection& c) {
  Listing l{&c, {}};
  Connection::Lock lock(c);
  c.wait(pa_context_get_source_info_list(
      c.ctx(),
      [](pa_context*, const pa_source_info* i, int eol, void* p) {
        auto* l = static_cast<Listing*>(p);
        if (eol == 0 && i) {
          l->nodes.push_back({i->name ? i->name : "", i->description ? i->description : "", "",
                              i->monitor_of_sink != PA_INVALID_INDEX, i->sample_spec});
        }
        pa_threaded_mainloop_signal(l->c->loop(), 0);
      },
      &l));
  return l.nodes;
}

std::vector<Node> sinks(Connection& c) {
  Listing l{&c, {}};
  Connection::Lock lock(c);
  c.wait(pa_context_get_sink_info_list(
      c.ctx(),
      [](pa_context*, const pa_sink_info* i, int eol, void* p) {
        auto* l = static_cast<Listing*>(p);
        if (eol == 0 && i) {
          l->nodes.push_back({i->name ? i->name : "", i->description ? i->description : "",
                              i->monitor_source_name ? i->monitor_source_name : "", false,
                              i->sample_spec});
        }
        pa_threaded_mainloop_signal(l->c->loop(), 0);
      },
      &l));
  return l.nodes;
}

class PulseStream final : public Stream {
 public:
  PulseStream(const std::string& source, const StreamConfig& config, DataCallback on_data,
              ErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {
    spec_.format = to_pulse(config.format);
    spec_.rate = config.rate;
    spec_.channels = static_cast<std::uint8_t>(config.channels);
    Connection::Lock lock(conn_);
    stream_ = pa_stream_new(conn_.ctx(), "capture", &spec_, nullptr);
    if (!stream_) throw fail(pa_strerror(pa_context_errno(conn_.ctx())));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10000, &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED | PA_STREAM_AUTO_TIMING_UPDATE |
        PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      throw_stream_error();
    }
    for (;;) {
      const auto st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) throw_stream_error();
      pa_threaded_mainloop_wait(conn_.loop());
    }
    ready_ = true;
  }

  ~PulseStream() override {
    Connection::Lock lock(conn_);
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  void play() override { cork(false, "Failed to start audio unit"); }
  void pause() override { cork(true, "Failed to stop audio unit"); }

 private:
  [[noreturn]] void throw_stream_error() {
    const std::string text = pa_strerror(pa_context_errno(conn_.ctx()));
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    throw fail(text);
  }

  void cork(bool on, const char* what) {
    struct Result {
      pa_threaded_mainloop* ml;
      int ok = 0;
    } r{conn_.loop()};
    Connection::Lock lock(conn_);
    conn_.wait(pa_stream_cork(
        stream_, on ? 1 : 0,
        [](pa_stream*, int success, void* p) {
          auto* r = static_cast<Result*>(p);
          r->ok = success;
          pa_threaded_mainloop_signal(r->ml, 0);
        },
        &r));
    if (!r.ok) throw fail(what, Error(pa_strerror(pa_context_errno(conn_.ctx()))));
  }

  static void on_state(pa_stream* s, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const auto st = pa_stream_get_state(s);
    if (self->ready_ && !PA_STREAM_IS_GOOD(st) && !self->failed_) {
      self->failed_ = true;
      self->on_error_(StreamError{ErrorKind::DeviceNotAvailable, "Device disconnected"});
    }
    pa_threaded_mainloop_signal(self->conn_.loop(), 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* p) {
    auto* self = static_cast<PulseStream*>(p);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        const audio::Instant now = monotonic_now();
        // The fragment's first frame was captured the source's latency plus everything
        // still unread (this fragment and any behind it, when the callback runs late) ago.
        const std::size_t unread = std::max(pa_stream_readable_size(s), bytes);
        pa_usec_t latency = pa_bytes_to_usec(unread, &self->spec_);
        if (const pa_timing_info* ti = pa_stream_get_timing_info(s)) {
          latency += std::min<pa_usec_t>(ti->source_usec, kLatencyCap);
        }
        const std::size_t width = pa_sample_size(&self->spec_);
        self->on_data_(data, bytes / width, Timing{now, now - std::chrono::microseconds(latency)});
      }
      pa_stream_drop(s);
    }
  }

  Connection conn_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  DataCallback on_data_;
  ErrorCallback on_error_;
  bool ready_ = false;
  bool failed_ = false;
};

class PulseFacility final : public CaptureFacility {
 public:
  const char* host() const override { return "pulse"; }

  std::vector<Device> devices() override {
    Connection c;
    std::vector<Device> out;
    for (const auto& n : sources(c)) {
      if (!n.is_monitor) out.push_back({n.name, n.description, true, false});
    }
    for (const auto& n : sinks(c)) out.push_back({n.name, n.description, false, true});
    return out;
  }

  std::optional<std::string> default_device(bool output) override {
    Connection c;
    struct Info {
      Connection* c;
      std::string name;
      bool output;
    } info{&c, {}, output};
    Connection::Lock lock(c);
    c.wait(pa_context_get_server_info(
        c.ctx(),
        [](pa_context*, const pa_server_info* i, void* p) {
          auto* info = static_cast<Info*>(p);
          const char* n =
              i ? (info->output ? i->default_sink_name : i->default_source_name) : nullptr;
          if (n) info->name = n;
          pa_threaded_mainloop_signal(info->c->loop(), 0);
        },
        &info));
    if (info.name.empty()) return std::nullopt;
    return info.name;
  }

  StreamConfig default_config(const std::string& uid, bool output) override {
    Connection c;
    const auto nodes = output ? sinks(c) : sources(c);
    for (const auto& n : nodes) {
      if (n.name != uid) continue;
      StreamConfig config;
      config.channels = n.spec.channels;
      config.rate = n.spec.rate;
      config.format = from_pulse(n.spec.format);
      if (config.format == SampleFormat::Other) {
        const char* name = pa_sample_format_to_string(n.spec.format);
        config.format_text = name ? name : "invalid";
      }
      return config;
    }
    throw fail(kind_text(ErrorKind::DeviceNotAvailable));
  }

  std::unique_ptr<Stream> build(const std::string& uid, bool output, const StreamConfig& config,
                                DataCallback on_data, ErrorCallback on_error) override {
    if (config.channels == 0) throw fail("channel count must be at least 1");
    if (config.rate == 0) throw fail("sample rate must be at least 1 Hz");
    std::string source = uid;
    if (output) {
      Connection c;
      for (const auto& n : sinks(c)) {
        if (n.name == uid) source = n.monitor;
      }
    }
    return std::make_unique<PulseStream>(source, config, std::move(on_data), std::move(on_error));
  }
};

}  // namespace

std::unique_ptr<CaptureFacility> make_pulse_facility() {
  return std::make_unique<PulseFacility>();
}

}  // namespace vorn::transcriber::platform
