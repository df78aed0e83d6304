#include "engine/backends/metal/context.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/files/read.hpp"

namespace vorn::metal {

std::string DeviceInfo::key() const {
  return (architecture.empty() ? name : architecture) + "-" + std::to_string(gpu_cores) + "c-" +
         os_version;
}

std::string DeviceInfo::summary() const {
  char text[256];
  std::snprintf(text, sizeof text,
                "%s (%s, Apple%d, %d GPU cores, %.0f GB, working set %.1f GB, macOS %s)",
                name.c_str(), architecture.c_str(), family, gpu_cores,
                static_cast<double>(memory) / 1e9, static_cast<double>(working_set) / 1e9,
                os_version.c_str());
  return text;
}

DeviceInfo query_device(const platform::Device& device) {
  DeviceInfo info;
  const platform::Profile& facts = device->facts();
  info.name = facts.name;
  info.os_level = facts.os_level;
  if (facts.os_level >= 14) info.architecture = facts.architecture;
  const std::string& a = info.architecture;
  if (a.size() >= 12 && a.rfind("applegpu_g", 0) == 0) {
    info.revision = a.back();
    const std::string digits = a.substr(10, a.size() - 11);
    std::int32_t generation = 0;
    for (const char c : digits) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0 || generation > 100000000) break;
      generation = generation * 10 + (c - '0');
    }
    info.generation = generation;
  }
  for (const std::int32_t family : {10, 9, 8, 7}) {
    if (device->supports_family(family)) {
      info.family = family;
      break;
    }
  }
  info.gpu_cores = facts.gpu_cores;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    info.memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
  }
  info.working_set = facts.working_set;
  info.threadgroup_memory = facts.threadgroup_memory;
  struct utsname names {};
  info.os_version = uname(&names) == 0 ? std::string(names.release) : "unknown";
  return info;
}

Context::Context() : device_(platform::create_system_default_device()) {
  if (!device_) throw std::runtime_error("no Metal device");
  queue_ = device_->new_queue();
}

Context::~Context() {
  pipelines_.clear();
  while (!libraries_.empty()) libraries_.pop_back();
  queue_.reset();
  device_.reset();
}

void Context::load(const std::string& path) {
  std::string source;
  try {
    source = files::read_regular(path, kMaxSourceBytes);
  } catch (const files::ReadError&) {
    throw std::runtime_error("cannot read " + path);
  }
  platform::CompileOptions options;
  // Fast math is never on: safe math with precise functions where the system has them.
  options.fast_math = false;
  options.safe_math = device_->facts().os_level >= 15;
  std::int32_t async_copy = 1;
  if (device_->facts().os_level >= 26) {
    async_copy = 0;
  } else {
    const char* value = std::getenv("VORN_METAL_ASYNC_COPY");
    if (value != nullptr && std::strcmp(value, "0") == 0) async_copy = 0;
  }
  options.macros = {{"VORN_ASYNC_COPY", async_copy}};
  platform::Library library;
  try {
    library = device_->new_library(source, path, options);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(path + ": " + e.what());
  }
  libraries_.push_back(std::move(library));
}

std::vector<platform::CompileOptions> Context::options() const {
  std::vector<platform::CompileOptions> out;
  for (const auto& library : libraries_) out.push_back(library->options());
  return out;
}

platform::Function Context::function(const std::string& name, const Constants& constants) {
  std::map<std::int32_t, std::int32_t> values;
  for (const auto& [index, value] : constants) values[index] = value;
  for (const platform::Library& library : libraries_) {
    if (library->find(name) == nullptr) continue;
    try {
      return device_->new_function(library, name, values);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(name + ": " + e.what());
    }
  }
  throw std::runtime_error("no kernel " + name);
}

platform::Pipeline Context::pipeline(const std::string& name, const Constants& constants) {
  std::string key = name;
  for (const auto& [index, value] : constants) {
    key += " " + std::to_string(index) + "=" + std::to_string(value);
  }
  const auto it = pipelines_.find(key);
  if (it != pipelines_.end()) return it->second;
  const platform::Function f = function(name, constants);
  platform::Pipeline p = device_->new_pipeline(f);
  pipelines_.emplace(key, p);
  return p;
}

platform::Buffer Context::buffer(std::uint64_t bytes) {
  platform::Buffer b = device_->new_buffer(std::max<std::uint64_t>(bytes, 16));
  if (!b) throw std::runtime_error("cannot allocate " + std::to_string(bytes) + " bytes");
  std::memset(b->contents(), 0, b->length());
  return b;
}

platform::Buffer Context::buffer(const void* host, std::uint64_t bytes) {
  platform::Buffer b = buffer(bytes);
  if (bytes > 0) std::memcpy(b->contents(), host, bytes);
  return b;
}

}  // namespace vorn::metal
