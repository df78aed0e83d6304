#include "manager/cli.hpp"

int main(int argc, char** argv) {
  vorn::ai::cli::run(argc, argv);
}
