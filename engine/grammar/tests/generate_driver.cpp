// Constrained generation on a tiny random Qwen3 model with the real Qwen3 tokenizer: for each
// grammar of the input (one JSON object per line: {"grammar", "tools"?}) and each seed, a loop
// of logits, mask, seeded sampling and accept. One JSON line per run:
// {"line", "seed", "text", "stopped", "steps", "refused", "calls"?}. A Python checker reads them.
//
// Usage: grammar_generate_driver MODEL_FOLDER TOKENIZER_FOLDER SEEDS MAX_STEPS < grammars.jsonl
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "engine/dense/model.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/sample.hpp"
#include "engine/dense/slots.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/grammar/grammar_set.hpp"
#include "engine/grammar/toolcalls/tool_calls.hpp"
#include "engine/textio/text.hpp"
#include "engine/worker/progress.hpp"

namespace {

using vorn::engine::Json;

std::string identifier(std::string_view prefix) {
  static std::uint64_t n = 0;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", 0xfeedULL, static_cast<unsigned long long>(++n));
  return std::string(prefix) + buf;
}

int run(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: grammar_generate_driver MODEL_FOLDER TOKENIZER_FOLDER SEEDS MAX_STEPS\n";
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::filesystem::path tokenizer = argv[2];
  const int seeds = std::stoi(argv[3]);
  const int max_steps = std::stoi(argv[4]);

  vorn::test::FixtureShape shape;
  shape.vocab = 151936;
  vorn::test::qwen3_fixture(folder, shape);
  auto config = vorn::test::qwen3_config(shape);
  config["eos_token_id"] = {151645, 151643};  // <|im_end|>, <|endoftext|>
  std::ofstream(folder / "config.json") << config.dump(2);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
    std::filesystem::copy_file(tokenizer / name, folder / name, std::filesystem::copy_options::overwrite_existing);
  }
  std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [151645, 151643]})";
  const vorn::engine::Text text(folder);
  const std::int64_t capacity = 1024;
  vorn::engine::dense::Model model(vorn::engine::dense::options({{"INFERENCE_MODEL", folder.string()},
                                                                   {"INFERENCE_BACKEND", "portable"},
                                                                   {"INFERENCE_THREADS", "2"},
                                                                   {"INFERENCE_CAPACITY", std::to_string(capacity)},
                                                                   {"INFERENCE_CHUNK", "64"}}));
  vorn::engine::Progress progress;
  vorn::engine::dense::Slots slots(model.executor(), progress, capacity, 64);
  auto set = vorn::engine::make_grammar_set(text, folder, 64);
  const auto prompt = text.encode("Answer:", false);
  std::vector<std::int64_t> stops;
  const auto metadata = text.metadata();
  for (const auto& id : metadata.at("stop_ids")) stops.push_back(id.get<std::int64_t>());

  std::string line;
  int index = 0;
  while (std::getline(std::cin, line)) {
    const auto input = vorn::engine::parse_json(line);
    for (int seed = 0; seed < seeds; ++seed) {
      auto matcher = set->matcher(input["grammar"]);
      vorn::runtime::Sampling sampling;
      sampling.temperature = 1.0F;
      sampling.top_k = 64;
      sampling.seed = static_cast<std::uint64_t>(seed) * 7919U + static_cast<std::uint64_t>(index);
      slots.reset(0);
      auto logits = slots.logits(prompt);
      std::vector<std::int64_t> ids;
      bool stopped = false, refused = false;
      int steps = 0;
      for (; steps < max_steps; ++steps) {
        auto mask = matcher->mask();
        if (mask.empty()) break;  // the grammar has ended
        for (std::size_t t = 0; t < logits.size(); ++t) {
          if (!((mask[t / 32] >> (t % 32)) & 1U)) logits[t] = -std::numeric_limits<float>::infinity();
        }
        const std::int64_t token = vorn::engine::dense::sample(logits, sampling, steps);
        if (!matcher->accept(token)) {
          refused = true;
          break;
        }
        if (std::find(stops.begin(), stops.end(), token) != stops.end()) {
          stopped = true;
          break;
        }
        ids.push_back(token);
        logits = slots.logits(std::vector<std::int64_t>{token});
      }
      Json out = Json::object();
      out["line"] = index;
      out["seed"] = seed;
      out["text"] = text.decode(ids, false);
      out["stopped"] = stopped;
      out["steps"] = steps;
      out["refused"] = refused;
      if (input.contains("tools")) {
        auto calls = vorn::engine::api::tool_calls(out["text"].get<std::string>(), input["tools"], "qwen3_coder",
                                                   identifier);
        out["calls"] = calls.calls;
        out["content"] = calls.content;
        out["incomplete"] = calls.incomplete;
      }
      std::cout << vorn::engine::dump_json(out) << '\n' << std::flush;
    }
    ++index;
  }
  return std::cout.good() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "grammar_generate_driver: " << e.what() << '\n';
    return 1;
  }
}
