#include "engine/entry/oneshot.hpp"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/files/read.hpp"
#include "engine/dense/model.hpp"
#include "engine/entry/exact_integer.hpp"
#include "engine/entry/output.hpp"
#include "engine/dense/options.hpp"
#include "engine/dense/slots.hpp"
#include "engine/release/admission.hpp"
#include "engine/step/step.hpp"
#include "engine/textio/stream_decoder.hpp"
#include "engine/textio/text.hpp"
#include "engine/worker/placement.hpp"
#include "engine/worker/process.hpp"
#include "engine/worker/progress.hpp"

namespace vorn::engine {
namespace {

// Request files are read whole, as regular files under this cap.
constexpr std::uint64_t kRequestCap = 256ull << 20;

Json read_request(const std::filesystem::path& path, const char* cannot_open) {
  std::string text;
  try {
    text = files::read_regular(path, kRequestCap);
  } catch (const files::ReadError& e) {
    if (e.reason == files::ReadError::Reason::Missing ||
        e.reason == files::ReadError::Reason::Unreadable) {
      throw std::invalid_argument(cannot_open);
    }
    throw std::invalid_argument(e.what());
  }
  return parse_json(text);
}

// The one prepare mode that a non-boolean cannot select: "metadata" must be the boolean true.
bool wants_metadata(const Json& request) {
  const auto it = request.find("metadata");
  return it != request.end() && it->is_boolean() && it->get<bool>();
}

bool starts_with(const std::string& text, std::string_view prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::vector<std::int64_t> id_list(const Json& value) {
  std::vector<std::int64_t> ids;
  for (const auto& id : value) ids.push_back(exact_integer<std::int64_t>(id));
  return ids;
}

// What a decoded generation reports: answer, reasoning, and their id counts.
struct Decoded {
  std::string text;
  std::string thinking;
  std::uint64_t output_tokens = 0;
  std::uint64_t thinking_tokens = 0;
};

// glm and deepseek mark their reasoning with the ids of <think> and </think>; other families
// are split by the marker texts.
Decoded decode_output(const Text& text, const std::string& family, bool thinking,
                      const std::vector<std::int64_t>& stop_ids,
                      const std::vector<std::int64_t>& ids) {
  std::optional<std::pair<std::int64_t, std::int64_t>> markers;
  if (starts_with(family, "glm") || starts_with(family, "deepseek")) {
    const auto open = text.token_id("<think>");
    const auto close = text.token_id("</think>");
    if (!open || !close) {
      throw std::runtime_error("the model's tokenizer has no <think> and </think> tokens");
    }
    markers = std::make_pair(*open, *close);
  }
  if (starts_with(family, "glm")) thinking = true;
  StreamDecoder decoder([&text](const std::vector<std::int64_t>& part) {
                          return text.decode(part, false);
                        },
                        thinking, stop_ids, markers);
  const TextDelta delta = decoder.feed(ids, true);
  return {delta.text, delta.thinking, delta.output_tokens, delta.thinking_tokens};
}

Json handle_prepare(const Text& text, const Json& metadata, const Json& request) {
  const std::string family = metadata.at("family").get<std::string>();
  if (request.is_object() && request.contains("text") && !request.contains("messages")) {
    const auto ids = text.encode(request.at("text").get<std::string>(), false);
    return Json{{"ids", ids}};
  }
  if (request.is_object() && wants_metadata(request)) return metadata;
  if (request.is_object() && request.contains("decode")) {
    const bool thinking = request.value("thinking", true);
    const Decoded d = decode_output(text, family, thinking, id_list(metadata.at("stop_ids")),
                                    id_list(request.at("decode")));
    return Json{{"text", d.text},
                {"thinking", d.thinking},
                {"output_tokens", d.output_tokens},
                {"thinking_tokens", d.thinking_tokens}};
  }
  return text.prepare(request);
}

void write_line(std::ostream& out, const std::string& line) {
  write_checked_line(out, line);
}

}  // namespace

void prepare_command(const std::filesystem::path& model, const std::filesystem::path& request,
                     std::ostream& out) {
  const Json document = read_request(request, "cannot open text request");
  const Text text(model);
  const Json metadata = text.metadata();
  if (!document.is_array()) {
    write_line(out, handle_prepare(text, metadata, document).dump());
    return;
  }
  for (const auto& item : document) write_line(out, handle_prepare(text, metadata, item).dump());
}

nlohmann::json run_ids(const TokenRequest& request) {
  auto env = worker_environment();
  env["INFERENCE_MODEL"] = request.model;
  env.erase("INFERENCE_CAPACITY");
  const dense::Options options = dense::options(env);
  dense::Model model(options);
  Progress progress;
  dense::Slots slots(model.executor(), progress, options.capacity, options.chunk);
  write_line(std::cerr, nlohmann::json{{"backend", model.description()}}.dump());

  const runtime::Sampling sampling = effective_sampling(request.sampling);
  if (options.repetition_penalty != 1.0) {
    const Text text(options.model);
    std::vector<std::int64_t> special;
    for (const auto& token : text.special_tokens()) {
      if (const auto id = text.token_id(token)) special.push_back(*id);
    }
    slots.exempt(special);
    const float values[3] = {0.0F, 0.0F, static_cast<float>(options.repetition_penalty)};
    slots.set_penalties(0, values, request.prompt_ids);
  }

  const auto n = static_cast<std::int64_t>(request.prompt_ids.size());
  StepInput prefill;
  prefill.slot = 0;
  prefill.tokens = request.prompt_ids;
  for (std::int64_t i = 0; i < n; ++i) prefill.positions.push_back(i);
  prefill.sampling = sampling;
  prefill.sample = true;
  const StepOutput first = slots.step({prefill}, 0, 0);
  if (first.tokens.empty()) throw std::runtime_error("the prompt's prefill produced no token");

  std::vector<std::int64_t> generated{first.tokens[0]};
  runtime::Decode decode;
  decode.token = first.tokens[0];
  decode.length = n;
  decode.limit = static_cast<std::int32_t>(
      std::min<std::int64_t>(options.capacity - n, request.max_tokens));
  decode.stop_ids = request.stop_ids;
  decode.context = request.prompt_ids;
  decode.sampling = sampling;
  slots.begin(0, decode);

  StepInput step;
  step.slot = 0;
  step.sampling.temperature = 0.0F;
  step.sampling.top_p = 1.0F;
  step.sample = true;
  while (slots.decoding(0)) {
    const StepOutput out = slots.step({step}, 0, 0);
    if (out.emitted.empty()) break;
    generated.insert(generated.end(), out.emitted[0].begin(), out.emitted[0].end());
  }

  nlohmann::json metrics = slots.finish(0);
  if (request.sampling.temperature > 0.0F) metrics["seed"] = std::to_string(request.sampling.seed);
  return nlohmann::json{
      {"input_tokens", request.prompt_ids.size()}, {"metrics", metrics}, {"token_ids", generated}};
}

Json generate(Json request) {
  if (!request.contains("thinking")) request["thinking"] = false;
  // Checked before anything loads, like the rest of the token request.
  if (!request.at("thinking").is_boolean()) throw std::invalid_argument("thinking must be a boolean");
  const Text text(request.at("model").get<std::string>());
  const Json prepared = text.prepare(request);
  request["prompt_ids"] = prepared.at("ids");
  const Json metadata = text.metadata();
  if (!request.contains("stop_ids")) request["stop_ids"] = metadata.at("stop_ids");
  const std::string family = metadata.at("family").get<std::string>();
  const bool plain = !starts_with(family, "glm") && !starts_with(family, "deepseek");

  // The token request is checked in full before the model is built.
  const TokenRequest tokens = token_request(nlohmann::json::parse(dump_json(request)), plain ? 64 : 0);
  const nlohmann::json generated = run_ids(tokens);

  const Decoded d = decode_output(text, family, request.at("thinking").get<bool>(),
                                  tokens.stop_ids, id_list(generated.at("token_ids")));
  nlohmann::json result = generated;
  result["text"] = d.text;
  result["thinking"] = d.thinking;
  result["output_tokens"] = d.output_tokens;
  result["thinking_tokens"] = d.thinking_tokens;
  return Json::parse(result.dump());
}

nlohmann::json run_ids_command(const std::filesystem::path& path) {
  Json request = read_request(path, "cannot open token request");
  release::bind_request(request);
  const TokenRequest tokens = token_request(nlohmann::json::parse(dump_json(request)), 0);
  // Placed on the host before the model starts its threads, so they inherit the binding.
  const auto placement = startup::native_process();
  return run_ids(tokens);
}

Json generate_command(const std::filesystem::path& path) {
  Json request = read_request(path, "cannot open generation request");
  release::bind_request(request);
  const auto placement = startup::native_process();
  return generate(request);
}

}  // namespace vorn::engine
