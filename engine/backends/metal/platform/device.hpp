#pragma once
// The GPU device layer the Metal backend runs on. Machines without Metal get this emulated
// device, shaped like Metal: reference-counted objects, shared buffers the host and the GPU
// both see, command buffers that run in commit order on a device thread with a status, an
// error text and GPU times, completed handlers called on another thread once waiters have
// woken, concurrent and serial compute encoders with buffer barriers. A library is made from
// a kernel source that this program was built with: its kernels run as the source compiled to
// C++ against the Metal shim (engine/backends/metal/shim), every threadgroup as cooperating
// threads on one system thread, with the grid, threadgroup size and function constants of the
// dispatch; an access outside bound memory fails the command buffer instead of touching other
// memory.
//
// Switches of the emulated GPU (VORN_GPU_EMULATOR, comma-separated, read when a device is
// made):
//   reverse        dispatches between two barriers run last first
//   poison         before the dispatches between two barriers run, every output range that
//                  none of them reads is filled with NaN
//   shuffle=SEED   threadgroups of a dispatch run in an order drawn from SEED
//   late-handlers  completed handlers run well after the waiters woke
// and, in test builds only (those that link engine/backends/metal/tests/test_modes.cpp), the
// modes that change results:
//   fail=N         the N-th committed command buffer (from 1) fails
//   discard        dispatches are checked and counted but not run

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/backends/metal/shim/lanes.hpp"

namespace vorn::metal::platform {

// What the emulated machine claims to be. Tests install other profiles before making devices.
struct Profile {
  bool present = true;  // false: there is no default device
  std::string name = "Apple M2 (emulated)";
  std::string architecture = "applegpu_g14g";  // reported from OS level 14 on
  std::int32_t os_level = 15;                  // macOS major version
  std::vector<std::int32_t> families = {7, 8};
  std::int32_t gpu_cores = 10;
  std::uint64_t working_set = std::uint64_t{11453} << 20;
  std::uint32_t threadgroup_memory = 32768;
  std::uint32_t max_threads = 1024;  // threads per threadgroup
  std::uint64_t max_buffer = std::uint64_t{8} << 30;
};
const Profile& profile();
void set_profile(const Profile& p);

struct Modes {
  bool reverse = false;
  bool poison = false;
  std::optional<std::uint64_t> shuffle;
  bool late_handlers = false;
  std::int64_t fail = 0;
  bool discard = false;
};
// Parses a VORN_GPU_EMULATOR value; throws std::invalid_argument on an unknown word.
Modes parse_modes(const std::string& text);
// The digits after `prefix` in `word`; throws std::invalid_argument "VORN_GPU_EMULATOR: bad
// number in WORD".
std::int64_t mode_number(const std::string& word, const std::string& prefix);
// Test builds install a reader for the modes that change results: it returns whether it took
// the word. The shipped engine has none, so there those words are unknown.
using ModeReader = bool (*)(const std::string& word, Modes& modes);
void install_test_modes(ModeReader reader);
ModeReader installed_test_modes();

using Size3 = std::array<std::uint32_t, 3>;

class BufferObject {
 public:
  explicit BufferObject(std::uint64_t length);
  void* contents() { return data_.get(); }
  std::uint64_t length() const { return length_; }

