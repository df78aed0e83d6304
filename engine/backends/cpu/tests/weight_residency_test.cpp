// Weights copied into huge-page memory: the copy holds the file's bytes exactly, whatever the
// number of readers and wherever the file ends against the readers' pieces; a budget without
// room falls back to mapping the files; files that are not regular are refused as before. A
// weight container's shards take the same road, counted in one budget with the safetensors
// tensors; a tensor the container replaces is never copied, and reads the file when asked.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/backends/cpu/arch/neon/neon_backend.hpp"
#include "engine/backends/cpu/portable_backend.hpp"
#include "engine/dense/tests/fixture_model.hpp"
#include "engine/quant/mapped_file.hpp"
#include "engine/runtime/executor.hpp"
#include "engine/runtime/weight_set.hpp"
#include "engine/spec/model_spec.hpp"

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

// The bytes of each tensor in a safetensors file, read from its header.
std::map<std::string, std::int64_t> tensor_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  std::string text(length, ' ');
  in.read(text.data(), static_cast<std::streamsize>(length));
  const nlohmann::json header = nlohmann::json::parse(text);
  std::map<std::string, std::int64_t> bytes;
  for (const auto& [name, entry] : header.items()) {
    if (name == "__metadata__") continue;
    const auto& offsets = entry.at("data_offsets");
    bytes[name] = offsets.at(1).get<std::int64_t>() - offsets.at(0).get<std::int64_t>();
  }
  return bytes;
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

// Only the asked ranges are copied, merged where they touch or overlap; a range that lies in one
// copied run reads the copy, any other the file's mapping, and both show the file's bytes.
TEST_F(Residency, RangeCopyHoldsOnlyTheAskedBytes) {
  const std::uint64_t size = 2 * 16 * kMiB + 999;
  const auto bytes = pattern(size, 5);
  const auto path = folder / "weights.bin";
  write_file(path, bytes);
  using Range = vorn::MappedFile::Range;
  const std::vector<Range> asked = {
      {100, 50},             // touches the next one: one run [100, 170)
      {150, 20},
      {16 * kMiB - 10, 20},  // across a reader's piece
      {5000, 0},             // nothing
      {size - 1, 2},         // past the end
      {7000, 3 * kMiB},      // one run with the overlapping one below: [7000, 7000 + 4 MiB)
      {7000 + kMiB, 3 * kMiB},
      {size - 7, 7},         // the very end
  };
  for (const std::int32_t readers : {1, 4}) {
    const vorn::MappedFile file(path, vorn::MappedFile::Copy{readers}, asked);
    EXPECT_TRUE(file.copied());
    ASSERT_EQ(file.size(), size);
    EXPECT_EQ(file.copied_bytes(), 70 + 20 + 4 * kMiB + 7);
    struct Read {
      std::uint64_t offset, length;
      bool copy;
    };
    const Read reads[] = {
        {100, 70, true},       {120, 10, true},          {16 * kMiB - 10, 20, true},
        {size - 7, 7, true},   {7000 + 5, 4 * kMiB - 5, true},
        {90, 20, false},       {100, 71, false},         {0, size, false},
        {5000, 10, false},     {7000 + 4 * kMiB, 1, false},
    };
    const std::uint8_t* mapped = file.data(0, size);
    for (const Read& r : reads) {
      const std::uint8_t* got = file.data(r.offset, r.length);
      EXPECT_EQ(std::memcmp(got, bytes.data() + r.offset, r.length), 0) << r.offset;
      EXPECT_EQ(got != mapped + r.offset, r.copy) << r.offset << " + " << r.length;
    }
    EXPECT_THROW(file.data(size, 1), std::runtime_error);
  }
  // Nothing asked: a plain mapping.
  const vorn::MappedFile none(path, vorn::MappedFile::Copy{2}, {{size, 1}, {3, 0}});
  EXPECT_FALSE(none.copied());
  EXPECT_EQ(none.copied_bytes(), 0U);
  EXPECT_EQ(std::memcmp(none.data(0, size), bytes.data(), size), 0);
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
    try {
      vorn::MappedFile copy(c.path, vorn::MappedFile::Copy{2}, {{0, 1}});
      ADD_FAILURE() << c.path << " was copied in part";
    } catch (const std::runtime_error& e) {
      const std::string want = c.message ? c.message : "Cannot open " + c.path.string();
      EXPECT_EQ(e.what(), want) << c.path;
    }
  }
}

