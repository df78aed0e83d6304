// vorn-ai-testkey: vorn-ai whose built-in hosts come from VORN_TEST_ORIGINS, so tests can
// run the whole program against the test site, mirror rewriting included, and whose update
// key is the tests' throwaway key (its private half is derived in the tests from a fixed
// phrase), and which trusts the engine test build's release key. Never shipped.
// VORN_TEST_KEYS=none leaves both keys out, as in a build that compiles in none.

#include "manager/cli.hpp"
#include "manager/install_command.hpp"
#include "manager/tests/test_origins.hpp"
#include "manager/update_program.hpp"

#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  vorn::ai::testing::use_test_origins();
  const char* keys = std::getenv("VORN_TEST_KEYS");
  if (keys == nullptr || std::string_view(keys) != "none") {
    vorn::ai::commands::use_engine_keys(
        {{"test-2026", "e30baad9c30454bbf9e930a756c392dcd6f7df8b46c70d45d34a81d48b73f391"}});
    vorn::ai::update::use_release_key("773e21ab8d9b5e2b95857cce092b627fafd726e52caffc9201cc61e01f42e96a");
  }
  vorn::ai::cli::run(argc, argv);
}
