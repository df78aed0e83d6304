// Fuzz target: the safetensors header reader. An input is either "!" followed by a whole
// file, or header text, a NUL byte and the data area (the length prefix is then made to
// match, so that mutations of the JSON reach the entry checks).

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/quant/mapped_file.hpp"
#include "engine/quant/tests/fuzz/fuzz_target.hpp"
#include "engine/quant/weight_header.hpp"

namespace {

std::string file_bytes(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (!input.empty() && input[0] == '!') return input.substr(1);
  const auto split = input.find('\0');
  const std::string header = input.substr(0, split);
  const std::string payload = split == std::string::npos ? "" : input.substr(split + 1);
  std::string file(8, '\0');
  for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
  return file + header + payload;
}

// Everything the reader accepted must be readable through the mapping.
void check_accepted(const vorn::MappedFile& file, const nlohmann::json& header, std::uint64_t n) {
  const std::uint64_t payload = file.size() - 8 - n;
  if (header.is_object() && header.contains("format")) {
    if (header.at("bytes").get<std::uint64_t>() > payload) std::abort();
    return;
  }
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    const auto begin = entry.at("data_offsets")[0].get<std::uint64_t>();
    const auto end = entry.at("data_offsets")[1].get<std::uint64_t>();
    if (begin > end || end > payload) std::abort();
    const std::uint8_t* bytes = file.data(8 + n + begin, end - begin);
    if (end > begin) {
      volatile std::uint8_t sink = bytes[0];
      sink = bytes[end - begin - 1];
      (void)sink;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes = file_bytes(data, size);
  const int fd = ::memfd_create("weight-header", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  std::unique_ptr<vorn::MappedFile> file;
  nlohmann::json header;
  std::uint64_t n = 0;
  try {
    file = std::make_unique<vorn::MappedFile>("/proc/self/fd/" + std::to_string(fd));
    header = vorn::weight_header(*file, n);
  } catch (const std::exception&) {
    file.reset();  // refusals are the expected outcome of most inputs
  }
  ::close(fd);
  // An exception from here on is a fault: it ends the run.
  if (file) check_accepted(*file, header, n);
  return 0;
}

std::vector<std::string> vorn_fuzz_seeds() {
  return {
      std::string(
          R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]},"b":{"dtype":"BF16","shape":[3],"data_offsets":[16,22]}})") +
          '\0' + std::string(22, 'x'),
      std::string(
          R"({"t":{"dtype":"F8_E4M3","shape":[3,5],"data_offsets":[0,15]},"u":{"dtype":"I4","shape":[],"data_offsets":[15,15]}})") +
          '\0' + std::string(15, 'y'),
      std::string(R"({"format":"I4","bytes":10,"scale_bytes":4})") + '\0' + std::string(10, 'z'),
      std::string(R"({})"),
      std::string("!") + std::string("\x02\0\0\0\0\0\0\0{}", 10),
  };
}