// Headers whose byte ranges leave the file, run backwards or overlap: a set with copies refuses
// the same files with the same words as one that maps them, and answers every tensor alike.
TEST_F(Residency, HostileRangesAnswerAsWhenMapped) {
  vorn::test::qwen3_fixture(folder);
  const auto path = folder / "model.safetensors";
  std::ifstream in(path, std::ios::binary);
  std::uint64_t length = 0;
  in.read(reinterpret_cast<char*>(&length), 8);
  std::string text(length, ' ');
  in.read(text.data(), static_cast<std::streamsize>(length));
  const std::vector<char> data((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  in.close();
  const nlohmann::json original = nlohmann::json::parse(text);
  const auto size = static_cast<std::uint64_t>(data.size());
  const std::string up0 = "model.layers.0.mlp.up_proj.weight";
  const std::string gate1 = "model.layers.1.mlp.gate_proj.weight";
  const std::function<void(nlohmann::json&)> edits[] = {
      [&](nlohmann::json& h) { h[up0]["data_offsets"] = {size - 4, size + 1532}; },
      [&](nlohmann::json& h) { h[up0]["data_offsets"] = {1600, 64}; },
      [&](nlohmann::json& h) {
        h["model.layers.1.mlp.up_proj.weight"]["data_offsets"] = h[gate1]["data_offsets"];
      },
      [&](nlohmann::json& h) {  // two tensors sharing part of their bytes
        const auto begin = h[gate1]["data_offsets"][0].get<std::uint64_t>();
        h[up0]["data_offsets"] = {begin + 64, begin + 64 + 16 * 24 * 4};
      },
  };
  // Everything a set answers, refusals included, as text.
  const auto answers = [&](bool huge) {
    std::string all;
    try {
      const vorn::runtime::WeightSet set({folder}, std::nullopt, {huge, std::int64_t{1} << 40, 3});
      for (const auto& [name, entry] : original.items()) {
        try {
          const auto values = set.values(name);
          all += name + " " + std::to_string(values.size()) + " ";
          all.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
          const auto m = set.matrix(name);
          all.append(reinterpret_cast<const char*>(m.codes), static_cast<std::size_t>(m.code_bytes));
        } catch (const std::exception& e) {
          all += name + ": " + e.what() + "\n";
        }
      }
    } catch (const std::exception& e) {
      all += std::string("refused: ") + e.what();
    }
    return all;
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    nlohmann::json header = original;
    edits[i](header);
    const std::string edited = header.dump();
    const std::uint64_t edited_length = edited.size();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&edited_length), 8);
    out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    EXPECT_EQ(answers(true), answers(false)) << "edit " << i;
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
  std::int64_t tensors = 0;
  for (const auto& [name, bytes] : tensor_bytes(folder / "model.safetensors")) tensors += bytes;
  const vorn::runtime::WeightSet mapped({folder});
  const vorn::runtime::WeightSet copied({folder}, std::nullopt,
                                        {true, std::int64_t{1} << 40, 3});
  const vorn::runtime::WeightSet small({folder}, std::nullopt, {true, file_size, 3});
  const vorn::runtime::WeightSet off({folder}, std::nullopt, {false, std::int64_t{1} << 40, 3});
  EXPECT_EQ(mapped.copied_bytes(), 0);
  // Every tensor is read, the header is not.
  EXPECT_EQ(copied.copied_bytes(), tensors);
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

// A safetensors file of the given tensors: name, dtype, shape, and the data offsets (begin, end),
// which may share bytes; the data is `payload` bytes of a pattern.
struct Entry {
  std::string name, dtype;
  std::vector<std::int64_t> shape;
  std::uint64_t begin, end;
};
void write_safetensors(const std::filesystem::path& path, const std::vector<Entry>& entries,
                       std::uint64_t payload) {
  nlohmann::json header = nlohmann::json::object();
  for (const Entry& e : entries) {
    header[e.name] = {{"dtype", e.dtype}, {"shape", e.shape}, {"data_offsets", {e.begin, e.end}}};
  }
  const std::string text = header.dump();
  std::vector<std::uint8_t> bytes(8);
  std::uint64_t length = text.size();
  for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = (length >> (8 * i)) & 0xff;
  bytes.insert(bytes.end(), text.begin(), text.end());
  const auto data = pattern(payload, 11);
  bytes.insert(bytes.end(), data.begin(), data.end());
  write_file(path, bytes);
}

// Where row r's column k of a height × n matrix sits in tiles of eight rows, written out from
// the layout's description: the tile's place as in row order, then for a column in a whole group
// of 16 the group's h × 16 values row by row, else past those the rest of each row in turn.
std::int64_t tiled_at(std::int64_t height, std::int64_t n, std::int64_t r, std::int64_t k) {
  const std::int64_t t0 = r / 8 * 8, h = std::min<std::int64_t>(8, height - t0), n16 = n / 16 * 16;
  if (k < n16) return t0 * n + (k / 16) * h * 16 + (r - t0) * 16 + k % 16;
  return t0 * n + n16 * h + (r - t0) * (n - n16) + (k - n16);
}

// With tiles asked for, the copy holds each whole 2-D BF16 tensor that is read in tiles of rows
// (a last short tile, columns past whole groups of 16, an odd start in the file); tensors that
// share bytes with another, vectors and other dtypes keep the file's order. Every reader (rows,
// whole values) gives what the plain mapping gives.
TEST_F(Residency, TiledCopyHoldsTheBf16MatricesInTilesAndReadsThemInRowOrder) {
  // "pad" puts "a" at an odd offset; "x" and "y" share their bytes, "p" overlaps "q".
  const std::vector<Entry> entries = {
      {"pad", "U8", {3}, 0, 3},
      {"a", "BF16", {13, 37}, 3, 3 + 2 * 13 * 37},
      {"b", "BF16", {16, 32}, 1000, 1000 + 2 * 16 * 32},
      {"v", "BF16", {37}, 2100, 2100 + 2 * 37},
      {"f", "F32", {3, 5}, 2200, 2200 + 4 * 15},
      {"x", "BF16", {4, 8}, 2300, 2300 + 64},
      {"y", "BF16", {4, 8}, 2300, 2300 + 64},
      {"q", "BF16", {8, 16}, 2400, 2400 + 256},
      {"p", "F32", {2, 4}, 2600, 2600 + 32},
      {"one", "BF16", {1, 5}, 2700, 2710},
  };
  write_safetensors(folder / "model.safetensors", entries, 2800);
  const vorn::runtime::WeightSet mapped({folder});
  vorn::runtime::Residency residency{true, std::int64_t{1} << 40, 3};
  residency.tiled_bf16 = true;
  for (const std::int32_t readers : {1, 3}) {
    residency.readers = readers;
    const vorn::runtime::WeightSet tiled({folder}, std::nullopt, residency);
    EXPECT_EQ(tiled.tiled_bytes(), 2 * (13 * 37 + 16 * 32 + 5));
    for (const char* name : {"a", "b", "f", "x", "y", "q", "p", "one"}) {
      const auto want = mapped.matrix(name);
      const auto got = tiled.matrix(name);
      const bool tiles =
          std::string(name) == "a" || std::string(name) == "b" || std::string(name) == "one";
      EXPECT_EQ(got.tiled, tiles) << name;
      EXPECT_FALSE(want.tiled) << name;
      ASSERT_EQ(got.code_bytes, want.code_bytes) << name;
      // The bytes where the description puts them.
      const int width = vorn::runtime::dense_width(want.format);
      for (std::int64_t r = 0; r < want.rows; ++r) {
        for (std::int64_t k = 0; k < want.cols; ++k) {
          const std::int64_t at = tiles ? tiled_at(want.rows, want.cols, r, k) : r * want.cols + k;
          ASSERT_EQ(std::memcmp(got.codes + at * width, want.codes + (r * want.cols + k) * width,
                                static_cast<std::size_t>(width)),
                    0)
              << name << " row " << r << " column " << k;
        }
      }
      // Every reader in row order.
      std::vector<float> row(static_cast<std::size_t>(want.cols)),
          expected(static_cast<std::size_t>(want.cols));
      for (std::int64_t r = 0; r < want.rows; ++r) {
        vorn::runtime::decode_row(got, r, row.data());
        vorn::runtime::decode_row(want, r, expected.data());
        ASSERT_EQ(std::memcmp(row.data(), expected.data(), row.size() * 4), 0) << name << " " << r;
      }
      const auto values = tiled.values(name), plain = mapped.values(name);
      ASSERT_EQ(values.size(), plain.size());
      EXPECT_EQ(std::memcmp(values.data(), plain.data(), values.size() * 4), 0) << name;
    }
    EXPECT_EQ(tiled.values("v"), mapped.values("v"));
  }
  // Mapped files keep the row order whatever was asked.
  residency.huge_pages = false;
  const vorn::runtime::WeightSet off({folder}, std::nullopt, residency);
  EXPECT_EQ(off.tiled_bytes(), 0);
  EXPECT_FALSE(off.matrix("a").tiled);
}

// The copy takes only tiled matrices that lie whole in one copied range and share no bytes.
TEST_F(Residency, CopyRefusesTiledMatricesOutsideItsRangesOrOverlapping) {
  write_file(folder / "f.bin", pattern(4096, 5));
  using vorn::MappedFile;
  const auto copy = [&](std::vector<MappedFile::Tiled> tiled) {
    MappedFile::Copy c{2};
    c.tiled_bf16 = std::move(tiled);
    return MappedFile(folder / "f.bin", c, {{0, 1024}, {2048, 1024}});
  };
  EXPECT_NO_THROW(copy({{0, 16, 32}, {2048, 4, 128}}));
  EXPECT_THROW(copy({{1000, 1, 16}}), std::invalid_argument);             // past its range's end
  EXPECT_THROW(copy({{1500, 1, 8}}), std::invalid_argument);              // in no range
  EXPECT_THROW(copy({{0, 8, 16}, {128, 8, 16}}), std::invalid_argument);  // overlapping
  EXPECT_THROW(copy({{0, std::int64_t{1} << 62, 4}}), std::invalid_argument);
}

// The same for the 4-bit matrices laid out in lane tiles, their codes and their scales alike.
TEST_F(Residency, CopyRefusesLaneMatricesOutsideItsRangesOrOverlapping) {
  write_file(folder / "f.bin", pattern(4096, 6));
  using vorn::MappedFile;
  const auto copy = [&](std::vector<MappedFile::Int4Lanes> lanes) {
    MappedFile::Copy c{2};
    c.int4_lanes = std::move(lanes);
    return MappedFile(folder / "f.bin", c, {{0, 1024}, {2048, 1024}});
  };
  // 16 rows of 128 columns: 1024 bytes of codes, 32 of scales.
  EXPECT_NO_THROW(copy({{0, 16, 128, false}, {2048, 16, 128, true}}));
  EXPECT_THROW(copy({{64, 16, 128, false}}), std::invalid_argument);  // past its range's end
  EXPECT_THROW(copy({{1500, 1, 128, true}}), std::invalid_argument);  // in no range
  EXPECT_THROW(copy({{0, 16, 128, false}, {1000, 1, 128, true}}), std::invalid_argument);
  EXPECT_THROW(copy({{0, 16, 100, false}}), std::invalid_argument);  // not whole blocks
  EXPECT_THROW(copy({{0, std::int64_t{1} << 32, 128, true}}), std::invalid_argument);
}

// A container beside the model: "a.bin" holds two I4 matrices with bf16 scales (one through a
// second shard entry naming the same file), "b.bin" a third, and "unused.bin" no section at all.
class ContainerResidency : public Residency {
 protected:
  void SetUp() override {
    Residency::SetUp();
    vorn::test::qwen3_fixture(folder);
    std::filesystem::create_directories(container);
    write_file(container / "a.bin", a);
    write_file(container / "b.bin", b);
    write_file(container / "unused.bin", pattern(4096, 3));
    const auto section = [](int shard, std::uint64_t offset, std::uint64_t bytes) {
      return nlohmann::json{{"shard", shard}, {"offset", offset}, {"bytes", bytes}};
    };
    const auto matrix = [&](int rows, int shard, std::uint64_t offset) {
      const auto codes = static_cast<std::uint64_t>(rows) * 128;
      return nlohmann::json{{"format", "I4"},
                            {"shape", {rows, 256}},
                            {"scale_dtype", "bf16"},
                            {"sections",
                             {{"codes", section(shard, offset, codes)},
                              {"scales", section(shard, offset + codes, rows * 4)}}}};
    };
    nlohmann::json manifest = {
        {"schema", "vorn.weights"}, {"version", 2}, {"registry_version", 1},
        {"shards",
         {{{"file", "a.bin"}, {"bytes", a.size()}},
          {{"file", "b.bin"}, {"bytes", b.size()}},
          {{"file", "a.bin"}, {"bytes", a.size()}},
          {{"file", "unused.bin"}, {"bytes", 4096}}}},
        {"tensors", {{"w", matrix(16, 0, 0)}, {"v", matrix(8, 1, 0)}, {"u", matrix(8, 2, 4096)}}}};
    std::ofstream(container / "manifest.json") << manifest.dump();
  }

  std::int64_t model_bytes() const {
    std::int64_t total = 0;
    for (const auto& [name, bytes] : tensor_bytes(folder / "model.safetensors")) total += bytes;
    return total;
  }

  const std::filesystem::path container = folder / "container";
  const std::vector<std::uint8_t> a = pattern(8192, 1);
  const std::vector<std::uint8_t> b = pattern(4096, 2);
};

TEST_F(ContainerResidency, ShardsAreCopiedWithTheModelWhenBothFitAndMappedOtherwise) {
  constexpr std::int64_t kRoom = std::int64_t{1} << 40;
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const vorn::runtime::WeightSet copied({folder}, container, {true, kRoom, 3});
  // Room for the safetensors tensors alone, not for the shards beside it.
  const vorn::runtime::WeightSet small({folder}, container, {true, model_bytes() + kGiB, 3});
  const vorn::runtime::WeightSet alone({folder}, std::nullopt, {true, model_bytes() + kGiB, 3});
  const vorn::runtime::WeightSet off({folder}, container, {false, kRoom, 3});
  // Each shard file once: "a.bin" is named twice, and "unused.bin" holds nothing.
  EXPECT_EQ(copied.copied_bytes(), model_bytes() + 8192 + 4096);
  EXPECT_EQ(small.copied_bytes(), 0);
  EXPECT_EQ(alone.copied_bytes(), model_bytes());
  EXPECT_EQ(off.copied_bytes(), 0);
  struct Want {
    const char* name;
    const std::vector<std::uint8_t>& file;
    std::size_t offset, codes;
  };
  const Want wants[] = {{"w", a, 0, 2048}, {"v", b, 0, 1024}, {"u", a, 4096, 1024}};
  for (const vorn::runtime::WeightSet* set : {&copied, &small, &off}) {
    for (const Want& want : wants) {
      const auto m = set->matrix(want.name);
      ASSERT_EQ(m.code_bytes, static_cast<std::int64_t>(want.codes)) << want.name;
      ASSERT_EQ(m.scale_bytes, static_cast<std::int64_t>(want.codes / 32)) << want.name;
      EXPECT_EQ(std::memcmp(m.codes, want.file.data() + want.offset, want.codes), 0) << want.name;
      EXPECT_EQ(std::memcmp(m.scales, want.file.data() + want.offset + want.codes, want.codes / 32),
                0)
          << want.name;
    }
  }
  // The two entries naming "a.bin" share one copy, which starts on a huge-page bound.
  EXPECT_EQ(copied.matrix("u").codes, copied.matrix("w").codes + 4096);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.matrix("w").codes) % (2 * kMiB), 0U);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied.matrix("v").codes) % (2 * kMiB), 0U);
}

