#include "manager/tls.hpp"

#include "manager/text.hpp"

#include "common/files/read.hpp"
#include "common/jsonl/base64.hpp"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vorn::ai::tls {
namespace roots {
extern const std::size_t kCount;
extern const char* const kPem[];
}  // namespace roots

namespace {

// A bundle larger than this is not a certificate bundle.
constexpr uint64_t kBundleCap = 64ull << 20;

std::optional<std::string> pem_body(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') clean.push_back(c);
  }
  auto decoded = vorn::jsonl::base64_decode(clean, vorn::jsonl::Padding::Required);
  if (auto* bytes = std::get_if<std::string>(&decoded)) return std::move(*bytes);
  return std::nullopt;
}

// Adds every CERTIFICATE section of PEM text; other sections and broken ones are passed over.
// A certificate whose bytes were added before counts again without being decoded again (the
// system bundle mostly repeats the built-in roots, and decoding is most of the store's cost);
// the store would keep one copy either way.
size_t add_pem(X509_STORE* store, std::string_view pem, std::unordered_set<std::string>& seen) {
  size_t added = 0;
  size_t pos = 0;
  constexpr std::string_view kBegin = "-----BEGIN ";
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const auto label_start = pos + kBegin.size();
    const auto label_end = pem.find("-----", label_start);
    if (label_end == std::string_view::npos) break;
    const auto label = pem.substr(label_start, label_end - label_start);
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const auto body_start = label_end + 5;
    const auto end = pem.find(end_line, body_start);
    if (end == std::string_view::npos) break;
    pos = end + end_line.size();
    if (label != "CERTIFICATE") continue;
    auto der = pem_body(pem.substr(body_start, end - body_start));
    if (!der) continue;
    if (seen.contains(*der)) {
      ++added;
      continue;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert) == 1) {
      ++added;
      seen.insert(std::move(*der));
    }
    X509_free(cert);
  }
  return added;
}

size_t add_file(X509_STORE* store, const std::filesystem::path& path,
                std::unordered_set<std::string>& seen) {
  try {
    return add_pem(store, vorn::files::read_regular(path, kBundleCap), seen);
  } catch (const vorn::files::ReadError&) {
    return 0;
  }
}

bool is_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::mutex& bundle_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::vector<std::filesystem::path>>& bundle_override() {
  static std::optional<std::vector<std::filesystem::path>> list;
  return list;
}

}  // namespace

std::vector<std::filesystem::path> system_bundles() {
  return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"};
}

Settings::Settings(const Sources& sources) : store_(X509_STORE_new()) {
  std::unordered_set<std::string> seen;
  for (size_t i = 0; i < roots::kCount; ++i) count_ += add_pem(store_, roots::kPem[i], seen);
  if (sources.cert_file) count_ += add_file(store_, *sources.cert_file, seen);
  for (const auto& bundle : sources.bundles) {
    if (!is_regular(bundle)) continue;
    count_ += add_file(store_, bundle, seen);
    break;
  }
}

Settings::~Settings() {
  X509_STORE_free(store_);
}

bool Settings::apply(SSL_CTX* ctx) const {
  SSL_CTX_set1_cert_store(ctx, store_);
  return SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1;
}

std::size_t built_in_count() {
  return roots::kCount;
}

void set_bundle_list(std::vector<std::filesystem::path> bundles) {
  std::lock_guard lock(bundle_mutex());
  bundle_override() = std::move(bundles);
}

const Settings& config() {
  static const Settings kSettings([] {
    Sources sources;
    if (auto file = text::env("SSL_CERT_FILE")) sources.cert_file = *file;
    std::lock_guard lock(bundle_mutex());
    sources.bundles = bundle_override() ? *bundle_override() : system_bundles();
    return sources;
  }());
  return kSettings;
}

}  // namespace vorn::ai::tls
