// vorn-ai-testkey: vorn-ai whose built-in hosts come from VORN_TEST_ORIGINS, so tests can
// run the whole program against the test site, mirror rewriting included, and whose update
// key is the tests' throwaway key (its private half is derived in the tests from a fixed
// phrase). Never shipped.

#include "manager/cli.hpp"
#include "manager/tests/test_origins.hpp"
#include "manager/update_program.hpp"

int main(int argc, char** argv) {
  vorn::ai::testing::use_test_origins();
  vorn::ai::update::use_release_key("773e21ab8d9b5e2b95857cce092b627fafd726e52caffc9201cc61e01f42e96a");
  vorn::ai::cli::run(argc, argv);
}