 private:
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<std::uint8_t, Free> data_;
  std::uint64_t length_;
};
using Buffer = std::shared_ptr<BufferObject>;

// One [[buffer(N)]] parameter of a kernel as its source declares it.
struct Param {
  std::int32_t index = 0;
  std::string space;  // "device" or "constant"
  std::string type;   // element or value type, e.g. "float", "int", "uint", "ushort", "int4"
  bool pointer = false;  // a pointer (else a reference to one value)
  bool writable = false;  // device memory not declared const
  std::uint32_t value_bytes = 0;  // bytes of one value of `type`
};

struct Signature {
  std::string name;
  std::vector<Param> params;  // ascending index
  std::vector<shim::Argument> arguments;  // every parameter in declaration order
  std::vector<std::pair<std::int32_t, std::string>> constants;  // function constants used
  std::vector<std::int32_t> threadgroup;  // [[threadgroup(N)]] indices
};

// One binding slot of an encoder.
struct Binding {
  bool bound = false;
  Buffer buffer;  // set for a buffer binding
  std::uint64_t offset = 0;
  // Inline bytes, kept by the command buffer the binding was made on.
  const std::uint8_t* bytes = nullptr;
  std::uint32_t bytes_size = 0;
};

// Thrown while reading a dispatch's bindings outside what is bound.
struct OutOfBounds {
  std::string what;
};

// A bounds-checked window of a bound buffer, as the kernel sees it.
template <class T>
class Mem {
 public:
  Mem() = default;
  // `kernel` names the kernel in a fault's text; it outlives the window.
  Mem(T* base, std::uint64_t count, const std::string* kernel, std::int32_t index)
      : base_(base), count_(count), kernel_(kernel), index_(index) {}
  T& operator[](std::int64_t i) const {
    if (i < 0 || static_cast<std::uint64_t>(i) >= count_) fault(i);
    return base_[i];
  }
  std::uint64_t size() const { return count_; }
  // Elements [first, first + count) after one check that all of them are inside.
  T* range(std::int64_t first, std::int64_t count) const {
    if (count > 0) {
      (*this)[first];
      (*this)[first + count - 1];
    }
    return base_ + first;
  }

 private:
  [[noreturn]] void fault(std::int64_t i) const {
    throw OutOfBounds{(kernel_ != nullptr ? *kernel_ : std::string()) + " buffer(" +
                      std::to_string(index_) + ") element " + std::to_string(i) + " outside its " +
                      std::to_string(count_) + " elements"};
  }
  T* base_ = nullptr;
  std::uint64_t count_ = 0;
  const std::string* kernel_ = nullptr;
  std::int32_t index_ = 0;
};

// What one dispatch binds, as the poison mode's footprints read it.
class Call {
 public:
  Call(const Signature& sig, const std::array<Binding, 31>& bindings,
       const std::map<std::int32_t, std::int32_t>& constants,
       const std::array<std::uint32_t, 31>& threadgroup_bytes, Size3 groups, Size3 threads);

  template <class T>
  Mem<T> buffer(std::int32_t index) const {
    const Binding& b = bindings_[static_cast<std::size_t>(index)];
    const std::uint64_t size = b.buffer ? b.buffer->length() : b.bytes_size;
    const std::uint64_t start = b.buffer ? b.offset : 0;
    auto* base = b.buffer ? static_cast<std::uint8_t*>(b.buffer->contents()) + start
                          : const_cast<std::uint8_t*>(b.bytes);
    const std::uint64_t avail = size > start ? size - start : 0;
    return Mem<T>(reinterpret_cast<T*>(base), avail / sizeof(T), &sig_.name, index);
  }
  template <class T>
  T value(std::int32_t index) const {
    return buffer<T>(index)[0];
  }
  // A function constant's value; the kernel's default when the pipeline did not set it.
  std::int32_t constant(std::int32_t index, std::int32_t fallback) const;
  std::uint32_t threadgroup_bytes(std::int32_t index) const {
    return threadgroup_bytes_[static_cast<std::size_t>(index)];
  }
  Size3 groups() const { return groups_; }
  Size3 threads() const { return threads_; }
  std::uint32_t group_threads() const { return threads_[0] * threads_[1] * threads_[2]; }

