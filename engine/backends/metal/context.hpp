#pragma once
// The Metal backend's hold on the GPU: the default device, one command queue, the kernel
// libraries compiled from source at start-up, every compute pipeline built so far (by kernel
// name and function constants) and shared buffers. `query_device` describes the device.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/backends/metal/platform/device.hpp"

namespace vorn::metal {

// NOLINTBEGIN(readability-identifier-naming)
struct DeviceInfo {
  std::string name;
  std::string architecture;
  std::int32_t generation = 0;
  char revision = '?';
  std::int32_t family = 0;
  std::int32_t gpu_cores = 0;
  std::uint64_t memory = 0;
  std::uint64_t working_set = 0;
  std::uint32_t threadgroup_memory = 0;
  std::string os_version;
  std::int32_t os_level = 0;  // the operating system's major version

  std::string key() const;
  std::string summary() const;
};
// NOLINTEND(readability-identifier-naming)

DeviceInfo query_device(const platform::Device& device);

// Source files of at most this many bytes are compiled.
constexpr std::uint64_t kMaxSourceBytes = std::uint64_t{4} << 20;

class Context {
 public:
  using Constants = std::vector<std::pair<std::int32_t, std::int32_t>>;

  // Throws std::runtime_error "no Metal device" without one.
  Context();
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Compiles one source file into a library. Throws "cannot read " + path when the file is not
  // a readable regular file of at most kMaxSourceBytes, and path + ": " + the compiler's
  // description when it does not compile.
  void load(const std::string& path);
  platform::Function function(const std::string& name, const Constants& constants);
  platform::Pipeline pipeline(const std::string& name, const Constants& constants);
  // Zero-filled shared buffers of max(bytes, 16) bytes; "cannot allocate N bytes" on failure.
  platform::Buffer buffer(std::uint64_t bytes);
  platform::Buffer buffer(const void* host, std::uint64_t bytes);

  const platform::Device& device() const { return device_; }
  const platform::CommandQueue& queue() const { return queue_; }
  const std::vector<platform::Library>& libraries() const { return libraries_; }
  // The options each load compiled with, in load order.
  std::vector<platform::CompileOptions> options() const;

 private:
  platform::Device device_;
  platform::CommandQueue queue_;
  std::vector<platform::Library> libraries_;
  std::map<std::string, platform::Pipeline> pipelines_;
};

}  // namespace vorn::metal
