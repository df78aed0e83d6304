#pragma once
// What the kernel sources, compiled as C++ against the Metal shim, share with the emulated
// device: how a dispatch hands a kernel its bound memory, function constants and thread
// positions, the table of kernels each source contributes, and the cooperative threads of a
// threadgroup (one fiber per GPU thread on one system thread) through which barriers and
// SIMD-group functions meet.
//
// Written in C++17: the kernel translation units are compiled in that language. A kernel that
// reaches outside its memory, reads an unset function constant, or whose threads wait at
// barriers that cannot all be reached throws `Fault`; the device fails the command buffer.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorn::metal::shim {

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
};

// Where one kernel parameter comes from: its attribute.
enum class Source : std::int32_t {
  Buffer,                       // [[buffer(N)]]
  Threadgroup,                  // [[threadgroup(N)]]
  ThreadPositionInGrid,         // [[thread_position_in_grid]]
  ThreadPositionInThreadgroup,  // [[thread_position_in_threadgroup]]
  ThreadIndexInThreadgroup,     // [[thread_index_in_threadgroup]]
  ThreadgroupPositionInGrid,    // [[threadgroup_position_in_grid]]
  ThreadsPerThreadgroup,        // [[threads_per_threadgroup]]
  ThreadgroupsPerGrid,          // [[threadgroups_per_grid]]
  ThreadsPerGrid,               // [[threads_per_grid]]
  ThreadIndexInSimdgroup,       // [[thread_index_in_simdgroup]]
  SimdgroupIndexInThreadgroup,  // [[simdgroup_index_in_threadgroup]]
  SimdgroupsPerThreadgroup,     // [[simdgroups_per_threadgroup]]
  ThreadsPerSimdgroup,          // [[threads_per_simdgroup]]
};

struct Argument {
  Source source = Source::Buffer;
  std::int32_t index = 0;  // buffer or threadgroup memory index
};

// Bound memory as the kernel sees it.
struct Region {
  std::uint8_t* base = nullptr;
  std::uint64_t bytes = 0;
};

constexpr std::int32_t kMaxConstants = 64;  // function constant indices 0..63
constexpr std::uint32_t kSimdWidth = 32;

// One dispatch as its kernel's threads see it.
struct Launch {
  const char* kernel = "";
  const Argument* arguments = nullptr;  // the parameters in declaration order
  std::size_t count = 0;
  Region buffers[31];
  Region threadgroup[31];
  std::int32_t constants[kMaxConstants] = {};
  bool constant_set[kMaxConstants] = {};
  Dim3 groups;
  Dim3 threads;  // per threadgroup
};

// Thrown by a kernel's thread: the command buffer fails with this text.
struct Fault : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A thread reached outside the memory a pointer was made from.
struct OutOfBounds : Fault {
  using Fault::Fault;
};

// The GPU thread running now: its threadgroup and its place in it.
struct Lane {
  Dim3 group;
  Dim3 position;            // in the threadgroup
  std::uint32_t index = 0;  // linear index in the threadgroup
};

using Invoke = void (*)(const Launch& launch, const Lane& lane);

struct Kernel {
  const char* name;
  Invoke invoke;
  std::size_t arity;  // parameters the compiled function takes
};

// The kernels one source file compiled to, with the text they came from and the value of
// VORN_ASYNC_COPY they were compiled under.
struct Module {
  const char* file;  // the source's file name, e.g. "executor.metal"
  std::int32_t async_copy;
  const char* text;
  const Kernel* kernels;
  std::size_t count;
};

// Every module this program was built with.
struct Modules {
  const Module* const* items;
  std::size_t count;
};
Modules built_modules();

// The launch the current system thread is running, and the GPU thread running now. Read on
// every function constant and SIMD-group call, so they are plain per-thread pointers.
inline thread_local const Launch* running_launch = nullptr;
inline thread_local const Lane* running_lane = nullptr;
inline const Launch& current_launch() { return *running_launch; }
inline const Lane& current_lane() { return *running_lane; }

// Runs every thread of one threadgroup to its end, as cooperating fibers on this thread.
// Throws Fault (or what a thread threw) when a thread fails; the threadgroup is then abandoned.
void run_threadgroup(const Launch& launch, Invoke invoke, Dim3 group);

// Waits until every running thread of the threadgroup (true) or of the caller's SIMD group
// (false) has come here.
void barrier(bool whole_group);

// The caller deposits `bytes` (at most kSlotBytes) and waits for the rest of its SIMD group;
// the result holds every lane's deposit at lane × kSlotBytes and which lanes took part.
constexpr std::size_t kSlotBytes = 64;
struct Exchange {
  const unsigned char* slots;
  std::uint32_t active;  // bit L: lane L deposited
};
// `combine`, when given, runs once over the filled table (every lane's slot, then the mask) as
// the last lane arrives, before any lane reads it: a SIMD-group operation whose lanes need the
// same result computes it there once.
using Combine = void (*)(unsigned char* table, std::uint32_t active);
Exchange simd_exchange(const void* value, std::size_t bytes, Combine combine = nullptr);

}  // namespace vorn::metal::shim