// Where the lane tiles put byte b of row r's codes (and row r's scale of block j), written from
// their description: tile t = r / 16 of 16 rows, its block j at (t × blocks + j) × 1024, bytes
// 4q .. 4q + 3 of row 16t + i's block at 64q + 4i; the tile's scales of block j at
// (t × blocks + j) × 16 + i; rows past the whole tiles in row order.
std::int64_t lane_byte(std::int64_t rows, std::int64_t cols, std::int64_t r, std::int64_t b) {
  if (r >= rows / 16 * 16) return r * cols / 2 + b;
  return (r / 16 * (cols / 128) + b / 64) * 1024 + 64 * (b % 64 / 4) + 4 * (r % 16) + b % 4;
}
std::int64_t lane_scale(std::int64_t rows, std::int64_t cols, std::int64_t r, std::int64_t j) {
  if (r >= rows / 16 * 16) return r * (cols / 128) + j;
  return (r / 16 * (cols / 128) + j) * 16 + r % 16;
}

// With the 4-bit matrices in lane tiles, the copy holds a matrix of whole tiles so, in place of
// its rows, and every row still decodes as from the file; matrices of fewer than sixteen rows,
// and every matrix when the shards stay mapped, keep the file's order.
TEST_F(ContainerResidency, LaneCopyHoldsTheInt4MatricesInLaneTilesAndDecodesTheirRows) {
  constexpr std::int64_t kRoom = std::int64_t{1} << 40;
  vorn::runtime::Residency residency{true, kRoom, 3};
  residency.int4_lanes = true;
  const vorn::runtime::WeightSet laid({folder}, container, residency);
  residency.huge_pages = false;
  const vorn::runtime::WeightSet mapped({folder}, container, residency);
  const vorn::runtime::WeightSet plain({folder}, container, {true, kRoom, 3});
  EXPECT_EQ(laid.lane_bytes(), 16 * 128 + 16 * 4);
  EXPECT_EQ(mapped.lane_bytes(), 0);
  EXPECT_EQ(plain.lane_bytes(), 0);
  const auto w = laid.matrix("w");
  ASSERT_TRUE(w.lanes);
  for (const char* name : {"v", "u"}) EXPECT_FALSE(laid.matrix(name).lanes) << name;
  EXPECT_FALSE(mapped.matrix("w").lanes);
  EXPECT_FALSE(plain.matrix("w").lanes);
  // "w" is rows 0 .. 15 of 256 columns at the start of a.bin, its scales right after.
  for (std::int64_t r = 0; r < 16; ++r) {
    for (std::int64_t b = 0; b < 128; ++b) {
      ASSERT_EQ(w.codes[lane_byte(16, 256, r, b)], a[static_cast<std::size_t>(r * 128 + b)])
          << r << " " << b;
    }
    for (std::int64_t j = 0; j < 2; ++j) {
      for (int h = 0; h < 2; ++h) {
        EXPECT_EQ(w.scales[2 * lane_scale(16, 256, r, j) + h],
                  a[static_cast<std::size_t>(16 * 128 + 2 * (2 * r + j) + h)]);
      }
    }
  }
  for (const char* name : {"w", "v", "u"}) {
    const auto got = laid.matrix(name), want = plain.matrix(name);
    std::vector<float> row(256), expected(256);
    for (std::int64_t r = 0; r < got.rows; ++r) {
      vorn::runtime::decode_row(got, r, row.data());
      vorn::runtime::decode_row(want, r, expected.data());
      EXPECT_EQ(std::memcmp(row.data(), expected.data(), row.size() * 4), 0) << name << " " << r;
    }
  }
}

