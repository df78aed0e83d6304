// Choosing the model and format of an install over a rated catalog on a machine with two
// 80 GB cards: the option paths with their failures, the list with its default, and the
// answers read from a pipe.

#include "manager/format_choice.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace vorn::ai::commands {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

constexpr const char* kCatalog = R"({
  "engines": {"cu": {"backend": "cuda", "file": "f", "sha256": "s"}},
  "models": [
    {"id": "alpha", "name": "Alpha", "default_format": "standard", "backends": {"cuda": {
      "engines": ["cu"], "parts": {"p": {"bytes": 1073741824}},
      "formats": {"standard": {"gpu_gb": 40, "parts": ["p"]}, "exact": {"gpu_gb": 100}}}}},
    {"id": "beta", "name": "Beta Long Name", "backends": {"cuda": {"engines": ["cu"],
      "formats": {"standard": {"gpu_gb": 20}, "compact": {"gpu_gb": 10}}}}},
    {"id": "gamma", "name": "Gamma", "backends": {"cuda": {"engines": ["cu"],
      "formats": {"huge": {"gpu_gb": 500}}}}}]})";

struct Rated {
  catalog::Catalog cat;
  std::vector<catalog::ModelRating> rated;
};

Rated rate(const catalog::HomeUsage& usage = {}) {
  Rated r;
  auto parsed = catalog::parse(kCatalog);
  EXPECT_TRUE(parsed.ok());
  r.cat = std::move(*parsed);
  catalog::MachineFacts box;
  box.os = "linux";
  box.arch = "x86_64";
  box.memory = 512 * kGiB;
  box.gpus = {{80 * kGiB, 90}, {80 * kGiB, 90}};
  r.rated = catalog::rate_formats(r.cat, box, catalog::default_engine(r.cat, box), usage, {});
  return r;
}

// Runs the choice with `answers` on its input; gives what it printed and the label chosen
// (or "code: message").
std::pair<std::string, std::string> choose(const std::vector<catalog::ModelRating>& rated,
                                           const home::HomeState& state, FormatRequest request,
                                           bool interactive, const std::string& answers = "") {
  std::string in_text = answers;
  std::FILE* in = ::fmemopen(in_text.data(), in_text.size() + 1, "r");
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = ::open_memstream(&buf, &len);
  auto r = choose_format(rated, state, request, interactive, cli::Console{in, out});
  std::fclose(in);
  std::fclose(out);
  std::string printed(buf, len);
  std::free(buf);
  if (!r.ok()) return {printed, std::to_string(r.failure().code) + ": " + r.failure().message};
  return {printed, catalog::format_label(**r)};
}

