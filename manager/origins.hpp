#pragma once
// The maker's built-in hosts and the variables that replace them. One place, so the help
// text and the HTTP layer never disagree.

namespace vorn::ai::origins {

inline constexpr const char* kSite = "https://vorn.ai";
inline constexpr const char* kMirror = "https://mirror.vorn.ai";
inline constexpr const char* kAccount = "https://account.vorn.ai";
inline constexpr const char* kAccountMirror = "https://account-mirror.vorn.ai";
// The environment variable that names the account server's origin.
inline constexpr const char* kAccountVariable = "VORN_ACCOUNT";

}  // namespace vorn::ai::origins
