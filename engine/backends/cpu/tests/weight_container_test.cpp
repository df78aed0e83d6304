// Container matrices through the weight set and the portable backend: formats with a row
// decoder are served in place, a format without one is refused when the matrix is asked for
// rather than in the middle of a pass.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/tests/tiny_models.hpp"
#include "engine/runtime/weight_set.hpp"

namespace {

class ContainerFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder =
        std::filesystem::temp_directory_path() / ("vorn-container-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    vorn::test::run(vorn::test::python() + " " + VORN_TEST_DIR "/make_container.py " +
                    folder.string());
    std::ifstream in(folder / "original.json");
    original = nlohmann::json::parse(in);
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::filesystem::path folder;
  nlohmann::json original;
};

TEST_F(ContainerFolder, RowDecodableFormatsAreServedAndMxfp4IsRefusedUpFront) {
  const vorn::runtime::WeightSet weights({}, folder);
  EXPECT_TRUE(weights.has("fp4"));
  try {
    weights.matrix("fp4");
    ADD_FAILURE() << "MXFP4 accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "fp4: format MXFP4 cannot be decoded by row");
  }
  EXPECT_THROW(weights.values("q"), std::invalid_argument);

  vorn::backends::cpu::PortableBackend backend(2);
  for (const char* name : {"q", "lut"}) {
    const auto stored = weights.matrix(name);
    const auto& want = original[name];
    ASSERT_EQ(stored.rows, static_cast<std::int64_t>(want.size()));
    ASSERT_EQ(stored.cols, static_cast<std::int64_t>(want[0].size()));
    const auto matrix = backend.prepare(stored);
    // A linear against unit vectors reads back each column of the decoded matrix.
    const auto out = backend.alloc(stored.rows);
    const auto in = backend.alloc(stored.cols);
    std::vector<float> unit(static_cast<std::size_t>(stored.cols), 0.0F);
    std::vector<float> column(static_cast<std::size_t>(stored.rows));
    std::vector<float> row(static_cast<std::size_t>(stored.cols));
    for (std::int64_t c = 0; c < stored.cols; c += 37) {
      std::fill(unit.begin(), unit.end(), 0.0F);
      unit[static_cast<std::size_t>(c)] = 1.0F;
      backend.write({in, 0}, unit.data(), stored.cols);
      backend.linear({out, 0}, stored.rows, matrix, {in, 0}, stored.cols, 1);
      backend.read({out, 0}, column.data(), stored.rows);
      for (std::int64_t r = 0; r < stored.rows; ++r) {
        vorn::runtime::decode_row(stored, r, row.data());
        EXPECT_EQ(column[static_cast<std::size_t>(r)], row[static_cast<std::size_t>(c)]);
        // Quantization keeps every value within one step of its group's scale.
        double peak = 0;
        const std::int64_t g0 = c / 128 * 128;
        for (std::int64_t k = g0; k < std::min(g0 + 128, stored.cols); ++k) {
          peak = std::max(peak, std::abs(want[r][k].get<double>()));
        }
        EXPECT_NEAR(row[static_cast<std::size_t>(c)], want[r][c].get<double>(), peak / 7 + 1e-6)
            << name << " " << r << "," << c;
      }
    }
  }
}

}  // namespace