// Only the 4-bit matrices with bf16 scales and a whole tile of rows or more are laid out in lane
// tiles (the container refuses sections that share bytes); the others keep the file's order.
TEST_F(Residency, LaneCopyLeavesOtherMatricesInRowOrder) {
  const std::filesystem::path container = folder / "mixed";
  std::filesystem::create_directories(container);
  const auto shard = pattern(32768, 4);
  write_file(container / "s.bin", shard);
  const auto section = [](std::uint64_t offset, std::uint64_t bytes) {
    return nlohmann::json{{"shard", 0}, {"offset", offset}, {"bytes", bytes}};
  };
  // Each in 8 KiB of its own from `at`, its scales on the next 256-byte bound after its codes.
  const auto matrix = [&](const char* format, const char* scale, std::int64_t rows,
                          std::uint64_t at) {
    const auto codes = static_cast<std::uint64_t>(rows) * (format == std::string("I8") ? 256 : 128);
    return nlohmann::json{{"format", format},
                          {"shape", {rows, 256}},
                          {"scale_dtype", scale},
                          {"sections",
                           {{"codes", section(at, codes)},
                            {"scales", section(at + (codes + 255) / 256 * 256, rows * 4)}}}};
  };
  // "x" and "z" are laid out; "y" is short of a tile, "f" has fp16 scales, "e" is 8-bit.
  const nlohmann::json manifest = {{"schema", "vorn.weights"},
                                   {"version", 2},
                                   {"registry_version", 1},
                                   {"shards", {{{"file", "s.bin"}, {"bytes", shard.size()}}}},
                                   {"tensors",
                                    {{"x", matrix("I4", "bf16", 16, 0)},
                                     {"y", matrix("I4", "bf16", 15, 4096)},
                                     {"z", matrix("I4", "bf16", 32, 8192)},
                                     {"f", matrix("I4", "fp16", 16, 16384)},
                                     {"e", matrix("I8", "bf16", 16, 24576)}}}};
  std::ofstream(container / "manifest.json") << manifest.dump();
  vorn::runtime::Residency residency{true, std::int64_t{1} << 40, 3};
  const vorn::runtime::WeightSet plain({folder}, container, residency);
  residency.int4_lanes = true;
  const vorn::runtime::WeightSet laid({folder}, container, residency);
  EXPECT_EQ(laid.lane_bytes(), 48 * (128 + 4));
  for (const char* name : {"x", "y", "z", "f", "e"}) {
    const auto got = laid.matrix(name), want = plain.matrix(name);
    const bool lanes = std::string(name) == "x" || std::string(name) == "z";
    EXPECT_EQ(got.lanes, lanes) << name;
    EXPECT_EQ(std::memcmp(got.codes, want.codes, static_cast<std::size_t>(got.code_bytes)) == 0,
              !lanes)
        << name;
    std::vector<float> row(256), expected(256);
    for (std::int64_t r = 0; r < got.rows; ++r) {
      vorn::runtime::decode_row(got, r, row.data());
      vorn::runtime::decode_row(want, r, expected.data());
      EXPECT_EQ(std::memcmp(row.data(), expected.data(), row.size() * 4), 0) << name << " " << r;
    }
  }
}

