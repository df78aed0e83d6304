// Runs a fuzz target over seeded random mutations of its seeds for a bounded number of
// rounds, so that it fits in the test suite (and runs under ASan and UBSan there). A crash
// or abort is the failure; the round and input are printed first.
//
//   fuzz_driver [ROUNDS [SEED]]
//   fuzz_driver --seeds DIR     writes the seed inputs to DIR (a corpus for libFuzzer)

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/quant/tests/fuzz/fuzz_target.hpp"

namespace {

const char* const kNumbers[] = {"0",
                                "-1",
                                "1",
                                "255",
                                "256",
                                "257",
                                "128",
                                "2.0",
                                "-0",
                                "1e400",
                                "4294967296",
                                "2147483648",
                                "9223372036854775807",
                                "9223372036854775808",
                                "18446744073709551615",
                                "18446744073709551616",
                                "18446744073709551360"};
const char* const kTokens[] = {"{",        "}",         "[",         "]",      ",",  ":",
                               "\"",       "null",      "true",      "[]",     "{}", "\"..\"",
                               "\"/etc\"", "\"table\"", "\"pairs\"", "\\u0000"};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  std::string mutate(std::string input) {
    const int steps = 1 + static_cast<int>(below(2));
    for (int i = 0; i < steps; ++i) step(input);
    return input;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  void step(std::string& s) {
    switch (below(9)) {
      case 0:  // flip a bit
        if (!s.empty()) s[below(s.size())] ^= static_cast<char>(1 << below(8));
        break;
      case 1:  // replace a byte
        if (!s.empty()) s[below(s.size())] = static_cast<char>(rng_());
        break;
      case 2: {  // delete a range
        if (s.empty()) break;
        const auto at = below(s.size());
        s.erase(at, 1 + below(std::min<std::size_t>(16, s.size() - at)));
        break;
      }
      case 3: {  // duplicate a range
        if (s.empty()) break;
        const auto at = below(s.size());
        const auto chunk = s.substr(at, 1 + below(32));
        s.insert(below(s.size() + 1), chunk);
        break;
      }
      case 4:
      case 5:
      case 6:
      case 7: {  // replace a number by an interesting one
        std::vector<std::size_t> starts;
        for (std::size_t i = 0; i < s.size(); ++i) {
          const bool digit = s[i] >= '0' && s[i] <= '9';
          if (digit && (i == 0 || s[i - 1] < '0' || s[i - 1] > '9')) starts.push_back(i);
        }
        if (starts.empty()) break;
        const auto at = starts[below(starts.size())];
        auto end = at;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
        s.replace(at, end - at, kNumbers[below(std::size(kNumbers))]);
        break;
      }
      default:  // insert a token
        s.insert(below(s.size() + 1), kTokens[below(std::size(kTokens))]);
        break;
    }
  }

  std::mt19937_64 rng_;
};

const std::string* current = nullptr;

// On abort (a failed check, an uncaught exception, a sanitizer report) the input that caused
// it goes to standard error, so that the failure can be replayed.
extern "C" void print_current(int signal) {
  if (current != nullptr) {
    const char note[] = "\nfuzz: failing input follows\n";
    (void)!::write(2, note, sizeof note - 1);
    (void)!::write(2, current->data(), current->size());
    (void)!::write(2, "\n", 1);
  }
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void run(const std::string& input) {
  current = &input;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  current = nullptr;
}

}  // namespace

int write_seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const auto& input : vorn_fuzz_seeds()) {
    std::ofstream out(folder / ("seed-" + std::to_string(n++)), std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
    if (!out) return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--seeds") return write_seeds(argv[2]);
  const long rounds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 2000;
  const auto seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  std::signal(SIGABRT, print_current);
  std::signal(SIGSEGV, print_current);
  const auto seeds = vorn_fuzz_seeds();
  for (const auto& input : seeds) run(input);
  Mutator mutator(seed);
  std::vector<std::string> pool = seeds;
  for (long round = 0; round < rounds; ++round) {
    // Mutate seeds and, now and then, an earlier mutant, to reach deeper changes.
    const auto& base = pool[static_cast<std::size_t>(round) % pool.size()];
    std::string input = mutator.mutate(base);
    run(input);
    if (round % 8 == 0 && pool.size() < 64) pool.push_back(std::move(input));
  }
  std::printf("fuzz: %ld rounds from %zu seeds, seed %llu\n", rounds, seeds.size(),
              static_cast<unsigned long long>(seed));
  return 0;
}
