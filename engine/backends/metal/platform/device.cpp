#include "engine/backends/metal/platform/device.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>

#include "engine/backends/metal/platform/compiler.hpp"

namespace vorn::metal::platform {
namespace {

std::mutex& profile_lock() {
  static std::mutex lock;
  return lock;
}

Profile& current_profile() {
  static Profile p;
  return p;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A dispatch runs its first threadgroups on the device thread for up to kProbeSeconds; when the
// rest would take longer than kShareSeconds at that pace, they are spread over the crew of up to
// kMaxWorkers threads. Threadgroups are independent, so who runs which changes no result.
constexpr double kProbeSeconds = 20e-6;
constexpr double kShareSeconds = 60e-6;
constexpr std::size_t kMaxWorkers = 8;

// Threads that share the threadgroups of a large dispatch with the device thread. Made once,
// they serve until the process ends, so a dispatch pays a wake-up rather than thread starts.
class Crew {
 public:
  static Crew& get() {
    static Crew* crew = new Crew();  // never destroyed: its threads serve until exit
    return *crew;
  }

  std::size_t size() const { return workers_ + 1; }

  // Calls job(part) for every part in [0, parts), part 0 on the calling thread, and returns
  // when all have returned. One caller at a time (the device thread); jobs must not throw.
  void run(std::size_t parts, const std::function<void(std::size_t)>& job) {
    {
      const std::lock_guard<std::mutex> guard(lock_);
      job_ = &job;
      parts_ = parts;
      next_ = 1;
      pending_ = parts - 1;
    }
    ready_.notify_all();
    job(0);
    std::unique_lock<std::mutex> guard(lock_);
    finished_.wait(guard, [&] { return pending_ == 0; });
    job_ = nullptr;
  }

 private:
  Crew()
      : workers_(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxWorkers) -
                 1) {
    for (std::size_t i = 0; i < workers_; ++i) std::thread(&Crew::loop, this).detach();
  }

  void loop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      ready_.wait(guard, [&] { return job_ != nullptr && next_ < parts_; });
      const std::size_t part = next_++;
      const auto* job = job_;
      guard.unlock();
      (*job)(part);
      guard.lock();
      if (--pending_ == 0) finished_.notify_all();
    }
  }

  const std::size_t workers_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::condition_variable finished_;
  const std::function<void(std::size_t)>* job_ = nullptr;
  std::size_t parts_ = 0;
  std::size_t next_ = 0;
  std::size_t pending_ = 0;
};

// What the kernel's threads see of a dispatch step; threadgroup memory is added per thread.
shim::Launch launch_of(const CommandBufferObject::Step& step) {
  const Function& f = step.pipeline->function;
  shim::Launch launch;
  launch.kernel = f->signature.name.c_str();
  launch.arguments = f->signature.arguments.data();
  launch.count = f->signature.arguments.size();
  for (std::size_t i = 0; i < step.bindings.size(); ++i) {
    const Binding& b = step.bindings[i];
    if (b.buffer) {
      const std::uint64_t length = b.buffer->length();
      launch.buffers[i] = {static_cast<std::uint8_t*>(b.buffer->contents()) + b.offset,
                           length > b.offset ? length - b.offset : 0};
    } else if (b.bound) {
      // Inline bytes are never written: the encoder binds only read parameters to them.
      launch.buffers[i] = {const_cast<std::uint8_t*>(b.bytes), b.bytes_size};
    }
  }
  for (const auto& [index, value] : f->constants) {
    launch.constants[index] = value;
    launch.constant_set[index] = true;
  }
  launch.groups = {step.groups[0], step.groups[1], step.groups[2]};
  launch.threads = {step.threads[0], step.threads[1], step.threads[2]};
  return launch;
}

void give_threadgroup_memory(const CommandBufferObject::Step& step, shim::Launch& launch) {
  thread_local std::vector<std::uint8_t> memory;
  std::uint64_t total = 0;
  for (const std::uint32_t bytes : step.threadgroup_bytes) total += (bytes + 15) / 16 * 16;
  if (memory.size() < total) memory.resize(total);
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < step.threadgroup_bytes.size(); ++i) {
    launch.threadgroup[i] = {memory.data() + at, step.threadgroup_bytes[i]};
    at += (step.threadgroup_bytes[i] + 15) / 16 * 16;
  }
}