// A shard that is not a regular file of its listed size is refused by the container's own
// check, before anything is copied, with the same words whether huge pages are on or off.
TEST_F(ContainerResidency, HostileShardsAreRefusedAsWhenMapped) {
  const auto shard = container / "a.bin";
  const std::string prefix = container.string() + ": shard a.bin ";
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string message;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(shard.c_str(), 0600), 0); },
       prefix + "is missing, manifest says 8192"},
      {"folder", [&] { std::filesystem::create_directory(shard); },
       prefix + "is missing, manifest says 8192"},
      {"empty", [&] { std::ofstream(shard).flush(); }, prefix + "is 0 bytes, manifest says 8192"},
      {"truncated", [&] { write_file(shard, pattern(5000, 4)); },
       prefix + "is 5000 bytes, manifest says 8192"},
      {"/dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", shard); },
       prefix + "lies outside the container folder"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(shard);
    c.plant();
    for (const bool huge : {true, false}) {
      try {
        const vorn::runtime::WeightSet set({folder}, container, {huge, std::int64_t{1} << 40, 3});
        ADD_FAILURE() << c.what << " accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.message) << c.what << (huge ? " copied" : " mapped");
      }
    }
  }
}

// A Qwen3 fixture whose rows are whole 128-wide groups, and beside it a container holding I4
// codes with bf16 scales for the matrices `replaced` chooses, in one shard.
class ReplacingContainer : public Residency {
 protected:
  void write(const std::function<bool(const std::string&)>& replaced) {
    vorn::test::qwen3_fixture(folder, shape);
    std::filesystem::create_directories(container);
    std::vector<std::uint8_t> shard;
    nlohmann::json tensors = nlohmann::json::object();
    const auto section = [](std::uint64_t offset, std::uint64_t bytes) {
      return nlohmann::json{{"shard", 0}, {"offset", offset}, {"bytes", bytes}};
    };
    std::mt19937 rng(9);
    for (const auto& [name, dims] : vorn::test::qwen3_tensors(shape)) {
      if (dims.size() != 2 || !replaced(name)) continue;
      const auto codes = static_cast<std::uint64_t>(dims[0] * dims[1] / 2);
      const auto scales = static_cast<std::uint64_t>(dims[0] * dims[1] / 128 * 2);
      // Sections start on 256-byte bounds.
      const auto pad = [&shard] { shard.resize((shard.size() + 255) / 256 * 256, 0); };
      pad();
      const std::uint64_t at = shard.size();
      for (std::uint64_t i = 0; i < codes; ++i) shard.push_back(static_cast<std::uint8_t>(rng()));
      pad();
      const std::uint64_t scales_at = shard.size();
      // Scales near 1/128 in bf16, so that every product stays finite.
      for (std::uint64_t i = 0; i < scales; i += 2) {
        shard.push_back(static_cast<std::uint8_t>(rng() & 0x7F));
        shard.push_back(0x3C);
      }
      tensors[name] = {{"format", "I4"},
                       {"shape", dims},
                       {"scale_dtype", "bf16"},
                       {"sections",
                        {{"codes", section(at, codes)}, {"scales", section(scales_at, scales)}}}};
      ++matrices;
    }
    write_file(container / "q.bin", shard);
    shard_bytes = static_cast<std::int64_t>(shard.size());
    const nlohmann::json manifest = {{"schema", "vorn.weights"},
                                     {"version", 2},
                                     {"registry_version", 1},
                                     {"shards", {{{"file", "q.bin"}, {"bytes", shard.size()}}}},
                                     {"tensors", tensors}};
    std::ofstream(container / "manifest.json") << manifest.dump();
    // What the set reads from the safetensors file: every tensor the container leaves there.
    for (const auto& [name, bytes] : tensor_bytes(folder / "model.safetensors")) {
      if (!tensors.contains(name)) dense_read += bytes;
    }
  }

