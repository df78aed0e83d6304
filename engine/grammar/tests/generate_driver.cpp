// Constrained generation on a tiny random Qwen3 model with the real Qwen3 tokenizer: for each
// grammar of the input (one JSON object per line: {"grammar", "tools"?}) and each seed, a loop
// of logits, mask, seeded sampling and accept. One JSON line per run:
// {"line", "seed", "text", "stopped", "steps", "refused", "calls"?}. A Python checker reads them.
// With "slots" as last argument the same runs go through the scheduler's ExecutorSlots over
// its fake slot backend, which takes the first token its mask allows at or after the one it
// draws; the model is not used.
//
// Usage: grammar_generate_driver MODEL_FOLDER TOKENIZER_FOLDER SEEDS MAX_STEPS [slots] < grammars.jsonl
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
#include "engine/scheduler/executor_slots.hpp"
#include "engine/scheduler/fakes/fake_slots.hpp"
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

// One run through ExecutorSlots on the fake backend: the prompt, then decode steps until the
// slot is done or `max_steps` tokens were produced. Returns the tokens before a stop token.
std::vector<std::int64_t> run_slots(vorn::engine::Grammars& grammars, const Json& grammar,
                                    const std::vector<std::int64_t>& prompt, const std::vector<std::int64_t>& stops,
                                    std::uint64_t seed, int max_steps, bool& stopped, int& steps) {
  vorn::engine::test::FakeOptions o;
  o.vocab = 151936;
  o.capacity = 4096;
  o.log = false;
  vorn::engine::test::FakeSlots fake(o);
  vorn::engine::ExecutorSlots slots(fake, 1, 0.0, &grammars);
  vorn::engine::ServeSettings settings;
  settings.sampling.temperature = 1.0F;
  settings.sampling.seed = seed;
  settings.stop_token_ids = stops;
  settings.grammar = grammar;
  std::vector<std::int64_t> positions(prompt.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = static_cast<std::int64_t>(i);
  std::vector<std::int64_t> out;
  stopped = false;
  auto take = [&](const Json& entry) {
    for (const auto& t : entry.at("token_ids")) {
      auto token = t.get<std::int64_t>();
      if (std::find(stops.begin(), stops.end(), token) != stops.end()) {
        stopped = true;
        return;
      }
      out.push_back(token);
    }
  };
  auto first = slots.start(0, prompt, positions, max_steps, settings);
  take(first);
  bool done = first.contains("done") && first["done"].get<bool>();
  while (!done && !stopped) {
    auto entries = slots.step(false);
    if (auto failure = slots.take_failure(0)) std::rethrow_exception(failure);
    for (const auto& entry : entries) {
      take(entry);
      done = done || (entry.contains("done") && entry["done"].get<bool>());
    }
  }
  steps = static_cast<int>(out.size()) + (stopped ? 1 : 0);
  return out;
}

int run(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "slots")) {
    std::cerr << "usage: grammar_generate_driver MODEL_FOLDER TOKENIZER_FOLDER SEEDS MAX_STEPS [slots]\n";
    return 2;
  }
  const bool through_slots = argc == 6;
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
      if (through_slots) {
        bool stopped = false;
        int steps = 0;
        auto ids = run_slots(*set, input["grammar"], prompt, stops,
                             static_cast<std::uint64_t>(seed) * 7919U + static_cast<std::uint64_t>(index), max_steps,
                             stopped, steps);
        Json out = Json::object();
        out["line"] = index;
        out["seed"] = seed;
        out["text"] = text.decode(ids, false);
        out["stopped"] = stopped;
        out["steps"] = steps;
        out["refused"] = false;  // a refused token fails the run with an error
        if (input.contains("tools")) {
          auto calls = vorn::engine::api::tool_calls(out["text"].get<std::string>(), input["tools"], "qwen3_coder",
                                                     identifier);
          out["calls"] = calls.calls;
          out["content"] = calls.content;
          out["incomplete"] = calls.incomplete;
        }
        std::cout << vorn::engine::dump_json(out) << '\n' << std::flush;
        continue;
      }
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
