#pragma once

// Shared helpers of the model-description tests: fixture loading, edits of a fixture and
// checks of refusal messages.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/spec/model_spec.hpp"

namespace vorn::spec::testing {

using Json = nlohmann::json;

inline std::filesystem::path fixture_path(const std::string& name) {
  return std::filesystem::path(VORN_SPEC_FIXTURES) / name;
}

inline Json fixture(const std::string& name) {
  std::ifstream in(fixture_path(name));
  if (!in) throw std::runtime_error("missing fixture " + name);
  return Json::parse(in);
}

// One change to a fixture: a JSON pointer and the new value as JSON text, or "-" to remove.
using Edit = std::pair<std::string, std::string>;

inline Json edited(Json config, const std::vector<Edit>& edits) {
  for (const auto& [pointer, value] : edits) {
    const Json::json_pointer where(pointer);
    if (value == "-") {
      config.at(where.parent_pointer()).erase(where.back());
    } else {
      config[where] = Json::parse(value);
    }
  }
  return config;
}

// A refused config and the exact message of its std::invalid_argument.
struct Refusal {
  std::string name;
  std::vector<Edit> edits;
  std::string message;
};

inline std::string refusal_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::invalid_argument& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("other exception: ") + e.what();
  }
  return "accepted";
}

inline void expect_refusals(const std::string& fixture_name, const std::vector<Refusal>& cases) {
  const Json base = fixture(fixture_name);
  for (const auto& c : cases) {
    const Json config = edited(base, c.edits);
    EXPECT_EQ(refusal_of([&] { from_config(config); }), c.message) << c.name;
  }
}

// Configs that are accepted after the edits; `check` looks at the result.
inline ModelSpec accepted(const std::string& fixture_name, const std::vector<Edit>& edits) {
  return from_config(edited(fixture(fixture_name), edits));
}

// The JSON library's own exceptions (not converted into config messages).
template <class Exception>
void expect_library_error(const std::string& fixture_name, const std::vector<Edit>& edits,
                          const std::string& what) {
  const Json config = edited(fixture(fixture_name), edits);
  try {
    from_config(config);
    ADD_FAILURE() << what << ": accepted";
  } catch (const Exception&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << e.what();
  }
}

}  // namespace vorn::spec::testing