  const vorn::test::FixtureShape shape{128, 2, 1, 64, 128, 40, 2, 4096};
  const std::filesystem::path container = folder / "container";
  std::int64_t shard_bytes = 0;
  std::int64_t dense_read = 0;
  int matrices = 0;
};

TEST_F(ReplacingContainer, MatricesItReplacesAreNeitherCopiedNorCountedAgainstTheBudget) {
  write([](const std::string&) { return true; });
  ASSERT_EQ(matrices, 1 + 2 * 7);  // the embedding and every layer matrix (the head is tied)
  // Only the norms stay in the safetensors file: 16 of 128 floats, 4 of 64.
  ASSERT_EQ(dense_read, 4 * (128 + 2 * (2 * 128 + 2 * 64)));
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  const std::int64_t read = dense_read + shard_bytes;
  const vorn::runtime::WeightSet mapped({folder}, container);
  const vorn::runtime::WeightSet copied({folder}, container, {true, std::int64_t{1} << 40, 3});
  // Room for what is read with the least margin, though not for the whole file beside it.
  const vorn::runtime::WeightSet tight({folder}, container, {true, read + kGiB, 3});
  const vorn::runtime::WeightSet short_of({folder}, container, {true, read + kGiB - 1, 3});
  EXPECT_EQ(copied.copied_bytes(), read);
  EXPECT_EQ(tight.copied_bytes(), read);
  EXPECT_EQ(short_of.copied_bytes(), 0);
  for (const vorn::runtime::WeightSet* set : {&copied, &tight}) {
    // A replaced matrix comes from the container; its dense bytes still read as the file's.
    const auto q = set->matrix("model.layers.1.self_attn.q_proj.weight");
    EXPECT_EQ(q.format, "I4");
    EXPECT_EQ(q.code_bytes, 128 * 128 / 2);
    for (const char* name : {"model.layers.1.self_attn.q_proj.weight", "model.norm.weight",
                             "model.layers.0.self_attn.k_norm.weight"}) {
      EXPECT_EQ(set->values(name), mapped.values(name)) << name;
    }
  }
}