TEST(ChooseFormat, OptionPaths) {
  const auto r = rate();
  const auto none = home::HomeState::object();
  struct Case {
    std::optional<std::string> model;
    std::optional<std::string> format;
    std::string result;
  };
  const Case cases[] = {
      {"alpha", {}, "Alpha · standard"},
      {"BETA LONG NAME", {}, "Beta Long Name · standard"},
      {"Alpha", {}, "Alpha · standard"},  // the name, in its own case
      {"ALPHA", {}, "Alpha · standard"},  // not the id, but the name
      {"Beta", {}, "2: no model \"Beta\" on the site; its models: alpha, beta, gamma"},
      {"gamma", {}, "1: Gamma does not fit this machine: needs a GPU with 500 GB, the largest here has 80 GB"},
      {"alpha", "exact", "1: Alpha · exact does not fit this machine: needs a GPU with 100 GB, the largest here has 80 GB"},
      {"alpha", "tiny", "2: Alpha has no format \"tiny\" here; its formats: exact, standard"},
      {"beta", "compact", "Beta Long Name · compact"},
      {{}, "compact", "Beta Long Name · compact"},
      {{}, "exact", "2: no model has a format \"exact\" that fits this machine: see `vorn-ai models`"},
      {{}, "standard", "2: several models have a format \"standard\": name one (alpha, beta), as in "
                       "`vorn-ai install alpha --format standard`"},
      {{}, "a\"b", "2: no model has a format \"a\\\"b\" that fits this machine: see `vorn-ai models`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.value_or("-") + " / " + c.format.value_or("-"));
    auto [printed, result] = choose(r.rated, none, {c.model, c.format}, true, "9\n");
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(printed, "");  // no list, no question
  }
}

TEST(ChooseFormat, ListAndAnswers) {
  const auto r = rate();
  const auto none = home::HomeState::object();
  auto desc = [&](size_t model, const std::string& format) {
    for (const auto& f : r.rated[model].formats) {
      if (f.format_name == format) return catalog::format_description(f);
    }
    return std::string("?");
  };
  // Labels padded to "Beta Long Name · standard" (25 characters, "·" one of them).
  const std::string list =
      "Models for this machine:\n"
      "   1) Alpha · standard                     1.0 GB  " + desc(0, "standard") + "  (default)\n"
      "   2) Beta Long Name · standard           on disk  " + desc(1, "standard") + "\n"
      "   3) Beta Long Name · compact            on disk  " + desc(1, "compact") + "\n"
      "Not for this machine:\n"
      "      Alpha · exact: needs a GPU with 100 GB, the largest here has 80 GB\n"
      "      Gamma: needs a GPU with 500 GB, the largest here has 80 GB\n";
  auto [printed, result] = choose(r.rated, none, {}, false);
  EXPECT_EQ(printed, list + "Model: Alpha · standard\n");
  EXPECT_EQ(result, "Alpha · standard");

  const std::string hint = "  Answer a number from 1 to 3.\n";
  const std::string ask = "Model [1]: ";
  struct Case {
    std::string answers;
    std::string chosen;
    int refused;  // answers refused before the one taken
  };
  const Case cases[] = {
      {"2\n", "Beta Long Name · standard", 0},
      {"+2\n", "Beta Long Name · standard", 0},
      {"02\n", "Beta Long Name · standard", 0},
      {"\n", "Alpha · standard", 0},
      {"0\n3\n", "Beta Long Name · compact", 1},
      {"-1\n2.0\n4\n+\n99999999999999999999\n2\n", "Beta Long Name · standard", 5},
      {"beta\n", "Beta Long Name · standard", 0},
      {"Beta\ngamma\n3\n", "Beta Long Name · compact", 2},
      {"0\n", "Alpha · standard", 1},  // input ends: the default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answers);
    auto [shown, chosen] = choose(r.rated, none, {}, true, c.answers);
    EXPECT_EQ(chosen, c.chosen);
    std::string expected = list + ask;
    for (int i = 0; i < c.refused; ++i) expected += hint + ask;
    EXPECT_EQ(shown.substr(0, expected.size()), expected);
  }
}

TEST(ChooseFormat, InstalledAndServedDefault) {
  catalog::HomeUsage usage;
  usage.formats = {{"beta", "standard"}, {"beta", "compact"}};
  const auto r = rate(usage);
  auto state = home::HomeState::parse(R"({"service": {"model": "beta", "format": "compact"}})");
  auto [printed, chosen] = choose(r.rated, state, {}, false);
  EXPECT_EQ(chosen, "Beta Long Name · compact");
  EXPECT_NE(printed.find("   3) Beta Long Name · compact          installed  "), std::string::npos)
      << printed;
  // Without a served one the first installed row is the default.
  std::tie(printed, chosen) = choose(r.rated, home::HomeState::object(), {}, false);
  EXPECT_EQ(chosen, "Beta Long Name · standard");
}

TEST(ChooseFormat, NothingFits) {
  auto r = rate();
  r.rated.erase(r.rated.begin(), r.rated.begin() + 2);
  auto [printed, result] = choose(r.rated, home::HomeState::object(), {}, true);
  EXPECT_EQ(result, "1: no model of the catalog fits this machine:\n"
                    "  Gamma: needs a GPU with 500 GB, the largest here has 80 GB");
}

TEST(ChooseFormat, RowNumbers) {
  EXPECT_EQ(row_number("3", 3), 3u);
  EXPECT_EQ(row_number("+1", 3), 1u);
  EXPECT_EQ(row_number("18446744073709551616", 3), std::nullopt);
  EXPECT_EQ(row_number("++1", 3), std::nullopt);
  EXPECT_EQ(row_number(" 1", 3), std::nullopt);
}

}  // namespace
}  // namespace vorn::ai::commands
