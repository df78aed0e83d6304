#pragma once
// What the parts of the HTTPS client share (http.cpp, http_proxy.cpp, http_transfer.cpp,
// http_mirror.cpp); not for use outside the client. Failures come back as HttpError, as in
// http.hpp.

#include "manager/http.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::ai::http::parts {

inline constexpr uint64_t kMiB = 1 << 20;

bool starts_with(std::string_view s, std::string_view prefix);

// The host of a URL in lower case, without user, port or the brackets of an IPv6 address;
// "" when the text has no scheme.
std::string host_of(std::string_view url);
bool is_loopback_host(const std::string& host);

// Reads up to `cap` bytes straight into the result; `expected` (a length the answer
// announced) sizes it once, with room for the one byte more that tells the end (or an
// answer longer than it said) without growing, and so copying, the whole buffer. Without a
// length, a cap of moderate size is taken as the room at once where the system maps large
// pages as they are written: room never used then costs nothing.
Outcome<std::string> read_all(Body& body, uint64_t cap, std::optional<uint64_t> expected = {});

// One call of the account API to exactly `url` (no mirror): a 30 s limit, the bearer
// token, a JSON body; the answer's status and its JSON body (null when it is not JSON).
Outcome<ApiAnswer> api_request(const std::string& method, const std::string& url,
                               const std::optional<std::string>& token,
                               const std::optional<json::Ordered>& body);

}  // namespace vorn::ai::http::parts
