#pragma once
// A model's weights as one table addressed by tensor name. Files stay in memory for the set's
// whole life, mapped or (when asked and there is room) with the tensors that are read copied
// once into huge pages, and matrices are handed out as pointers into them, never copied again.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/quant/container.hpp"
#include "engine/quant/mapped_file.hpp"

namespace vorn::runtime {

// A 2-D weight in its stored encoding. Copies share the pointers (and copy the table); they
// stay valid as long as the weight set that made the matrix.
struct StoredMatrix {
  std::string name;
  std::string format;       // "F32", "BF16", "F16", or a registry format such as "I4"
  std::string scale_dtype;  // container matrices only
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  const std::uint8_t* codes = nullptr;
  std::int64_t code_bytes = 0;
  const std::uint8_t* scales = nullptr;
  std::int64_t scale_bytes = 0;
  std::vector<float> table;
  // BF16 only: the rows are held in tiles of rows (quant/bf16_tiles.hpp), as the set copied them
  // (Residency::tiled_bf16), rather than in row order.
  bool tiled = false;
  // 4-bit integer only: the whole tiles of sixteen rows (codes and scales) are held in lane tiles
  // (quant/int4_lanes.hpp), as the set copied them (Residency::int4_lanes), rather than in row
  // order; the rows past them stay in row order.
  bool lanes = false;
};

// Bytes per element of a dense dtype ("F32" 4, "BF16" and "F16" 2); 0 for any other text.
int dense_width(const std::string& dtype);

// How the weight files come into memory.
struct Residency {
  // Copy what the set's matrices and vectors read (the container's shards and the dense tensors
  // the container does not replace, counted together) into anonymous memory with transparent
  // huge pages when it fits the budget with a margin; otherwise, and when off, map the files.
  bool huge_pages = false;
  // Bytes of memory free for the copies (what the system calls available).
  std::int64_t budget = 0;
  // Threads that read the files at once.
  std::int32_t readers = 4;
  // Whether the copies hold the BF16 matrices in tiles of rows (StoredMatrix::tiled), for a
  // backend whose products read them so: in place of the row order, no second copy. Matrices
  // that stay mapped keep the row order.
  bool tiled_bf16 = false;
  // Whether the copies hold the container's 4-bit matrices with bf16 scales in lane tiles
  // (StoredMatrix::lanes), for a backend whose products read them so: in place, no second copy.
  // Matrices that stay mapped keep the row order.
  bool int4_lanes = false;
};

// Whether `bytes` of copies fit a budget with room left: a quarter of the copies or 1 GiB,
// whichever is more, stays free for caches, work buffers and everything else.
bool fits(std::int64_t bytes, std::int64_t budget);

class WeightSet {
 public:
  struct Dense {
    std::int32_t file = -1;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    bool tiled = false;  // see StoredMatrix::tiled
  };

  // Reads the headers of every ".safetensors" file directly inside each folder (in ascending
  // path order, folder after folder; a later name overwrites an earlier one) and opens the
  // container when a path is given.
  explicit WeightSet(const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& container = std::nullopt,
                     const Residency& residency = {});
  ~WeightSet();
  WeightSet(const WeightSet&) = delete;
  WeightSet& operator=(const WeightSet&) = delete;
  WeightSet(WeightSet&&) = delete;
  WeightSet& operator=(WeightSet&&) = delete;

  bool has(const std::string& name) const;
  // Throws std::invalid_argument for a missing tensor, a shape that is not 2-D or does not
  // match the stored bytes, a dtype that is not dense, and a container format without a row
  // decoder.
  StoredMatrix matrix(const std::string& name) const;
  // The whole dense tensor widened to floats, in row order; the container is not consulted.
  std::vector<float> values(const std::string& name) const;
  // The dense tensor's shape, when the dense table holds the name.
  std::optional<std::vector<std::int64_t>> shape(const std::string& name) const;

  // Bytes copied into huge-page memory, dense tensors and container shards alike (0 when
  // everything is mapped), and the seconds their reading took.
  std::int64_t copied_bytes() const { return copied_bytes_; }
  double copy_seconds() const { return copy_seconds_; }
  // Bytes of the copies held in tiles of rows (see Residency::tiled_bf16).
  std::int64_t tiled_bytes() const { return tiled_bytes_; }
  // Bytes of the copies held in lane tiles, codes and scales (see Residency::int4_lanes).
  std::int64_t lane_bytes() const { return lane_bytes_; }

 private:
  StoredMatrix from_container(const quant::TensorEntry& entry) const;
  void copy_into_huge_pages(const std::vector<std::filesystem::path>& paths,
                            const Residency& residency);
  std::vector<std::vector<Dense*>> tiled_matrices();

  std::vector<std::unique_ptr<MappedFile>> files_;
  std::map<std::string, Dense> dense_;
  std::unique_ptr<quant::Container> container_;
  std::int64_t copied_bytes_ = 0;
  double copy_seconds_ = 0;
  std::int64_t tiled_bytes_ = 0;
  std::int64_t lane_bytes_ = 0;
};

// Writes row r of the matrix as `cols` floats (in column order, whatever its layout). Throws
// std::out_of_range name + ": row out of range".
void decode_row(const StoredMatrix& matrix, std::int64_t r, float* out);

}  // namespace vorn::runtime
