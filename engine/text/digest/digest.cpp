#include "engine/text/digest/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "common/crypto/crypto.hpp"
#include "engine/text/utf8/utf8.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::text::digest {
namespace {

bool sodium_ready() {
  static const bool kReady = sodium_init() >= 0;
  return kReady;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

bool hash_file(const char* path, std::uint8_t* out) {
  // Only regular files have contents to hash: a FIFO would block the open or the reads, and a
  // device such as /dev/zero would stream for ever. O_NONBLOCK keeps the open itself from
  // waiting on a FIFO; it changes nothing for regular files.
  const FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return false;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  vorn::crypto::Sha256 hash;
  const auto buffer = std::make_unique<std::uint8_t[]>(kFileChunk);
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.get(), kFileChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) break;
    hash.update({buffer.get(), static_cast<std::size_t>(got)});
  }
  const auto digest = hash.finish();
  std::memcpy(out, digest.data(), digest.size());
  return true;
}

}  // namespace
}  // namespace vorn::text::digest

using namespace vorn::text::digest;

extern "C" int vorn_sha256(const uint8_t* data, size_t length, uint8_t* out) {
  if (out == nullptr || (data == nullptr && length > 0)) return 0;
  try {
    const auto digest = vorn::crypto::sha256({data, length});
    std::memcpy(out, digest.data(), digest.size());
    return 1;
  } catch (...) {
    return 0;
  }
}

extern "C" int vorn_file_sha256(const char* path, uint8_t* out) {
  if (path == nullptr || out == nullptr) return 0;
  if (!vorn::text::utf8::is_valid(std::string_view(path))) return 0;
  try {
    return hash_file(path, out) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

extern "C" int vorn_cache_digest(const uint8_t* data, size_t length, uint8_t* out,
                                 size_t out_length) {
  if (out == nullptr || (data == nullptr && length > 0) || out_length > kCacheDigestMax) return 0;
  // The hash library refuses an empty digest, which is simply nothing to write.
  if (out_length == 0) return 1;
  if (!sodium_ready()) return 0;
  static const std::uint8_t kEmpty = 0;
  return crypto_generichash_blake2b(out, out_length, data != nullptr ? data : &kEmpty, length,
                                    nullptr, 0) == 0
             ? 1
             : 0;
}

extern "C" int vorn_verify_signature(const uint8_t* message, size_t length,
                                     const uint8_t* signature, const uint8_t* public_key) {
  if (signature == nullptr || public_key == nullptr || (message == nullptr && length > 0)) return 0;
  std::vector<std::uint8_t> signed_text;
  signed_text.reserve(kSignatureDomain.size() + length);
  signed_text.insert(signed_text.end(), kSignatureDomain.begin(), kSignatureDomain.end());
  if (length > 0) signed_text.insert(signed_text.end(), message, message + length);
  // The strict form: it refuses a non-canonical S, small-order R and A and non-canonical key
  // encodings, and checks without the cofactor.
  try {
    return vorn::crypto::ed25519_verify({public_key, kPublicKeySize}, signed_text,
                                        {signature, kSignatureSize})
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}
