// Cache tenancy: which prefix-cache namespace a request may use, from the server's isolation
// mode, the API key that authorized it and the salts a client or proxy adds; and the scope
// inside which session names and draft ids become private.
#pragma once

#include <string>
#include <string_view>

#include "engine/json/json.hpp"

namespace vorn::engine::api {

struct CacheTenant {
  std::string cache_namespace;  // empty (shared cache) or 16 bytes
  std::string label;            // "shared", "key", "salt", "key+salt" or "private"
  std::string scope;            // empty: no scoping
};

// The fixed head of the namespace material (29 bytes).
inline constexpr std::string_view kNamespaceLabel = "vorn prefix-cache namespace 1";
static_assert(kNamespaceLabel.size() == 29);

// Null gives ""; a text of 1 to 128 characters without NUL gives itself; else api::Error 400
// with param `name`.
std::string cache_salt(const Json& value, const std::string& name);
CacheTenant cache_tenant(const std::string& mode, std::string_view key,
                         const std::string& proxy_salt, const std::string& request_salt);
// The request's tenant, with the key's own namespace as scope when keys share the cache.
CacheTenant request_tenant(const std::string& mode, std::size_t key_count, std::string_view key,
                           const std::string& proxy_salt, const std::string& request_salt);
// The id to use for a session or draft id inside the tenant's scope.
std::string scoped(const CacheTenant& tenant, std::string_view kind, const std::string& id);
// Adds "cacheNamespace" and "cacheTenant" to a worker request when the tenant has a namespace.
void tag(Json& request, const CacheTenant& tenant);

// The unkeyed BLAKE2b digest of the text library, `length` raw bytes.
std::string cache_digest(std::string_view bytes, std::size_t length);

}  // namespace vorn::engine::api