// Some matrices only in the safetensors file: they are copied with the norms, and a pass over
// the copies gives the same bits as over the plain mappings.
TEST_F(ReplacingContainer, MixedSetLoadsAndComputesTheSameBits) {
  write([](const std::string& name) {
    return name != "model.embed_tokens.weight" && name != "model.layers.1.mlp.down_proj.weight";
  });
  ASSERT_EQ(dense_read, 4 * (128 + 2 * (2 * 128 + 2 * 64)) + 4 * 40 * 128 + 4 * 128 * 128);
  const vorn::runtime::WeightSet mapped({folder}, container);
  const vorn::runtime::WeightSet copied({folder}, container, {true, std::int64_t{1} << 40, 3});
  EXPECT_EQ(mapped.copied_bytes(), 0);
  EXPECT_EQ(copied.copied_bytes(), dense_read + shard_bytes);
  const std::vector<std::int32_t> ids = {3, 17, 39, 0, 22, 5, 11};
  std::vector<std::vector<float>> logits;
  for (const vorn::runtime::WeightSet* set : {&mapped, &copied}) {
    vorn::backends::cpu::PortableBackend backend(2);
    vorn::runtime::Executor executor(vorn::spec::from_config(vorn::test::qwen3_config(shape)),
                                     *set, backend, {64, 4, 4});
    logits.push_back(executor.forward(ids, true));
    const auto next = executor.forward(std::vector<std::int32_t>{8}, false);
    logits.back().insert(logits.back().end(), next.begin(), next.end());
  }
  ASSERT_EQ(logits[0].size(), 8U * 40U);
  ASSERT_EQ(logits[1].size(), logits[0].size());
  EXPECT_EQ(std::memcmp(logits[0].data(), logits[1].data(), logits[0].size() * 4), 0);
  for (const float v : logits[0]) ASSERT_TRUE(std::isfinite(v));
}

