// vorn-transcriber: the speech-to-text service of the desktop application.

#include <string>
#include <vector>

#include "transcriber/service/platform/pulse.hpp"
#include "transcriber/service/service.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vorn::transcriber::Hooks hooks;
  hooks.facility = [] { return vorn::transcriber::platform::make_pulse_facility(); };
  return vorn::transcriber::run(args, hooks);
}
