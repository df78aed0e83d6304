#pragma once
// The Vorn AI account: the device-code sign-in, account.json (mode 0600, replaced
// atomically), sign-out, the account server's error answers, and the downloads grant that
// the gated catalog files are fetched with.
//
// The session and the grant's token are secrets: nothing here prints or logs them. The
// account server's origin must be https (http only on this machine); sign-out only talks to
// the server account.json names when that origin passes the same check.

#include "manager/failure.hpp"
#include "manager/http.hpp"
#include "manager/json_util.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorn::ai::account {

struct Account {
  std::string server;
  std::string email;
  std::string session;
};

struct DownloadGrant {
  std::string token;
  std::string base;
};

Result<std::string> api_origin();
std::optional<std::string> check_origin(std::string_view text);

Result<std::optional<Account>> load(const std::filesystem::path& home, const std::string& server);
Status save(const std::filesystem::path& home, const Account& account);
// The bytes account.json holds for an account.
std::string account_text(const Account& account);

// The sign-in's clock: the poll loop sleeps through it, so tests run on virtual time.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::steady_clock::duration)> sleep;
};
Clock system_clock();

Result<Account> sign_in(const std::filesystem::path& home, const std::string& server,
                        const Clock& clock = system_clock());
// Whether an account file was there.
Result<bool> sign_out(const std::filesystem::path& home);

http::HttpError api_error(const std::string& server, uint16_t status, const json::Ordered& body);

http::Outcome<DownloadGrant> downloads_token(const std::filesystem::path& home,
                                             const std::string& server);
Result<std::string> downloads_base(const std::filesystem::path& home);
std::optional<std::string> grant_token_for(std::string_view url);
Result<std::string> download_url(const std::filesystem::path& home, const std::string& public_base,
                                 const std::vector<std::string>& gated, const std::string& path);

// For the downloads client after a 401: under the grant cache's lock, renews the grant when
// the cached token is still `sent`. Gives the renewal's error, or nothing.
std::optional<http::HttpError> renew_grant_if(const std::string& sent);

// The code as shown: eight characters as "ABCD-EFGH", others unchanged.
std::string shown_code(const std::string& code);

}  // namespace vorn::ai::account
