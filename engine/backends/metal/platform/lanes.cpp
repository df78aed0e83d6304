// The threads of one threadgroup as fibers on the system thread that runs it: each GPU thread
// gets a stack of its own and runs until it finishes or waits at a barrier or a SIMD-group
// function; the scheduler then resumes the next one that can go on. Barriers release when
// every thread still running has come, so a thread that returned early is simply left out,
// as on a GPU. Stacks are made once per system thread and reused.

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "engine/backends/metal/shim/lanes.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

// Saves the callee-saved registers and the floating-point control state on the current stack,
// stores the stack pointer in *from and continues on the stack `to` saved the same way.
extern "C" void vorn_metal_fiber_switch(void** from, void* to);
// Where a fresh stack starts: calls its entry with its argument (both from saved registers).
extern "C" void vorn_metal_fiber_start();

#if defined(__x86_64__)
asm(R"(
  .text
  .globl vorn_metal_fiber_switch
  .hidden vorn_metal_fiber_switch
  .type vorn_metal_fiber_switch, @function
  .p2align 4
vorn_metal_fiber_switch:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $8, %rsp
  stmxcsr (%rsp)
  fnstcw 4(%rsp)
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  ldmxcsr (%rsp)
  fldcw 4(%rsp)
  addq $8, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size vorn_metal_fiber_switch, .-vorn_metal_fiber_switch

  .globl vorn_metal_fiber_start
  .hidden vorn_metal_fiber_start
  .type vorn_metal_fiber_start, @function
  .p2align 4
vorn_metal_fiber_start:
  movq %r12, %rdi
  callq *%r13
  ud2
  .size vorn_metal_fiber_start, .-vorn_metal_fiber_start
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .globl vorn_metal_fiber_switch
  .hidden vorn_metal_fiber_switch
  .type vorn_metal_fiber_switch, %function
  .p2align 4
vorn_metal_fiber_switch:
  sub sp, sp, #176
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mrs x9, fpcr
  str x9, [sp, #160]
  mov x9, sp
  str x9, [x0]
  mov sp, x1
  ldr x9, [sp, #160]
  msr fpcr, x9
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #176
  ret
  .size vorn_metal_fiber_switch, .-vorn_metal_fiber_switch

  .globl vorn_metal_fiber_start
  .hidden vorn_metal_fiber_start
  .type vorn_metal_fiber_start, %function
  .p2align 4
vorn_metal_fiber_start:
  mov x0, x19
  blr x20
  brk #0
  .size vorn_metal_fiber_start, .-vorn_metal_fiber_start
)");
#else
#error "the emulated GPU's threads need a stack switch for this processor"
#endif

namespace vorn::metal::shim {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackBytes = 256 << 10;
#else
constexpr std::size_t kStackBytes = 64 << 10;
#endif

// The initial frame of a fresh stack, in the order vorn_metal_fiber_switch restores it.
void* fresh_frame(unsigned char* top, void (*entry)(void*), void* argument) {
#if defined(__x86_64__)
  auto* frame = reinterpret_cast<std::uint64_t*>(top) - 8;
  std::memset(frame, 0, 8 * sizeof(std::uint64_t));
  const std::uint32_t control[2] = {0x1F80, 0x037F};  // MXCSR and x87 control word defaults
  std::memcpy(frame, control, sizeof control);
  frame[3] = reinterpret_cast<std::uint64_t>(entry);     // r13
  frame[4] = reinterpret_cast<std::uint64_t>(argument);  // r12
  frame[7] = reinterpret_cast<std::uint64_t>(&vorn_metal_fiber_start);
  return frame;
#else
  auto* frame = reinterpret_cast<std::uint64_t*>(top) - 22;
  std::memset(frame, 0, 22 * sizeof(std::uint64_t));
  frame[0] = reinterpret_cast<std::uint64_t>(argument);                  // x19
  frame[1] = reinterpret_cast<std::uint64_t>(entry);                     // x20
  frame[11] = reinterpret_cast<std::uint64_t>(&vorn_metal_fiber_start);  // x30
  return frame;
#endif
}

enum class State { Unstarted, Running, Waiting, Done };

struct Counter {
  std::uint32_t live = 0;
  std::uint32_t arrived = 0;
  std::uint64_t generation = 0;
  Combine combine = nullptr;  // runs over `table` when the waiting lanes are released
  unsigned char* table = nullptr;
};

struct Fiber {
  unsigned char* low = nullptr;  // lowest usable byte of the stack
  void* sp = nullptr;
  State state = State::Unstarted;
  Counter* waits_on = nullptr;
  std::uint64_t wait_generation = 0;
  std::uint64_t exchanges = 0;
  Lane lane;
#if defined(__SANITIZE_ADDRESS__)
  void* fake_stack = nullptr;
#endif
#if defined(__SANITIZE_THREAD__)
  void* tsan = nullptr;
#endif
};

class Runner {
 public:
  static Runner& get() {
    thread_local Runner runner;
    return runner;
  }

  Runner() = default;
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  ~Runner() {
    for (auto& block : blocks_) munmap(block.first, block.second);
#if defined(__SANITIZE_THREAD__)
    for (Fiber& f : fibers_) {
      if (f.tsan != nullptr) __tsan_destroy_fiber(f.tsan);
    }
#endif
  }

  void run(const Launch& launch, Invoke invoke, Dim3 group) {
    const std::uint32_t count = launch.threads.x * launch.threads.y * launch.threads.z;
    reserve(count);
    launch_ = &launch;
    running_launch = &launch;
    invoke_ = invoke;
    count_ = count;
    failed_ = false;
    error_ = nullptr;
    const std::uint32_t simds = (count + kSimdWidth - 1) / kSimdWidth;
    group_counter_ = Counter{count, 0, 0};
    simd_counters_.assign(simds, Counter{});
    slots_.assign(std::size_t{simds} * 2 * (kSimdWidth * kSlotBytes + 4), 0);
    for (std::uint32_t i = 0; i < count; ++i) {
      Fiber& f = fibers_[i];
      f.state = State::Unstarted;
      f.waits_on = nullptr;
      f.exchanges = 0;
      f.lane.group = group;
      f.lane.index = i;
      f.lane.position = Dim3{i % launch.threads.x, (i / launch.threads.x) % launch.threads.y,
                             i / (launch.threads.x * launch.threads.y)};
      ++simd_counters_[i / kSimdWidth].live;
    }
    std::uint32_t done = 0;
    while (done < count) {
      bool moved = false;
      for (std::uint32_t i = 0; i < count; ++i) {
        Fiber& f = fibers_[i];
        if (f.state == State::Done) continue;
        if (f.state == State::Waiting && f.waits_on->generation == f.wait_generation) continue;
        moved = true;
        resume(i);
        if (failed_) finish_failed();
        if (f.state == State::Done) ++done;
      }
      if (!moved) {
        throw Fault(std::string(launch.kernel) +
                    ": threads wait at barriers that not all of them can reach");
      }
    }
    current_ = nullptr;
  }

  const Launch& launch() const {
    return *launch_;
  }
  const Lane& lane() const {
    return current_->lane;
  }

  void wait(bool whole_group) {
    Fiber& f = *current_;
    Counter& c = whole_group ? group_counter_ : simd_counters_[f.lane.index / kSimdWidth];
    if (++c.arrived == c.live) {
      release(c);
      return;
    }
    f.state = State::Waiting;
    f.waits_on = &c;
    f.wait_generation = c.generation;
    yield();
  }

  Exchange exchange(const void* value, std::size_t bytes, Combine combine) {
    if (bytes > kSlotBytes) throw Fault("a SIMD-group value larger than its slot");
    Fiber& f = *current_;
    const std::uint32_t simd = f.lane.index / kSimdWidth;
    const std::uint32_t lane = f.lane.index % kSimdWidth;
    unsigned char* table = slot_table(simd, f.exchanges++ % 2);
    std::uint32_t mask;
    std::memcpy(&mask, table + kSimdWidth * kSlotBytes, 4);
    // The first lane to deposit starts a fresh mask; the table was last used two exchanges ago.
    Counter& c = simd_counters_[simd];
    if (c.arrived == 0) mask = 0;
    mask |= 1U << lane;
    std::memcpy(table + kSimdWidth * kSlotBytes, &mask, 4);
    std::memcpy(table + lane * kSlotBytes, value, bytes);
    if (combine != nullptr) {
      c.combine = combine;
      c.table = table;
    }
    wait(false);
    std::memcpy(&mask, table + kSimdWidth * kSlotBytes, 4);
    return Exchange{table, mask};
  }

 private:
  unsigned char* slot_table(std::uint32_t simd, std::uint64_t parity) {
    return slots_.data() + (std::size_t{simd} * 2 + parity) * (kSimdWidth * kSlotBytes + 4);
  }

  static void release(Counter& c) {
    if (c.combine != nullptr) {
      std::uint32_t mask;
      std::memcpy(&mask, c.table + kSimdWidth * kSlotBytes, 4);
      const Combine combine = c.combine;
      c.combine = nullptr;
      combine(c.table, mask);
    }
    c.arrived = 0;
    ++c.generation;
  }

  // A thread that ends no longer holds up the barriers it would have reached.
  void leave(Fiber& f) {
    for (Counter* c : {&group_counter_, &simd_counters_[f.lane.index / kSimdWidth]}) {
      --c->live;
      if (c->arrived > 0 && c->arrived == c->live) release(*c);
    }
  }

  void reserve(std::uint32_t count) {
    if (fibers_.size() >= count) return;
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t add = count - fibers_.size();
    const std::size_t bytes = add * kStackBytes;
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) throw Fault("cannot make stacks for the GPU's threads");
    blocks_.emplace_back(block, bytes);
    for (std::size_t i = 0; i < add; ++i) {
      auto* low = static_cast<unsigned char*>(block) + i * kStackBytes;
      // A guard page below each stack: an overflow faults instead of writing a neighbour.
      mprotect(low, static_cast<std::size_t>(page), PROT_NONE);
      Fiber f;
      f.low = low + page;
#if defined(__SANITIZE_THREAD__)
      f.tsan = __tsan_create_fiber(0);
#endif
      fibers_.push_back(f);
    }
  }

  std::size_t usable() const {
    return kStackBytes - static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  }

  static void entry(void* argument) {
    auto* self = static_cast<Runner*>(argument);
    self->arrived_on_fiber();
    Fiber& f = *self->current_;
    try {
      self->invoke_(*self->launch_, f.lane);
    } catch (...) {
      self->failed_ = true;
      self->error_ = std::current_exception();
    }
    f.state = State::Done;
    self->leave(f);
    self->yield();
  }

  void resume(std::uint32_t i) {
    Fiber& f = fibers_[i];
    if (f.state == State::Unstarted) {
#if defined(__SANITIZE_ADDRESS__)
      // A thread abandoned when its threadgroup failed left its frames' red zones behind.
      __asan_unpoison_memory_region(f.low, usable());
#endif
      f.sp = fresh_frame(f.low + usable(), &Runner::entry, this);
    }
    if (f.state != State::Done) f.state = State::Running;
    current_ = &f;
    running_lane = &f.lane;
#if defined(__SANITIZE_ADDRESS__)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.low, usable());
#endif
#if defined(__SANITIZE_THREAD__)
    main_tsan_ = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(f.tsan, 0);
#endif
    vorn_metal_fiber_switch(&main_sp_, f.sp);
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  }

  // Back to the scheduler from the current fiber.
  void yield() {
    Fiber& f = *current_;
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_start_switch_fiber(f.state == State::Done ? nullptr : &f.fake_stack, main_low_,
                                   main_size_);
#endif
#if defined(__SANITIZE_THREAD__)
    __tsan_switch_to_fiber(main_tsan_, 0);
#endif
    vorn_metal_fiber_switch(&f.sp, main_sp_);
    arrived_on_fiber();
  }

  void arrived_on_fiber() {
#if defined(__SANITIZE_ADDRESS__)
    __sanitizer_finish_switch_fiber(current_->fake_stack, &main_low_, &main_size_);
#endif
  }

  [[noreturn]] void finish_failed() {
    current_ = nullptr;
    std::exception_ptr error = error_;
    error_ = nullptr;
    std::rethrow_exception(error);
  }

  std::vector<Fiber> fibers_;
  std::vector<std::pair<void*, std::size_t>> blocks_;
  std::vector<Counter> simd_counters_;
  std::vector<unsigned char> slots_;
  Counter group_counter_;
  const Launch* launch_ = nullptr;
  Invoke invoke_ = nullptr;
  std::uint32_t count_ = 0;
  Fiber* current_ = nullptr;
  void* main_sp_ = nullptr;
  bool failed_ = false;
  std::exception_ptr error_;
#if defined(__SANITIZE_ADDRESS__)
  const void* main_low_ = nullptr;
  std::size_t main_size_ = 0;
#endif
#if defined(__SANITIZE_THREAD__)
  void* main_tsan_ = nullptr;
#endif
};

}  // namespace

void run_threadgroup(const Launch& launch, Invoke invoke, Dim3 group) {
  Runner::get().run(launch, invoke, group);
}

void barrier(bool whole_group) {
  Runner::get().wait(whole_group);
}

Exchange simd_exchange(const void* value, std::size_t bytes, Combine combine) {
  return Runner::get().exchange(value, bytes, combine);
}

}  // namespace vorn::metal::shim
