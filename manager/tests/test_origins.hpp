#pragma once
// The test programs' built-in hosts: VORN_TEST_ORIGINS holds a JSON object whose members
// ("site", "downloads", "mirror", "account", "account_mirror", "web_app", "web_app_mirror")
// replace the built-in origins before anything runs. Only the test programs read it.

#include "manager/origins.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace vorn::ai::testing {

inline void use_test_origins() {
  const char* given = std::getenv("VORN_TEST_ORIGINS");
  if (!given) return;
  const auto doc = nlohmann::json::parse(given, nullptr, false);
  if (!doc.is_object()) {
    std::fputs("VORN_TEST_ORIGINS is not a JSON object\n", stderr);
    std::exit(2);
  }
  origins::Hosts hosts;
  auto take = [&](const char* key, std::string& field) {
    if (doc.contains(key) && doc[key].is_string()) field = doc[key].get<std::string>();
  };
  take("site", hosts.site);
  take("downloads", hosts.downloads);
  take("mirror", hosts.mirror);
  take("account", hosts.account);
  take("account_mirror", hosts.account_mirror);
  take("web_app", hosts.web_app);
  take("web_app_mirror", hosts.web_app_mirror);
  origins::replace_for_tests(std::move(hosts));
}

}  // namespace vorn::ai::testing
