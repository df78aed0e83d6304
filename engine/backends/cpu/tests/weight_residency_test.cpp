// Weights copied into huge-page memory: the copy holds the file's bytes exactly, whatever the
// number of readers and wherever the file ends against the readers' pieces; a budget without
// room falls back to mapping the files; files that are not regular are refused as before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/dense/tests/fixture_model.hpp"
#include "engine/quant/mapped_file.hpp"
#include "engine/runtime/weight_set.hpp"

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::vector<std::uint8_t> pattern(std::uint64_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

class Residency : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(folder); }
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }
  const std::filesystem::path folder = vorn::test::scratch_folder("residency");
};

TEST_F(Residency, CopyHoldsTheFilesBytesForAnyReaderCount) {
  // One byte, exactly one reader's piece, and pieces with a ragged end.
  for (const std::uint64_t size : {std::uint64_t{1}, 16 * kMiB, 2 * 16 * kMiB + 12345}) {
    const auto bytes = pattern(size, static_cast<std::uint32_t>(size));
    const auto path = folder / "weights.bin";
    write_file(path, bytes);
    for (const std::int32_t readers : {1, 3, 8}) {
      const vorn::MappedFile copy(path, vorn::MappedFile::Copy{readers});
      EXPECT_TRUE(copy.copied());
      ASSERT_EQ(copy.size(), size);
      const std::uint8_t* data = copy.data(0, size);
      // The start lies on a huge-page bound, so that every whole 2 MiB can be one page.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(data) % (2 * kMiB), 0U);
      EXPECT_EQ(std::memcmp(data, bytes.data(), size), 0) << size << " bytes, " << readers;
      EXPECT_THROW(copy.data(size, 1), std::runtime_error);
    }
  }
}

TEST_F(Residency, CopyRefusesWhatIsNotARegularFile) {
  const auto fifo = folder / "fifo.safetensors";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(folder / "empty.bin").flush();
  struct Case {
    std::filesystem::path path;
    const char* message;
  };
  const Case cases[] = {
      {fifo, "Invalid mapped file size"},
      {"/dev/zero", "Invalid mapped file size"},
      {folder, "Invalid mapped file size"},
      {folder / "empty.bin", "Invalid mapped file size"},
      {folder / "missing.bin", nullptr},
  };
  for (const Case& c : cases) {
    try {
      vorn::MappedFile copy(c.path, vorn::MappedFile::Copy{2});
      ADD_FAILURE() << c.path << " was copied";
    } catch (const std::runtime_error& e) {
      const std::string want = c.message ? c.message : "Cannot open " + c.path.string();
      EXPECT_EQ(e.what(), want) << c.path;
    }
  }
}

TEST(WeightResidency, FitsLeavesAQuarterOrOneGibFree) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  struct Case {
    std::int64_t bytes, budget;
    bool fits;
  };
  const Case cases[] = {
      {kGiB, 2 * kGiB, true},          // the 1 GiB margin, exactly
      {kGiB + 1, 2 * kGiB, false},
      {8 * kGiB, 10 * kGiB, true},     // a quarter of the copies, exactly
      {8 * kGiB + 4, 10 * kGiB, false},
      {1, 0, false},
      {0, -1, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vorn::runtime::fits(c.bytes, c.budget), c.fits) << c.bytes << " in " << c.budget;
  }
}

TEST_F(Residency, WeightSetCopiesWhenItFitsAndMapsWhenTheBudgetIsTooSmall) {
  vorn::test::qwen3_fixture(folder);
  const auto file_size =
      static_cast<std::int64_t>(std::filesystem::file_size(folder / "model.safetensors"));
  const vorn::runtime::WeightSet mapped({folder});
  const vorn::runtime::WeightSet copied({folder}, std::nullopt,
                                        {true, std::int64_t{1} << 40, 3});
  const vorn::runtime::WeightSet small({folder}, std::nullopt, {true, file_size, 3});
  const vorn::runtime::WeightSet off({folder}, std::nullopt, {false, std::int64_t{1} << 40, 3});
  EXPECT_EQ(mapped.copied_bytes(), 0);
  EXPECT_EQ(copied.copied_bytes(), file_size);
  EXPECT_EQ(small.copied_bytes(), 0);
  EXPECT_EQ(off.copied_bytes(), 0);
  // Every matrix and vector reads the file's bytes, as the plain mapping shows them.
  for (const char* name : {"model.embed_tokens.weight", "model.layers.0.self_attn.q_proj.weight",
                           "model.layers.1.mlp.down_proj.weight"}) {
    const auto want = mapped.matrix(name);
    for (const vorn::runtime::WeightSet* set : {&copied, &small}) {
      const auto got = set->matrix(name);
      ASSERT_EQ(got.code_bytes, want.code_bytes) << name;
      EXPECT_NE(got.codes, want.codes);
      EXPECT_EQ(std::memcmp(got.codes, want.codes, static_cast<std::size_t>(want.code_bytes)), 0)
          << name;
    }
  }
  EXPECT_EQ(copied.values("model.norm.weight"), mapped.values("model.norm.weight"));
}

}  // namespace
