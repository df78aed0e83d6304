// Runs the program half of `vorn-ai update` for the update tests:
//   update_probe ORIGIN PROGRAM check|now KEY_HEX|-
// ("-": no release key, as a build without one). Prints the program flag as the last line.

#include "manager/update_program.hpp"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  namespace update = vorn::ai::update;
  if (argc != 5) return 2;
  if (std::string(argv[4]) != "-") update::use_release_key(argv[4]);
  const int flag = update::update_program(argv[1], std::string(argv[3]) == "check", argv[2]);
  std::cout << "flag " << flag << "\n";
  return 0;
}
