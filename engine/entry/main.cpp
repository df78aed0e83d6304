#include "engine/entry/entry.hpp"

int main(int argc, char** argv) {
  return vorn::engine::engine_main(argc, argv);
}
