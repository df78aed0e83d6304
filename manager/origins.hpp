#pragma once
// The maker's built-in hosts and the variables that replace them. One place, so the help
// text and the HTTP layer never disagree.

#include <string>

namespace vorn::ai::origins {

inline constexpr const char* kSite = "https://vorn.ai";
inline constexpr const char* kDownloads = "https://dl.vorn.ai";
inline constexpr const char* kMirror = "https://mirror.vorn.ai";
inline constexpr const char* kAccount = "https://account.vorn.ai";
inline constexpr const char* kAccountMirror = "https://account-mirror.vorn.ai";
inline constexpr const char* kWebApp = "https://app.vorn.ai";
inline constexpr const char* kWebAppMirror = "https://app-mirror.vorn.ai";
// The environment variable that names the account server's origin.
inline constexpr const char* kAccountVariable = "VORN_ACCOUNT";

// The hosts the HTTP layer treats as built in. vorn-ai always uses the constants above;
// the test build replaces them once at start, before any request.
struct Hosts {
  std::string site = kSite;
  std::string downloads = kDownloads;
  std::string mirror = kMirror;
  std::string account = kAccount;
  std::string account_mirror = kAccountMirror;
  std::string web_app = kWebApp;
  std::string web_app_mirror = kWebAppMirror;
};

const Hosts& built_in();
// Only for the test build's start-up (single-threaded, before any request).
void replace_for_tests(Hosts hosts);

inline const std::string& site() {
  return built_in().site;
}

}  // namespace vorn::ai::origins