[[noreturn]] void misuse(const std::string& message) {
  throw std::logic_error("metal: " + message);
}

// The GPU of the process: one thread that runs committed command buffers in commit order and
// one that calls their completed handlers afterwards. It lives until the process ends, so that
// no command buffer can outlive the threads that complete it.
class Engine {
 public:
  static Engine& get() {
    static Engine* engine = new Engine();  // never destroyed: its threads serve until exit
    return *engine;
  }

  std::mutex lock;
  std::condition_variable done;

  void submit(CommandBuffer cb, std::int64_t number) {
    {
      const std::lock_guard<std::mutex> guard(lock);
      work_.emplace_back(std::move(cb), number);
    }
    work_ready_.notify_one();
  }

 private:
  Engine() {
    std::thread(&Engine::device_loop, this).detach();
    std::thread(&Engine::handler_loop, this).detach();
  }

  void device_loop() {
    for (;;) {
      std::pair<CommandBuffer, std::int64_t> item;
      {
        std::unique_lock<std::mutex> guard(lock);
        work_ready_.wait(guard, [&] { return !work_.empty(); });
        item = std::move(work_.front());
        work_.pop_front();
      }
      CommandBufferObject& cb = *item.first;
      cb.device().run(cb, item.second);
      {
        const std::lock_guard<std::mutex> guard(lock);
        handlers_.push_back(std::move(item.first));
      }
      done.notify_all();
      handlers_ready_.notify_one();
    }
  }

  void handler_loop() {
    for (;;) {
      CommandBuffer cb;
      {
        std::unique_lock<std::mutex> guard(lock);
        handlers_ready_.wait(guard, [&] { return !handlers_.empty(); });
        cb = std::move(handlers_.front());
        handlers_.pop_front();
      }
      if (cb->device().modes().late_handlers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
      cb->run_handlers();
    }
  }

  std::deque<std::pair<CommandBuffer, std::int64_t>> work_;
  std::deque<CommandBuffer> handlers_;
  std::condition_variable work_ready_;
  std::condition_variable handlers_ready_;
};

std::uint32_t value_bytes_of(const Param& p) {
  return p.value_bytes;
}

}  // namespace

const Profile& profile() {
  const std::lock_guard<std::mutex> guard(profile_lock());
  return current_profile();
}

void set_profile(const Profile& p) {
  const std::lock_guard<std::mutex> guard(profile_lock());
  current_profile() = p;
}

std::int64_t mode_number(const std::string& word, const std::string& prefix) {
  const std::string digits = word.substr(prefix.size());
  if (digits.empty() || digits.size() > 18 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("VORN_GPU_EMULATOR: bad number in " + word);
  }
  return std::stoll(digits);
}

namespace {
std::atomic<ModeReader> test_modes{nullptr};
}  // namespace

void install_test_modes(ModeReader reader) {
  test_modes = reader;
}

ModeReader installed_test_modes() {
  return test_modes;
}

Modes parse_modes(const std::string& text) {
  Modes modes;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string word = text.substr(start, comma - start);
    start = comma + 1;
    const ModeReader reader = test_modes;
    if (word.empty()) {
      continue;
    } else if (word == "reverse") {
      modes.reverse = true;
    } else if (word == "poison") {
      modes.poison = true;
    } else if (word == "late-handlers") {
      modes.late_handlers = true;
    } else if (word.rfind("shuffle=", 0) == 0) {
      modes.shuffle = static_cast<std::uint64_t>(mode_number(word, "shuffle="));
    } else if (reader == nullptr || !reader(word, modes)) {
      throw std::invalid_argument("VORN_GPU_EMULATOR: unknown mode " + word);
    }
  }
  return modes;
}

BufferObject::BufferObject(std::uint64_t length)
    // calloc: fresh pages from the system are known to be zero and are not written again.
    : data_(static_cast<std::uint8_t*>(std::calloc(length > 0 ? length : 1, 1))),
      length_(length) {
  if (!data_) throw std::bad_alloc();
}

Call::Call(const Signature& sig, const std::array<Binding, 31>& bindings,
           const std::map<std::int32_t, std::int32_t>& constants,
           const std::array<std::uint32_t, 31>& threadgroup_bytes, Size3 groups, Size3 threads)
    : sig_(sig),
      bindings_(bindings),
      constants_(constants),
      threadgroup_bytes_(threadgroup_bytes),
      groups_(groups),
      threads_(threads) {}