// Every matrix from the container, the embedding and its tied head too, laid out in lane tiles
// in the copy: a prompt and a decoding step on the NEON backend (its products of every width and
// its row gathers) and on the portable backend give the bits of the row order.
TEST_F(ReplacingContainer, LaneTilesComputeTheBitsOfTheRowOrder) {
  write([](const std::string&) { return true; });
  vorn::runtime::Residency residency{true, std::int64_t{1} << 40, 3};
  const vorn::runtime::WeightSet rows({folder}, container, residency);
  residency.int4_lanes = true;
  const vorn::runtime::WeightSet lanes({folder}, container, residency);
  EXPECT_EQ(rows.lane_bytes(), 0);
  // Every matrix's codes and scales: each has whole tiles of rows.
  std::int64_t sections = 0;
  for (const auto& [name, dims] : vorn::test::qwen3_tensors(shape)) {
    if (dims.size() == 2) sections += dims[0] * dims[1] / 2 + dims[0] * dims[1] / 128 * 2;
  }
  EXPECT_EQ(lanes.lane_bytes(), sections);
  EXPECT_TRUE(lanes.matrix("model.embed_tokens.weight").lanes);
  const std::vector<std::int32_t> ids = {3, 17, 39, 0, 22, 5, 11, 38, 16, 33};
  for (const bool neon : {true, false}) {
    std::vector<std::vector<float>> logits;
    for (const vorn::runtime::WeightSet* set : {&rows, &lanes}) {
      std::unique_ptr<vorn::backends::cpu::PortableBackend> backend;
      if (neon) {
        backend = std::make_unique<vorn::backends::cpu::NeonBackend>(3);
      } else {
        backend = std::make_unique<vorn::backends::cpu::PortableBackend>(3);
      }
      vorn::runtime::Executor executor(vorn::spec::from_config(vorn::test::qwen3_config(shape)),
                                       *set, *backend, {64, 16, 4});
      logits.push_back(executor.forward(ids, true));
      for (const std::int32_t next : {8, 30}) {
        const auto step = executor.forward(std::vector<std::int32_t>{next}, false);
        logits.back().insert(logits.back().end(), step.begin(), step.end());
      }
    }
    ASSERT_EQ(logits[0].size(), 12U * 40U);
    ASSERT_EQ(logits[1].size(), logits[0].size());
    EXPECT_EQ(std::memcmp(logits[0].data(), logits[1].data(), logits[0].size() * 4), 0)
        << (neon ? "neon" : "portable");
    for (const float v : logits[0]) ASSERT_TRUE(std::isfinite(v));
  }
}

}  // namespace
