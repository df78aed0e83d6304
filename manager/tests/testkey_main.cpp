// vorn-ai-testkey: vorn-ai whose built-in hosts come from VORN_TEST_ORIGINS, so tests can
// run the whole program against the test site, mirror rewriting included. Never shipped.

#include "manager/cli.hpp"
#include "manager/tests/test_origins.hpp"

int main(int argc, char** argv) {
  vorn::ai::testing::use_test_origins();
  vorn::ai::cli::run(argc, argv);
}