std::int32_t Call::constant(std::int32_t index, std::int32_t fallback) const {
  const auto it = constants_.find(index);
  return it == constants_.end() ? fallback : it->second;
}

const shim::Kernel* built_kernel(const std::string& name) {
  const shim::Modules all = shim::built_modules();
  for (std::size_t m = 0; m < all.count; ++m) {
    const shim::Module& module = *all.items[m];
    for (std::size_t k = 0; k < module.count; ++k) {
      if (name == module.kernels[k].name) return &module.kernels[k];
    }
  }
  return nullptr;
}

LibraryObject::LibraryObject(std::string path, std::vector<Signature> kernels,
                             CompileOptions options, const shim::Module* module)
    : path_(std::move(path)),
      kernels_(std::move(kernels)),
      options_(std::move(options)),
      module_(module) {}

std::vector<std::string> LibraryObject::function_names() const {
  std::vector<std::string> names;
  for (const Signature& s : kernels_) names.push_back(s.name);
  return names;
}

const Signature* LibraryObject::find(const std::string& name) const {
  for (const Signature& s : kernels_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

ComputeEncoder::ComputeEncoder(CommandBufferObject* owner, bool concurrent)
    : owner_(owner), concurrent_(concurrent) {}

void ComputeEncoder::set_pipeline(const Pipeline& pipeline) {
  if (ended_) misuse("encoding after endEncoding");
  pipeline_ = pipeline;
}

void ComputeEncoder::set_buffer(const Buffer& buffer, std::uint64_t offset, std::int32_t index) {
  if (ended_) misuse("encoding after endEncoding");
  if (index < 0 || index > 30) misuse("buffer index " + std::to_string(index) + " out of range");
  if (!buffer) misuse("null buffer bound at index " + std::to_string(index));
  if (offset > buffer->length()) misuse("buffer offset past the buffer's end");
  Binding& b = bindings_[static_cast<std::size_t>(index)];
  b.bound = true;
  b.buffer = buffer;
  b.offset = offset;
  b.bytes = nullptr;
  b.bytes_size = 0;
}

void ComputeEncoder::set_bytes(const void* bytes, std::uint64_t length, std::int32_t index) {
  if (ended_) misuse("encoding after endEncoding");
  if (index < 0 || index > 30) misuse("buffer index " + std::to_string(index) + " out of range");
  if (length > 4096) misuse("inline bytes above 4096 at index " + std::to_string(index));
  Binding& b = bindings_[static_cast<std::size_t>(index)];
  b.bound = true;
  b.buffer.reset();
  b.offset = 0;
  b.bytes = owner_->keep_bytes(bytes, length);
  b.bytes_size = static_cast<std::uint32_t>(length);
}

void ComputeEncoder::set_threadgroup_memory(std::uint32_t length, std::int32_t index) {
  if (index < 0 || index > 30) misuse("threadgroup index out of range");
  threadgroup_bytes_[static_cast<std::size_t>(index)] = length;
}

void ComputeEncoder::dispatch_threadgroups(Size3 groups, Size3 threads) {
  if (ended_) misuse("encoding after endEncoding");
  if (!pipeline_) misuse("dispatch without a pipeline");
  const Signature& sig = pipeline_->function->signature;
  const std::uint64_t per_group = std::uint64_t{threads[0]} * threads[1] * threads[2];
  if (per_group == 0 || per_group > pipeline_->max_total_threads) {
    misuse(sig.name + ": " + std::to_string(per_group) + " threads per threadgroup");
  }
  for (const Param& p : sig.params) {
    const Binding& b = bindings_[static_cast<std::size_t>(p.index)];
    auto where = [&] { return sig.name + " buffer(" + std::to_string(p.index) + ")"; };
    if (!b.bound) misuse(where() + " is not bound");
    if (p.space == "device" && !b.buffer) misuse(where() + " needs a buffer, not inline bytes");
    const std::uint64_t have = b.buffer ? b.buffer->length() - b.offset : b.bytes_size;
    if (!p.pointer && have < value_bytes_of(p)) {
      misuse(where() + " holds " + std::to_string(have) + " bytes, not " +
             std::to_string(p.value_bytes));
    }
    if (p.writable && !b.buffer) misuse(where() + " is written and needs a buffer");
  }
  std::uint64_t shared = 0;
  for (std::int32_t index : sig.threadgroup) {
    // An unset length is 0: the kernel must not use that memory (its pointer is checked).
    shared += threadgroup_bytes_[static_cast<std::size_t>(index)];
  }
  if (shared > owner_->device().facts().threadgroup_memory) {
    misuse(sig.name + ": threadgroup memory above the device's limit");
  }
  CommandBufferObject::Step& step = owner_->add_step(CommandBufferObject::Step::Kind::Dispatch);
  step.pipeline = pipeline_;
  step.bindings = bindings_;
  step.threadgroup_bytes = threadgroup_bytes_;
  step.groups = groups;
  step.threads = threads;
  step.concurrent = concurrent_;
  if (owner_->device().logging()) {
    owner_->device().log("dispatch " + sig.name + " " + std::to_string(groups[0]) + "x" +
                         std::to_string(groups[1]) + "x" + std::to_string(groups[2]) + " of " +
                         std::to_string(threads[0]) + "x" + std::to_string(threads[1]) + "x" +
                         std::to_string(threads[2]));
  }
}

void ComputeEncoder::memory_barrier() {
  if (ended_) misuse("encoding after endEncoding");
  if (owner_->device().drop_barriers()) return;
  owner_->device().log("barrier");
  owner_->add_step(CommandBufferObject::Step::Kind::Barrier);
}

void ComputeEncoder::end_encoding() {
  if (ended_) misuse("endEncoding twice");
  ended_ = true;
  owner_->add_step(CommandBufferObject::Step::Kind::EncoderEnd);
}

CommandBufferObject::CommandBufferObject(std::shared_ptr<DeviceObject> device)
    : device_(std::move(device)) {}

CommandBufferObject::~CommandBufferObject() {
  device_->give_steps(steps_);
}

ComputeEncoder& CommandBufferObject::compute_encoder(bool concurrent) {
  if (status_ != Status::NotEnqueued) misuse("encoder on a committed command buffer");
  encoders_.push_back(std::make_unique<ComputeEncoder>(this, concurrent));
  return *encoders_.back();
}

void CommandBufferObject::add_completed_handler(std::function<void(CommandBufferObject&)> handler) {
  if (status_ != Status::NotEnqueued) misuse("handler added after commit");
  handlers_.push_back(std::move(handler));
}

CommandBufferObject::Step& CommandBufferObject::add_step(Step::Kind kind) {
  steps_.push_back(device_->take_step());
  Step& step = *steps_.back();
  step.kind = kind;
  return step;
}

const std::uint8_t* CommandBufferObject::keep_bytes(const void* bytes, std::uint64_t length) {
  constexpr std::uint64_t kBlock = 16 << 10;  // inline bytes are at most 4096 long
  if (byte_blocks_.empty() || block_used_ + length > kBlock) {
    byte_blocks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kBlock));
    block_used_ = 0;
  }
  std::uint8_t* at = byte_blocks_.back().get() + block_used_;
  if (length > 0) std::memcpy(at, bytes, length);
  // Blocks start aligned for any value type; so does every copy in them.
  block_used_ += (length + 15) / 16 * 16;
  return at;
}

