#pragma once
// Reads tokenizer.json in one pass. The model's vocabulary and merges, which are most of a
// real file, go straight into flat tables; everything else becomes a JSON value.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::text::tokenizer {

struct ModelTables {
  bool has_vocab = false;  // "model"."vocab" was an object, read into `vocab`
  std::vector<std::pair<std::string, std::uint32_t>> vocab;
  bool has_merges = false;  // "model"."merges" was a list, read into `merges`
  std::vector<std::pair<std::string, std::string>> merges;
};

// The document with "model"."vocab" and "model"."merges" left null when they went into
// `tables`. Throws std::invalid_argument with the JSON reader's message or a
// "tokenizer: ..." message for a malformed vocabulary or merge.
nlohmann::json load_document(std::string_view text, ModelTables& tables);

// The vocabulary of a model object: from the tables when they hold it, else from the object.
std::vector<std::pair<std::string, std::uint32_t>> take_vocab(const nlohmann::json& model,
                                                              ModelTables& tables,
                                                              const char* kind);

}  // namespace vorn::text::tokenizer
