#include "manager/update_program.hpp"

#include "manager/console.hpp"
#include "manager/crypto.hpp"
#include "manager/failure.hpp"
#include "manager/http.hpp"
#include "manager/json_read.hpp"
#include "manager/json_util.hpp"
#include "manager/system_tools.hpp"
#include "manager/text.hpp"
#include "manager/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <system_error>
#include <vector>

#ifndef VORN_UPDATE_KEY
#define VORN_UPDATE_KEY ""
#endif

namespace vorn::ai::update {
namespace {

namespace fs = std::filesystem;

std::optional<std::string>& key_slot() {
  static std::optional<std::string> key =
      std::string_view(VORN_UPDATE_KEY).empty() ? std::nullopt : std::optional<std::string>(VORN_UPDATE_KEY);
  return key;
}

std::string errno_text(int error) {
  return std::generic_category().message(error);
}

bool unhex(std::string_view hex, unsigned char* out, size_t size) {
  size_t written = 0;
  return hex.size() == size * 2 &&
         sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

// Whether `signature_hex` (white space around it ignored) signs `bytes` with `key_hex`.
bool signed_by(std::string_view bytes, const std::string& signature_hex, const std::string& key_hex) {
  if (sodium_init() < 0) return false;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  const std::string trimmed = text::trim(signature_hex);
  if (!unhex(key_hex, key.data(), key.size()) || !unhex(trimmed, signature.data(), signature.size())) {
    return false;
  }
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), key.data()) == 0;
}

// A file made for this run only, removed unless it is kept.
class TempProgram {
 public:
  explicit TempProgram(const fs::path& folder) {
    std::array<unsigned char, 8> noise{};
    randombytes_buf(noise.data(), noise.size());
    std::array<char, 17> hex{};
    sodium_bin2hex(hex.data(), hex.size(), noise.data(), noise.size());
    path_ = folder / (".vorn-ai-update-" + std::string(hex.data()));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    error_ = fd_ < 0 ? errno : 0;
    if (fd_ >= 0 && ::fchmod(fd_, 0755) != 0) error_ = errno;
  }
  ~TempProgram() {
    close();
    if (!kept_ && fd_opened()) ::unlink(path_.c_str());
  }
  TempProgram(const TempProgram&) = delete;
  TempProgram& operator=(const TempProgram&) = delete;
  int fd() const { return fd_; }
  int error() const { return error_; }
  const fs::path& path() const { return path_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    if (fd_ >= 0) opened_ = true;
    fd_ = -1;
  }
  void keep() { kept_ = true; }

