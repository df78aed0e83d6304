#include <string>
#include <vector>

#include "guest/agent.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vorn::guest::run_agent(args);
}
