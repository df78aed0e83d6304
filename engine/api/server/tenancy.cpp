#include "engine/api/server/tenancy.hpp"

#include <cstdint>
#include <stdexcept>

#include "common/crypto/random_text.hpp"
#include "engine/api/core/errors.hpp"
#include "engine/cache/hex.hpp"
#include "engine/text/vorn_text.h"

namespace vorn::engine::api {
namespace {

void field(std::string& material, std::string_view name, std::string_view value) {
  material.append(name);
  material.push_back('\0');
  material += std::to_string(value.size());
  material.push_back('\0');
  material.append(value);
}

}  // namespace

std::string cache_digest(std::string_view bytes, std::size_t length) {
  std::string out(length, '\0');
  if (vorn_cache_digest(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                        reinterpret_cast<std::uint8_t*>(out.data()), length) != 1) {
    throw std::invalid_argument("invalid cache hash size");
  }
  return out;
}

std::string cache_salt(const Json& value, const std::string& name) {
  if (value.is_null()) return "";
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    std::size_t characters = 0;
    for (const char c : text) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    if (characters >= 1 && characters <= 128 && text.find('\0') == std::string::npos) return text;
  }
  throw Error(name + " must be a text of 1 to 128 characters without NUL", name);
}

CacheTenant cache_tenant(const std::string& mode, std::string_view key,
                         const std::string& proxy_salt, const std::string& request_salt) {
  CacheTenant tenant;
  const bool salted = !proxy_salt.empty() || !request_salt.empty();
  const bool keyed = mode != "shared" && !key.empty();
  if (mode == "salt" && !salted) {
    tenant.cache_namespace = crypto::random_text(16);
    tenant.label = "private";
  } else if (salted || keyed) {
    std::string material(kNamespaceLabel);
    if (keyed) field(material, "key", key);
    if (!proxy_salt.empty()) field(material, "proxy", proxy_salt);
    if (!request_salt.empty()) field(material, "salt", request_salt);
    tenant.cache_namespace = cache_digest(material, 16);
    tenant.label = keyed && salted ? "key+salt" : keyed ? "key" : "salt";
  } else {
    tenant.label = "shared";
  }
  return tenant;
}

CacheTenant request_tenant(const std::string& mode, std::size_t key_count, std::string_view key,
                           const std::string& proxy_salt, const std::string& request_salt) {
  CacheTenant tenant = cache_tenant(mode, key, proxy_salt, request_salt);
  if (mode == "shared" && key_count > 1) {
    tenant.scope = cache_tenant("key", key, proxy_salt, request_salt).cache_namespace;
  } else {
    tenant.scope = tenant.cache_namespace;
  }
  return tenant;
}

std::string scoped(const CacheTenant& tenant, std::string_view kind, const std::string& id) {
  if (tenant.scope.empty() || id.empty()) return id;
  std::string material(kind);
  field(material, "namespace", tenant.scope);
  field(material, "id", id);
  return disk::hex(cache_digest(material, 16));
}

void tag(Json& request, const CacheTenant& tenant) {
  if (tenant.cache_namespace.empty()) return;
  request["cacheNamespace"] = disk::hex(tenant.cache_namespace);
  request["cacheTenant"] = tenant.label;
}

}  // namespace vorn::engine::api