void CommandBufferObject::commit() {
  {
    const std::lock_guard<std::mutex> guard(Engine::get().lock);
    if (status_ != Status::NotEnqueued) misuse("command buffer committed twice");
    status_ = Status::Committed;
  }
  const std::int64_t number = device_->submit(shared_from_this());
  if (device_->logging()) device_->log("commit " + std::to_string(number));
}

void CommandBufferObject::wait_until_completed() {
  std::unique_lock<std::mutex> guard(Engine::get().lock);
  if (status_ == Status::NotEnqueued) misuse("waiting on a command buffer never committed");
  Engine::get().done.wait(guard,
                          [&] { return status_ == Status::Completed || status_ == Status::Error; });
}

Status CommandBufferObject::status() const {
  const std::lock_guard<std::mutex> guard(Engine::get().lock);
  return status_;
}

std::string CommandBufferObject::error() const {
  const std::lock_guard<std::mutex> guard(Engine::get().lock);
  return error_;
}

double CommandBufferObject::gpu_start_time() const {
  const std::lock_guard<std::mutex> guard(Engine::get().lock);
  return start_;
}

double CommandBufferObject::gpu_end_time() const {
  const std::lock_guard<std::mutex> guard(Engine::get().lock);
  return end_;
}

void CommandBufferObject::run_handlers() {
  for (auto& handler : handlers_) handler(*this);
  handlers_.clear();
}

