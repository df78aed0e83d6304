// The one-shot commands: prompt preparation, generation from token ids, and generation from a
// chat request, each on one request file in this process.
#pragma once

#include <filesystem>
#include <iosfwd>

#include <nlohmann/json.hpp>

#include "engine/entry/token_request.hpp"
#include "engine/json/json.hpp"

namespace vorn::engine {

// Handles the request file (an object, or an array of them) against MODEL's text handle and
// writes one line per request to `out` as soon as it is ready.
void prepare_command(const std::filesystem::path& model, const std::filesystem::path& request,
                     std::ostream& out);

// Generates for the prompt ids on the in-process dense model of the request's folder; the
// result is {"input_tokens", "metrics", "token_ids"}.
nlohmann::json run_ids(const TokenRequest& request);

// Prepares the chat request, generates, and decodes the answer.
Json generate(Json request);

// The command branches as main runs them: open and parse the file, bind it, run.
nlohmann::json run_ids_command(const std::filesystem::path& request);
Json generate_command(const std::filesystem::path& request);

}  // namespace vorn::engine
