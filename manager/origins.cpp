#include "manager/origins.hpp"

#include <utility>

namespace vorn::ai::origins {
namespace {

Hosts& hosts() {
  static Hosts h;
  return h;
}

}  // namespace

const Hosts& built_in() {
  return hosts();
}

void replace_for_tests(Hosts replacement) {
  hosts() = std::move(replacement);
}

}  // namespace vorn::ai::origins