 private:
  const Signature& sig_;
  const std::array<Binding, 31>& bindings_;
  const std::map<std::int32_t, std::int32_t>& constants_;
  const std::array<std::uint32_t, 31>& threadgroup_bytes_;
  Size3 groups_;
  Size3 threads_;
};

// The kernel of that name in any source this program was built with, or nullptr.
const shim::Kernel* built_kernel(const std::string& name);

// Floats a whole dispatch writes through one binding: `rows` runs of `width` floats, `stride`
// apart, from float `first` of the binding.
struct Range {
  std::int32_t index = 0;
  std::int64_t first = 0;
  std::int64_t width = 0;
  std::int64_t stride = 0;
  std::int64_t rows = 1;
};
// Lists what a dispatch writes without reading it first (for the poison mode).
using Footprint = void (*)(const Call& call, std::vector<Range>& out);
const std::map<std::string, Footprint>& footprints();
// Lists what a dispatch reads, for kernels whose output may share a buffer with an input: the
// poison mode then fills the rest of the output footprint on that buffer.
const std::map<std::string, Footprint>& read_footprints();

// How a source is compiled: its preprocessor macros and its floating-point math settings.
struct CompileOptions {
  std::map<std::string, std::int32_t> macros;
  bool safe_math = false;        // math mode safe, floating-point functions precise
  bool fast_math = true;         // the compiler's default unless turned off
};

class LibraryObject {
 public:
  LibraryObject(std::string path, std::vector<Signature> kernels, CompileOptions options,
                const shim::Module* module);
  std::vector<std::string> function_names() const;
  const Signature* find(const std::string& name) const;
  const std::map<std::string, std::int32_t>& macros() const { return options_.macros; }
  const CompileOptions& options() const { return options_; }
  const std::string& path() const { return path_; }
  // The built kernels of this source under these options.
  const shim::Module& module() const { return *module_; }

 private:
  std::string path_;
  std::vector<Signature> kernels_;
  CompileOptions options_;
  const shim::Module* module_;
};
using Library = std::shared_ptr<LibraryObject>;

struct FunctionObject {
  Signature signature;
  const shim::Kernel* kernel = nullptr;
  std::map<std::int32_t, std::int32_t> constants;
};
using Function = std::shared_ptr<FunctionObject>;

struct PipelineObject {
  Function function;
  std::uint32_t max_total_threads = 1024;
};
using Pipeline = std::shared_ptr<PipelineObject>;

enum class Status { NotEnqueued = 0, Enqueued = 1, Committed = 2, Scheduled = 3, Completed = 4,
                    Error = 5 };

class DeviceObject;
class CommandBufferObject;
using CommandBuffer = std::shared_ptr<CommandBufferObject>;

// Notes of what an encoder did, for tests: one line per kernel dispatch, barrier and commit.
struct Log {
  std::vector<std::string> lines;
};

class ComputeEncoder {
 public:
  ComputeEncoder(CommandBufferObject* owner, bool concurrent);
  void set_pipeline(const Pipeline& pipeline);
  void set_buffer(const Buffer& buffer, std::uint64_t offset, std::int32_t index);
  void set_bytes(const void* bytes, std::uint64_t length, std::int32_t index);
  void set_threadgroup_memory(std::uint32_t length, std::int32_t index);
  // Checks the bindings against the pipeline's kernel; throws std::logic_error "metal: ..."
  // when one is missing or of the wrong kind or size, or a limit is passed.
  void dispatch_threadgroups(Size3 groups, Size3 threads);
  void memory_barrier();
  void end_encoding();
  bool concurrent() const { return concurrent_; }

 private:
  CommandBufferObject* owner_;
  bool concurrent_;
  bool ended_ = false;
  Pipeline pipeline_;
  std::array<Binding, 31> bindings_{};
  std::array<std::uint32_t, 31> threadgroup_bytes_{};
};

class CommandBufferObject : public std::enable_shared_from_this<CommandBufferObject> {
 public:
  explicit CommandBufferObject(std::shared_ptr<DeviceObject> device);
  ~CommandBufferObject();
  CommandBufferObject(const CommandBufferObject&) = delete;
  CommandBufferObject& operator=(const CommandBufferObject&) = delete;

  // The encoder lives as long as the command buffer.
  ComputeEncoder& compute_encoder(bool concurrent);
  void add_completed_handler(std::function<void(CommandBufferObject&)> handler);
  void commit();
  void wait_until_completed();
  Status status() const;
  std::string error() const;  // the error's description when status() is Error
  double gpu_start_time() const;
  double gpu_end_time() const;