CommandBuffer CommandQueueObject::command_buffer() {
  return std::make_shared<CommandBufferObject>(device_);
}

DeviceObject::DeviceObject(Profile profile, Modes modes)
    : profile_(std::move(profile)), modes_(modes) {}

DeviceObject::~DeviceObject() = default;

bool DeviceObject::supports_family(std::int32_t family) const {
  return std::find(profile_.families.begin(), profile_.families.end(), family) !=
         profile_.families.end();
}

Buffer DeviceObject::new_buffer(std::uint64_t length) {
  if (length > profile_.max_buffer) return nullptr;
  try {
    return std::make_shared<BufferObject>(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CommandQueue DeviceObject::new_queue() {
  return std::make_shared<CommandQueueObject>(shared_from_this());
}

Library DeviceObject::new_library(const std::string& source, const std::string& path,
                                  const CompileOptions& options) {
  std::vector<Signature> kernels = compile(source, options.macros);
  // The kernels run as compiled into this program, so the text must be the one they came from.
  const auto async = options.macros.find("VORN_ASYNC_COPY");
  const std::int32_t async_copy = async == options.macros.end() ? 0 : async->second;
  const shim::Modules all = shim::built_modules();
  for (std::size_t m = 0; m < all.count; ++m) {
    const shim::Module& module = *all.items[m];
    if (module.async_copy == async_copy && source == module.text) {
      return std::make_shared<LibraryObject>(path, std::move(kernels), options, &module);
    }
  }
  throw std::runtime_error("not a kernel source this program was built with (VORN_ASYNC_COPY " +
                           std::to_string(async_copy) + ")");
}

Function DeviceObject::new_function(const Library& library, const std::string& name,
                                    const std::map<std::int32_t, std::int32_t>& constants) {
  const Signature* sig = library->find(name);
  if (sig == nullptr) throw std::runtime_error("function " + name + " not found in the library");
  const shim::Module& module = library->module();
  const shim::Kernel* kernel = nullptr;
  for (std::size_t k = 0; k < module.count; ++k) {
    if (name == module.kernels[k].name) kernel = &module.kernels[k];
  }
  if (kernel == nullptr || kernel->arity != sig->arguments.size()) {
    throw std::runtime_error("function " + name + " was not built from this library's source");
  }
  for (const auto& [index, value] : constants) {
    if (index < 0 || index >= shim::kMaxConstants) {
      throw std::runtime_error("function " + name + ": function constant index " +
                               std::to_string(index) + " out of range");
    }
    const bool known = std::any_of(sig->constants.begin(), sig->constants.end(),
                                   [&](const auto& c) { return c.first == index; });
    if (!known) {
      throw std::runtime_error("function " + name + " has no function constant at index " +
                               std::to_string(index));
    }
  }
  auto f = std::make_shared<FunctionObject>();
  f->signature = *sig;
  f->kernel = kernel;
  f->constants = constants;
  return f;
}

Pipeline DeviceObject::new_pipeline(const Function& function) {
  auto p = std::make_shared<PipelineObject>();
  p->function = function;
  p->max_total_threads = profile_.max_threads;
  return p;
}

void DeviceObject::set_log(std::shared_ptr<Log> log) {
  const std::lock_guard<std::mutex> guard(log_lock_);
  log_ = std::move(log);
  logging_ = log_ != nullptr;
}

bool DeviceObject::logging() {
  return logging_;
}

void DeviceObject::log(const std::string& line) {
  if (!logging_) return;
  const std::lock_guard<std::mutex> guard(log_lock_);
  if (log_) log_->lines.push_back(line);
}

std::int64_t DeviceObject::submit(CommandBuffer cb) {
  const std::int64_t number = ++committed_;
  Engine::get().submit(std::move(cb), number);
  return number;
}

void DeviceObject::run(CommandBufferObject& cb, std::int64_t number) {
  const double start = now_seconds();
  std::string error;
  if (modes_.fail != 0 && number == modes_.fail) {
    error = "command buffer " + std::to_string(number) + " failed (emulated fault)";
  }
  // Dispatches of one interval (between barriers, or each on its own for serial encoders).
  std::vector<const CommandBufferObject::Step*> interval;
  auto run_interval = [&] {
    if (modes_.poison && error.empty() && !modes_.discard) {
      try {
        poison(interval);
      } catch (const OutOfBounds& e) {
        error = "access out of bounds (" + e.what + ")";
      }
    }
    if (modes_.reverse) std::reverse(interval.begin(), interval.end());
    for (const CommandBufferObject::Step* step : interval) {
      if (!error.empty()) break;
      if (modes_.discard) continue;
      const Function& f = step->pipeline->function;
      const shim::Launch launch = launch_of(*step);
      const std::uint64_t total =
          std::uint64_t{step->groups[0]} * step->groups[1] * step->groups[2];
      std::vector<std::uint64_t> order;
      if (modes_.shuffle) {
        order.resize(total);
        std::iota(order.begin(), order.end(), 0);
        std::mt19937_64 rng(*modes_.shuffle + static_cast<std::uint64_t>(number));
        std::shuffle(order.begin(), order.end(), rng);
      }
      auto run_groups = [&](std::uint64_t begin, std::uint64_t end, std::string& out) {
        try {
          // Threadgroup memory is this system thread's own: its threadgroups run one by one.
          shim::Launch own = launch;
          give_threadgroup_memory(*step, own);
          for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint64_t g = order.empty() ? i : order[i];
            const shim::Dim3 at{static_cast<std::uint32_t>(g % step->groups[0]),
                                static_cast<std::uint32_t>((g / step->groups[0]) % step->groups[1]),
                                static_cast<std::uint32_t>(g / step->groups[0] / step->groups[1])};
            shim::run_threadgroup(own, f->kernel->invoke, at);
          }
        } catch (const shim::OutOfBounds& e) {
          out = "kernel " + f->signature.name + ": access out of bounds (" + e.what() + ")";
        } catch (const std::exception& e) {
          out = "kernel " + f->signature.name + ": " + e.what();
        }
      };
      // The first threadgroups on this thread, to learn the dispatch's pace.
      std::string failure;
      std::uint64_t done = 0;
      const auto probe_start = std::chrono::steady_clock::now();
      double probed = 0;
      while (done < total && failure.empty() && probed < kProbeSeconds) {
        run_groups(done, done + 1, failure);
        ++done;
        probed = std::chrono::duration<double>(std::chrono::steady_clock::now() - probe_start)
                     .count();
      }
      const std::uint64_t rest = total - done;
      Crew& crew = Crew::get();
      if (failure.empty() && rest > 1 && crew.size() > 1 &&
          probed / static_cast<double>(done) * static_cast<double>(rest) > kShareSeconds) {
        const std::size_t parts =
            static_cast<std::size_t>(std::min<std::uint64_t>(crew.size(), rest));
        std::vector<std::string> failures(parts);
        // Threads take small runs of threadgroups as they get free, so that one slowed by other
        // work on the machine does not hold the dispatch up.
        const std::uint64_t chunk = std::max<std::uint64_t>(1, rest / (8 * parts));
        std::atomic<std::uint64_t> next{done};
        crew.run(parts, [&](std::size_t part) {
          while (failures[part].empty()) {
            const std::uint64_t begin = next.fetch_add(chunk);
            if (begin >= total) break;
            run_groups(begin, std::min(total, begin + chunk), failures[part]);
          }
        });
        for (const std::string& part_failure : failures) {
          if (failure.empty() && !part_failure.empty()) failure = part_failure;
        }
      } else if (failure.empty()) {
        run_groups(done, total, failure);
      }
      if (error.empty() && !failure.empty()) error = failure;
    }
    interval.clear();
  };
  for (const auto& owned : cb.steps_) {
    const CommandBufferObject::Step& step = *owned;
    if (step.kind == CommandBufferObject::Step::Kind::Dispatch) {
      interval.push_back(&step);
      if (!step.concurrent) run_interval();
    } else {
      run_interval();
    }
  }
  run_interval();
  give_steps(cb.steps_);
  const double end = now_seconds();
  const std::lock_guard<std::mutex> guard(Engine::get().lock);
  cb.start_ = start;
  cb.end_ = end;
  cb.error_ = error;
  cb.status_ = error.empty() ? Status::Completed : Status::Error;
}

namespace {

// Whether byte `byte` of a buffer lies in what range `r`, bound at byte `offset`, covers.
bool covers(const Range& r, std::uint64_t offset, std::uint64_t byte) {
  const std::int64_t start = static_cast<std::int64_t>(offset) + 4 * r.first;
  const std::int64_t rel = static_cast<std::int64_t>(byte) - start;
  if (rel < 0 || r.rows < 1 || r.width < 1) return false;
  const std::int64_t k = rel / 4;
  if (r.rows == 1 || r.stride == 0) return k < r.width;
  if (r.stride < r.width) return k < (r.rows - 1) * r.stride + r.width;  // rows overlap
  return k / r.stride < r.rows && k % r.stride < r.width;
}

}  // namespace

void DeviceObject::poison(const std::vector<const CommandBufferObject::Step*>& interval) {
  const auto& table = footprints();
  const auto& reads_table = read_footprints();
  std::vector<Range> ranges;
  std::vector<Range> reads;
  for (const CommandBufferObject::Step* step : interval) {
    const Function& f = step->pipeline->function;
    const auto it = table.find(f->signature.name);
    if (it == table.end()) continue;
    const Call call(f->signature, step->bindings, f->constants, step->threadgroup_bytes,
                    step->groups, step->threads);
    ranges.clear();
    it->second(call, ranges);
    const auto read_it = reads_table.find(f->signature.name);
    reads.clear();
    if (read_it != reads_table.end()) read_it->second(call, reads);
    for (const Range& r : ranges) {
      const Binding& b = step->bindings[static_cast<std::size_t>(r.index)];
      if (!b.buffer) continue;
      // Only what the dispatch does not also read. When it reads the same buffer, the kernel's
      // read footprint tells which bytes those are; without one the buffer keeps its contents.
      const bool read = std::any_of(
          f->signature.params.begin(), f->signature.params.end(), [&](const Param& p) {
            const Binding& other = step->bindings[static_cast<std::size_t>(p.index)];
            return !p.writable && other.buffer == b.buffer;
          });
      if (read && read_it == reads_table.end()) continue;
      const std::uint64_t length = b.buffer->length();
      auto* base = static_cast<std::uint8_t*>(b.buffer->contents());
      const float nan = std::numeric_limits<float>::quiet_NaN();
      for (std::int64_t row = 0; row < r.rows; ++row) {
        for (std::int64_t i = 0; i < r.width; ++i) {
          const std::int64_t at = r.first + row * r.stride + i;
          const std::uint64_t byte = b.offset + static_cast<std::uint64_t>(at) * 4;
          if (at < 0 || byte + 4 > length) break;
          if (read && std::any_of(reads.begin(), reads.end(), [&](const Range& q) {
                const Binding& qb = step->bindings[static_cast<std::size_t>(q.index)];
                return qb.buffer == b.buffer && covers(q, qb.offset, byte);
              })) {
            continue;
          }
          std::memcpy(base + byte, &nan, 4);
        }
      }
    }
  }
}

std::unique_ptr<CommandBufferObject::Step> DeviceObject::take_step() {
  {
    const std::lock_guard<std::mutex> guard(spare_lock_);
    if (!spare_steps_.empty()) {
      std::unique_ptr<CommandBufferObject::Step> step = std::move(spare_steps_.back());
      spare_steps_.pop_back();
      return step;
    }
  }
  return std::make_unique<CommandBufferObject::Step>();
}

void DeviceObject::give_steps(std::vector<std::unique_ptr<CommandBufferObject::Step>>& steps) {
  // Spares hold no buffers or pipelines: a finished command buffer keeps nothing alive.
  for (auto& step : steps) {
    step->pipeline.reset();
    for (Binding& b : step->bindings) {
      if (b.buffer) b.buffer.reset();
    }
  }
  constexpr std::size_t kMaxSpares = 4096;
  const std::lock_guard<std::mutex> guard(spare_lock_);
  for (auto& step : steps) {
    if (spare_steps_.size() >= kMaxSpares) break;
    spare_steps_.push_back(std::move(step));
  }
  steps.clear();
}

Device create_system_default_device() {
  Profile p = profile();
  if (!p.present) return nullptr;
  const char* env = std::getenv("VORN_GPU_EMULATOR");
  return std::make_shared<DeviceObject>(std::move(p), parse_modes(env != nullptr ? env : ""));
}

}  // namespace vorn::metal::platform