 private:
  bool fd_opened() const { return opened_ || fd_ >= 0; }
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool opened_ = false;
  bool kept_ = false;
};

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Failure::from_io(errno_text(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return done();
}

// One attempt at the program file: its byte count and digest, or the attempt's failure.
Result<std::pair<uint64_t, std::string>> fetch_once(const std::string& url, int fd, uint64_t bytes,
                                                   std::vector<char>& buffer) {
  int rc = 0;
  do {
    rc = ::ftruncate(fd, 0);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return Failure::from_io(errno_text(errno));
  auto answer = http::open_download(url, std::nullopt, std::chrono::seconds(600));
  if (!answer) return Failure{answer.error().text()};
  crypto::Sha256 hash;
  uint64_t total = 0;
  for (;;) {
    auto n = answer.value().body->read(buffer.data(), buffer.size());
    if (!n) return Failure{url + ": " + n.error().text()};
    if (n.value() == 0) break;
    total += n.value();
    if (total > bytes) break;
    hash.update(buffer.data(), n.value());
    if (auto written = write_all(fd, buffer.data(), n.value()); !written) return written.failure();
  }
  return std::make_pair(total, hash.hex());
}

Status fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Failure::from_io(folder.string() + ": " + errno_text(errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return Failure::from_io(folder.string() + ": " + errno_text(error));
  return done();
}

Status run_first_half(const std::string& origin, bool check, const fs::path& program) {
  const std::string where = origin + "/" + std::string(kManifestPath);
  const auto key = release_key();
  if (!key) return Failure{"no release key"};
  auto bytes = http::get_with_mirror(where, 4 << 20, 60);
  if (!bytes) return Failure{bytes.error().text()};
  auto signature = http::get_with_mirror(where + ".sig", 4096, 60);
  if (!signature || !signed_by(*bytes, *signature, *key)) {
    return Failure{where + " is not signed by the vorn-ai release key"};
  }
  auto manifest = json::parse_ordered(*bytes);
  if (!manifest) return Failure{where + " is not JSON"};
  const auto name = json::string_member(*manifest, "name");
  const auto version_text = json::string_member(*manifest, "version");
  const auto* binaries = manifest->is_object() ? json::member(*manifest, "binaries") : nullptr;
  const auto version = version_text ? parse_version(*version_text) : std::nullopt;
  if (!manifest->is_object() || name != "vorn-ai" || !version || binaries == nullptr ||
      !binaries->is_object()) {
    return Failure{where + " is not an vorn-ai release manifest"};
  }
  const auto order = compare(*version, *parse_version(kVersion));
  if (order < 0) {
    cli::print_flush(std::string("vorn-ai ") + kVersion + " is newer than the site's latest release (" +
                     *version_text + ").\n");
    return done();
  }
  if (order == 0) {
    cli::print_flush(std::string("vorn-ai ") + kVersion + " is the latest.\n");
    return done();
  }
  const auto* entry = json::member(*binaries, std::string(kPlatform));
  if (entry == nullptr || !entry->is_object()) {
    return Failure{"vorn-ai " + *version_text + " has no binary for " + std::string(kPlatform)};
  }
  const std::string path = json::string_member(*entry, "path").value_or("");
  const std::string sha256 = json::string_member(*entry, "sha256").value_or("");
  const auto* size_value = json::member(*entry, "bytes");
  const uint64_t size = size_value != nullptr && size_value->is_number_unsigned() ? size_value->get<uint64_t>() : 0;
  const auto released = json::string_member(*manifest, "released");
  // Site texts are shown without their control characters.
  const std::string note = released ? " (released " + text::printable(*released) + ")" : "";
  const auto notes = json::string_member(*manifest, "notes");
  if (check) {
    std::string out = std::string("vorn-ai ") + kVersion + " \u2192 " + *version_text + " is available" + note + "\n";
    if (notes && !notes->empty()) out += "  " + text::printable(*notes) + "\n";
    cli::print_flush(out + "Install it: vorn-ai update\n");
    return done();
  }

  std::error_code ec;
  const fs::path real = fs::canonical(program, ec);
  if (ec) return Failure::from_io(program.string() + ": " + ec.message());
  const fs::path folder = real.parent_path();
  if (folder.empty()) return Failure{"the binary has no folder"};
  TempProgram temp(folder);
  if (temp.fd() < 0 || temp.error() != 0) {
    return Failure{"cannot write to " + folder.string() + ": " + errno_text(temp.error()) +
                   "\n  Update it as the folder's owner (sudo " + real.string() +
                   " update), or install your own copy in ~/.local/bin"};
  }
  const std::string url = origin + "/" + path;
  std::vector<char> buffer(1 << 20);
  Result<std::pair<uint64_t, std::string>> got = Failure{""};
  for (int attempt = 1; attempt <= 3; ++attempt) {
    got = fetch_once(url, temp.fd(), size, buffer);
    if (got) break;
  }
  if (!got) return got.failure();
  if (::fsync(temp.fd()) != 0) return Failure::from_io(errno_text(errno));
  temp.close();
  if (got->first != size || got->second != sha256) {
    return Failure{url + " is not the file the release names (its size or sha256 differ)"};
  }
  system_tools::RunOptions options;
  options.capture_stderr = true;
  auto run = system_tools::run_captured(temp.path().string(), {"--version"}, std::chrono::seconds(60), options);
  if (!run.started) {
    return Failure{"the new vorn-ai " + *version_text + " does not run here: " + errno_text(run.start_error)};
  }
  if (run.timed_out || !WIFEXITED(run.wait_status) || WEXITSTATUS(run.wait_status) != 0) {
    const std::string status = run.timed_out ? "timed out" : system_tools::status_text(run.wait_status);
    return Failure{"the new vorn-ai " + *version_text + " does not run here (" + status + ")"};
  }
  const std::string said = text::lossy_utf8(run.out);
  bool found = false;
  size_t at = 0;
  while (at < said.size() && !found) {
    while (at < said.size() && std::isspace(static_cast<unsigned char>(said[at])) != 0) ++at;
    size_t end = at;
    while (end < said.size() && std::isspace(static_cast<unsigned char>(said[end])) == 0) ++end;
    found = end > at && said.compare(at, end - at, *version_text) == 0;
    at = end;
  }
  if (!found) {
    return Failure{"the new binary says it is " + text::quoted(text::trim(said)) + ", not vorn-ai " + *version_text};
  }
  if (::rename(temp.path().c_str(), real.c_str()) != 0) return replace_error(real, errno_text(errno));
  temp.keep();
  if (auto synced = fsync_folder(folder); !synced) return synced;
  std::string out = std::string("vorn-ai ") + kVersion + " \u2192 " + *version_text + "\n";
  if (notes && !notes->empty()) out += "  " + text::printable(*notes) + "\n";
  cli::print_flush(out);
  return done();
}

}  // namespace

std::optional<std::string> release_key() {
  return key_slot();
}

void use_release_key(std::string hex) {
  key_slot() = std::move(hex);
}

int update_program(const std::string& origin, bool check, const fs::path& program) {
  if (!release_key()) {
    // A build without the key cannot trust any release: it says so once and is not a failure,
    // so the engines still update and the command succeeds when they do.
    cli::print_flush(std::string("vorn-ai ") + kVersion +
                     ": program updates are not configured in this build (it has no release key); "
                     "install new versions yourself\n");
    return 0;
  }
  auto outcome = run_first_half(origin, check, program);
  if (outcome) return 0;
  cli::failure_line("vorn-ai: " + outcome.failure().message);
  return 1;
}

}  // namespace vorn::ai::update
