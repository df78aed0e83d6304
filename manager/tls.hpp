#pragma once
// The one TLS client configuration of every HTTPS agent: the trusted roots and TLS 1.2-1.3.
//
// The trust store is built once per process from three sources, each adding to the ones
// before: the public roots compiled in from Debian's ca-certificates, the file SSL_CERT_FILE
// names, and the first of the system bundle files that is a regular file. A missing or
// unreadable extra source only means fewer roots; the built-in set is always there.
// Certificate verification (chain and host name) is always on.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

using X509_STORE = struct x509_store_st;
using SSL_CTX = struct ssl_ctx_st;

namespace vorn::ai::tls {

// Where the extra roots come from.
struct Sources {
  std::optional<std::filesystem::path> cert_file;  // SSL_CERT_FILE
  std::vector<std::filesystem::path> bundles;      // only the first regular file is read
};

// The four system bundle paths, in the order they are tried.
std::vector<std::filesystem::path> system_bundles();

class Settings {
 public:
  explicit Settings(const Sources& sources);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Every anchor added, duplicates included.
  std::size_t anchor_count() const { return count_; }
  // Puts the trust store and the protocol versions into a TLS context.
  bool apply(SSL_CTX* ctx) const;

 private:
  X509_STORE* store_;
  std::size_t count_ = 0;
};

// The number of roots compiled into the program.
std::size_t built_in_count();

// The process's settings, built on the first call from SSL_CERT_FILE and the bundle list.
const Settings& config();
// Replaces the bundle list that config() will read (tests keep /etc out of it). Only before
// the first config().
void set_bundle_list(std::vector<std::filesystem::path> bundles);

}  // namespace vorn::ai::tls
