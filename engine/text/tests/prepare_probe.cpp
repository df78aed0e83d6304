// Prepares chat requests through the C interface for the oracle tests.
//   text_prepare_probe MODEL: one request per input line; one answer per output line, as
//   the library wrote it ({"result": ...} or {"error": ...}).
#include <iostream>
#include <string>

#include "engine/text/vorn_text.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* error = nullptr;
  vorn_text_handle* handle = vorn_text_open(argv[1], &error);
  if (!handle) {
    std::cerr << (error ? error : "no handle") << '\n';
    vorn_text_free_string(error);
    return 1;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    char* answer = vorn_text_prepare(handle, line.c_str());
    std::cout << (answer ? answer : "null") << '\n';
    vorn_text_free_string(answer);
  }
  vorn_text_close(handle);
  return 0;
}
