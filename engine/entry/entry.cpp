#include "engine/entry/entry.hpp"

#include <cstdio>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/api/server/serve.hpp"
#include "engine/calibrate/calibrate.hpp"
#include "engine/entry/capabilities.hpp"
#include "engine/entry/draft_vocab.hpp"
#include "engine/entry/oneshot.hpp"
#include "engine/entry/output.hpp"
#include "engine/json/json.hpp"
#include "engine/release/command.hpp"
#include "engine/release/gate.hpp"
#include "engine/worker/cuda_probe.hpp"
#include "engine/worker/process.hpp"
#include "engine/worker/stdio.hpp"

namespace vorn::engine {
namespace {

void print_line(std::ostream& out, const std::string& text) {
  write_checked_line(out, text);
}

int dispatch(int argc, const char* const* argv, std::string_view word) {
  if (word == "worker" && argc == 2) return worker_stdio();
  // serve blanks the values of --api-key in the process's own argument strings, which main
  // received as writable.
  if (word == "serve") return api::serve(argc, const_cast<char**>(argv));
  if (word == "draft-vocab" && argc == 5) {
    print_line(std::cerr, apply_draft_vocab(argv[2], argv[3], argv[4]));
    return 0;
  }
  if (word == "capabilities" && argc == 3 && std::string_view(argv[2]) == "--json") {
    print_line(std::cout, capabilities().dump());
    return 0;
  }
  if (word == "calibrate" && argc == 4) {
    return calibrate::command(argv[2], argv[3], std::cout, std::cerr);
  }
  if (word == "prepare" && argc == 4) {
    prepare_command(argv[2], argv[3], std::cout);
    return 0;
  }
  if (word == "run-ids" && argc == 3) {
    print_line(std::cout, run_ids_command(argv[2]).dump());
    return 0;
  }
  if (word == "generate" && argc == 3) {
    print_line(std::cout, generate_command(argv[2]).dump());
    return 0;
  }
  throw std::invalid_argument(kUsage);
}

int run(int argc, const char* const* argv, std::string_view word) {
  if (word == "release") return release::command(argc, argv, worker_executable());
  if (word == "cuda-probe") {
    print_line(std::cout, dump_json(startup::cuda_probe()));
    return 0;
  }
  const auto executable = worker_executable();
  const auto environment = worker_environment();
  release::admit(executable, release::admission_mode(argc, argv, environment));
  return dispatch(argc, argv, word);
}

// The error line is JSON, so a message that is not UTF-8 has its bad bytes replaced rather
// than losing the whole report.
void report(const char* message) {
  const nlohmann::json line{{"error", message}};
  std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n'
            << std::flush;
}

}  // namespace

int engine_main(int argc, const char* const* argv) {
  worker_parent();
  const std::string_view word = argc < 2 ? std::string_view() : std::string_view(argv[1]);
  try {
    return run(argc, argv, word);
  } catch (const OutputError& error) {
    report(error.what());
    return 1;
  } catch (const std::exception& error) {
    std::cout.flush();
    report(error.what());
    return 2;
  }
}

}  // namespace vorn::engine