  // Filled while encoding; run on the device thread.
  struct Step {
    enum class Kind { Dispatch, Barrier, EncoderEnd } kind = Kind::Dispatch;
    Pipeline pipeline;
    std::array<Binding, 31> bindings{};
    std::array<std::uint32_t, 31> threadgroup_bytes{};
    Size3 groups{};
    Size3 threads{};
    bool concurrent = false;
  };
  // A step appended to the command buffer, to be filled in by the caller. Steps come from the
  // device's spares, so that their memory is not made afresh for every dispatch.
  Step& add_step(Step::Kind kind);
  // A copy of inline bytes that stays in place until the command buffer ends.
  const std::uint8_t* keep_bytes(const void* bytes, std::uint64_t length);
  DeviceObject& device() { return *device_; }
  // Called once on the handler thread after the command buffer completed.
  void run_handlers();

 private:
  friend class DeviceObject;
  std::shared_ptr<DeviceObject> device_;
  std::vector<std::unique_ptr<ComputeEncoder>> encoders_;
  std::vector<std::unique_ptr<Step>> steps_;
  // Inline bytes of the encoders, in blocks that never move.
  std::vector<std::unique_ptr<std::uint8_t[]>> byte_blocks_;
  std::uint64_t block_used_ = 0;
  std::vector<std::function<void(CommandBufferObject&)>> handlers_;
  Status status_ = Status::NotEnqueued;
  std::string error_;
  double start_ = 0, end_ = 0;
};

class CommandQueueObject {
 public:
  explicit CommandQueueObject(std::shared_ptr<DeviceObject> device) : device_(std::move(device)) {}
  CommandBuffer command_buffer();

 private:
  std::shared_ptr<DeviceObject> device_;
};
using CommandQueue = std::shared_ptr<CommandQueueObject>;

class DeviceObject : public std::enable_shared_from_this<DeviceObject> {
 public:
  DeviceObject(Profile profile, Modes modes);
  ~DeviceObject();
  DeviceObject(const DeviceObject&) = delete;
  DeviceObject& operator=(const DeviceObject&) = delete;

  const Profile& facts() const { return profile_; }
  const Modes& modes() const { return modes_; }
  bool supports_family(std::int32_t family) const;
  // nullptr when the length is above the device's limit.
  Buffer new_buffer(std::uint64_t length);
  CommandQueue new_queue();
  // Compiles a source text; throws std::runtime_error with the compiler's description, and
  // when the program was not built with this text under these macros.
  Library new_library(const std::string& source, const std::string& path,
                      const CompileOptions& options);
  // Throws std::runtime_error with a description when the kernel cannot be specialised.
  Function new_function(const Library& library, const std::string& name,
                        const std::map<std::int32_t, std::int32_t>& constants);
  Pipeline new_pipeline(const Function& function);

  // Test seams: a log of what is encoded, and a switch that drops every barrier.
  void set_log(std::shared_ptr<Log> log);
  void log(const std::string& line);
  // Whether a log is kept (lines need not be built otherwise).
  bool logging();
  void set_drop_barriers(bool drop) { drop_barriers_ = drop; }
  bool drop_barriers() const { return drop_barriers_; }

  // Called by command buffers: queues one for the device thread; returns its commit number.
  std::int64_t submit(CommandBuffer cb);
  // Runs a committed command buffer's steps (on the device thread).
  void run(CommandBufferObject& cb, std::int64_t number);
  // A step from the spares (or a new one), and the steps of a finished command buffer back to
  // them, their buffers and pipelines released.
  std::unique_ptr<CommandBufferObject::Step> take_step();
  void give_steps(std::vector<std::unique_ptr<CommandBufferObject::Step>>& steps);

 private:
  void poison(const std::vector<const CommandBufferObject::Step*>& interval);
  Profile profile_;
  Modes modes_;
  std::mutex log_lock_;
  std::shared_ptr<Log> log_;
  std::atomic<bool> logging_{false};
  bool drop_barriers_ = false;
  std::atomic<std::int64_t> committed_{0};
  std::mutex spare_lock_;
  std::vector<std::unique_ptr<CommandBufferObject::Step>> spare_steps_;
};
using Device = std::shared_ptr<DeviceObject>;

// The system default device; nullptr when the profile says there is none.
Device create_system_default_device();

}  // namespace vorn::metal::platform
