#include "engine/runtime/weight_set.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

#include "engine/quant/bf16_tiles.hpp"
#include "engine/quant/formats.hpp"
#include "engine/quant/int4_lanes.hpp"
#include "engine/quant/row_codec.hpp"
#include "engine/quant/weight_header.hpp"

namespace vorn::runtime {
namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

std::string dtype_message(const std::string& name, const std::string& dtype) {
  return name + ": dtype " + dtype + " is not F32, BF16 or F16";
}

// Widens `count` dense elements that start at `bytes` (no alignment assumed).
void widen(const std::string& dtype, const std::uint8_t* bytes, std::int64_t count, float* out) {
  if (count <= 0) return;
  if (dtype == "F32") {
    std::memcpy(out, bytes, static_cast<std::size_t>(count) * 4);
    return;
  }
  if (dtype == "BF16") {
    std::int64_t i = 0;
#if defined(__AVX2__)
    for (; i + 8 <= count; i += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 2 * i));
      const __m256i w = _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16);
      _mm256_storeu_ps(out + i, _mm256_castsi256_ps(w));
    }
#endif
    for (; i < count; ++i) {
      std::uint16_t half = 0;
      std::memcpy(&half, bytes + 2 * i, 2);
      const std::uint32_t bits = static_cast<std::uint32_t>(half) << 16;
      std::memcpy(out + i, &bits, 4);
    }
    return;
  }
  for (std::int64_t i = 0; i < count; ++i) out[i] = quant::scale_value(bytes + 2 * i, "fp16");
}

std::vector<std::filesystem::path> safetensors_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".safetensors") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace

int dense_width(const std::string& dtype) {
  if (dtype == "F32") return 4;
  if (dtype == "BF16" || dtype == "F16") return 2;
  return 0;
}

bool fits(std::int64_t bytes, std::int64_t budget) {
  constexpr std::int64_t kLeastMargin = std::int64_t{1} << 30;
  const std::int64_t margin = std::max(bytes / 4, kLeastMargin);
  return bytes >= 0 && budget >= 0 && bytes <= budget - margin;
}

WeightSet::WeightSet(const std::vector<std::filesystem::path>& folders,
                     const std::optional<std::filesystem::path>& container,
                     const Residency& residency) {
  std::vector<std::filesystem::path> paths;
  for (const auto& folder : folders) {
    for (const auto& path : safetensors_in(folder)) paths.push_back(path);
  }
  // Every header is read from a plain mapping and the container's manifest is checked before
  // anything is copied, so that a file that is no weight file is refused before gigabytes of
  // it are copied.
  for (const auto& path : paths) {
    auto file = std::make_unique<MappedFile>(path);
    std::uint64_t header_size = 0;
    const nlohmann::json header = weight_header(*file, header_size);
    const auto index = static_cast<std::int32_t>(files_.size());
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      Dense dense;
      dense.file = index;
      dense.dtype = entry.at("dtype").get<std::string>();
      dense.shape = entry.at("shape").get<std::vector<std::int64_t>>();
      const auto& offsets = entry.at("data_offsets");
      const auto begin = offsets.at(0).get<std::uint64_t>();
      const auto end = offsets.at(1).get<std::uint64_t>();
      dense.offset = begin + header_size + 8;
      dense.bytes = end - begin;
      dense_[name] = std::move(dense);
    }
    files_.push_back(std::move(file));
  }
  if (container) container_ = std::make_unique<quant::Container>(*container);
  if (residency.huge_pages) copy_into_huge_pages(paths, residency);
}

// One budget for everything the set would copy: the container's shards and the dense tensors
// that are read (a matrix the container holds is always taken from it, and a name a later file
// overwrote is never read) fit together, or all of them stay mapped. What is not copied stays
// mapped, so a caller that reads it after all still gets the file's bytes.
void WeightSet::copy_into_huge_pages(const std::vector<std::filesystem::path>& paths,
                                     const Residency& residency) {
  std::vector<std::vector<MappedFile::Range>> read(files_.size());
  for (const auto& [name, dense] : dense_) {
    if (container_ && container_->find(name) != nullptr) continue;
    read[static_cast<std::size_t>(dense.file)].push_back({dense.offset, dense.bytes});
  }
  std::uint64_t total = container_ ? container_->shard_bytes() : 0;
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    read[i] = MappedFile::merged(std::move(read[i]), files_[i]->size());
    for (const auto& range : read[i]) total = std::min(total + range.bytes, limit + 1);
  }
  if (total > limit || !fits(static_cast<std::int64_t>(total), residency.budget)) return;
  std::vector<std::vector<Dense*>> tiled(files_.size());
  if (residency.tiled_bf16) tiled = tiled_matrices();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < files_.size(); ++i) {
    if (read[i].empty()) continue;
    MappedFile::Copy copy{residency.readers};
    for (const Dense* d : tiled[i]) {
      copy.tiled_bf16.push_back({d->offset, d->shape[0], d->shape[1]});
    }
    files_[i] = std::make_unique<MappedFile>(paths[i], copy, std::move(read[i]));
    copied_bytes_ += static_cast<std::int64_t>(files_[i]->copied_bytes());
    for (Dense* d : tiled[i]) {
      d->tiled = true;
      tiled_bytes_ += static_cast<std::int64_t>(d->bytes);
    }
  }
  if (container_) {
    copied_bytes_ +=
        static_cast<std::int64_t>(container_->copy_shards(residency.readers, residency.int4_lanes));
    for (const quant::TensorEntry& entry : container_->tensors()) {
      if (!container_->in_lanes(entry.name)) continue;
      for (const auto& [key, section] : entry.sections) {
        lane_bytes_ += static_cast<std::int64_t>(section.bytes);
      }
    }
  }
  copy_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The BF16 matrices that are read and can be held in tiles: whole 2-D tensors whose bytes no
// other tensor that is read shares (tiling one would reorder the other's bytes too).
std::vector<std::vector<WeightSet::Dense*>> WeightSet::tiled_matrices() {
  std::vector<std::vector<Dense*>> read(files_.size()), tiled(files_.size());
  for (auto& [name, dense] : dense_) {
    if (container_ && container_->find(name) != nullptr) continue;
    if (dense.bytes > 0) read[static_cast<std::size_t>(dense.file)].push_back(&dense);
  }
  for (std::size_t i = 0; i < read.size(); ++i) {
    std::vector<Dense*>& all = read[i];
    std::sort(all.begin(), all.end(), [](const Dense* a, const Dense* b) {
      return a->offset != b->offset ? a->offset < b->offset : a->bytes < b->bytes;
    });
    std::uint64_t end_before = 0;  // the furthest end of the tensors before this one
    for (std::size_t k = 0; k < all.size(); ++k) {
      Dense& d = *all[k];
      const bool apart = d.offset >= end_before &&
                         (k + 1 == all.size() || all[k + 1]->offset >= d.offset + d.bytes);
      end_before = std::max(end_before, d.offset + d.bytes);
      if (!apart || d.dtype != "BF16" || d.shape.size() != 2) continue;
      const std::int64_t rows = d.shape[0], cols = d.shape[1];
      if (rows <= 0 || cols <= 0 ||
          static_cast<std::uint64_t>(rows) > d.bytes / 2 / static_cast<std::uint64_t>(cols) ||
          static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * 2 != d.bytes) {
        continue;
      }
      tiled[i].push_back(&d);
    }
  }
  return tiled;
}

WeightSet::~WeightSet() {
  container_.reset();
  dense_.clear();
  while (!files_.empty()) files_.pop_back();
}

bool WeightSet::has(const std::string& name) const {
  if (container_ && container_->find(name) != nullptr) return true;
  return dense_.count(name) != 0;
}

std::optional<std::vector<std::int64_t>> WeightSet::shape(const std::string& name) const {
  const auto found = dense_.find(name);
  if (found == dense_.end()) return std::nullopt;
  return found->second.shape;
}

StoredMatrix WeightSet::matrix(const std::string& name) const {
  if (container_) {
    if (const auto* entry = container_->find(name)) return from_container(*entry);
  }
  const auto found = dense_.find(name);
  if (found == dense_.end()) refuse("weights: no tensor " + name);
  const Dense& dense = found->second;
  if (dense.shape.size() != 2) refuse(name + ": not a matrix");
  const int width = dense_width(dense.dtype);
  if (width == 0) refuse(dtype_message(name, dense.dtype));
  // Rows are decoded from the shape alone, so a header whose shape claims more elements than
  // its byte range holds would send every reader past the tensor.
  const std::int64_t rows = dense.shape[0];
  const std::int64_t cols = dense.shape[1];
  const auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (rows < 0 || cols < 0 ||
      (cols != 0 &&
       static_cast<std::uint64_t>(rows) > limit / width / static_cast<std::uint64_t>(cols)) ||
      static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols) * width != dense.bytes) {
    refuse(name + ": shape does not match its " + std::to_string(dense.bytes) + " bytes");
  }
  StoredMatrix m;
  m.name = name;
  m.format = dense.dtype;
  m.rows = rows;
  m.cols = cols;
  m.codes = files_[dense.file]->data(dense.offset, dense.bytes);
  m.code_bytes = static_cast<std::int64_t>(dense.bytes);
  m.tiled = dense.tiled;
  return m;
}

StoredMatrix WeightSet::from_container(const quant::TensorEntry& entry) const {
  const std::string& name = entry.name;
  if (!entry.canonical) refuse(name + ": the container holds no canonical bytes");
  if (!entry.transform.empty()) {
    refuse(name + ": rotated matrices are not supported by the portable executor");
  }
  const quant::Format& format = quant::format(entry.format);
  if (format.canonical != "row-lsb") {
    refuse(name + ": format " + format.name + " is not row-lsb");
  }
  if (entry.shape.size() != 2) refuse(name + ": not a matrix");
  // Only the integer and codebook families have a row decoder; refusing the others here keeps
  // a model from starting and then failing in its first pass.
  if (format.family != "integer" && format.family != "codebook") {
    refuse(name + ": format " + format.name + " cannot be decoded by row");
  }
  StoredMatrix m;
  m.name = name;
  m.format = entry.format;
  m.scale_dtype = entry.scale_dtype;
  m.rows = entry.shape[0];
  m.cols = entry.shape[1];
  const auto codes = container_->bytes(entry.sections.at("codes"));
  const auto scales = container_->bytes(entry.sections.at("scales"));
  m.codes = codes.data();
  m.code_bytes = static_cast<std::int64_t>(codes.size());
  m.scales = scales.data();
  m.scale_bytes = static_cast<std::int64_t>(scales.size());
  m.lanes = container_->in_lanes(name);
  const auto table = entry.sections.find("table");
  if (table != entry.sections.end()) {
    const auto bytes = container_->bytes(table->second);
    m.table.resize(bytes.size() / 4);
    for (std::size_t i = 0; i < m.table.size(); ++i) {
      std::uint32_t bits = 0;
      for (int b = 3; b >= 0; --b) bits = (bits << 8) | bytes[4 * i + b];
      std::memcpy(&m.table[i], &bits, 4);
    }
  }
  // The decoder reads whole rows from the section sizes; the container already checked them
  // against the shape, but a matrix without rows has nothing to divide by.
  if (m.rows < 0 || m.cols < 0) refuse(name + ": not a matrix");
  return m;
}

std::vector<float> WeightSet::values(const std::string& name) const {
  const auto found = dense_.find(name);
  if (found == dense_.end()) refuse("weights: no dense tensor " + name);
  const Dense& dense = found->second;
  const int width = dense_width(dense.dtype);
  if (width == 0) refuse(dtype_message(name, dense.dtype));
  const auto count = static_cast<std::int64_t>(dense.bytes / static_cast<std::uint64_t>(width));
  const std::uint8_t* bytes = files_[dense.file]->data(dense.offset, dense.bytes);
  std::vector<float> out(static_cast<std::size_t>(count));
  if (dense.tiled) {
    const std::int64_t rows = dense.shape[0], cols = dense.shape[1];
    std::vector<std::uint8_t> row(static_cast<std::size_t>(2 * cols));
    for (std::int64_t r = 0; r < rows; ++r) {
      quant::unpack_bf16_row(bytes, rows, cols, r, row.data());
      widen(dense.dtype, row.data(), cols, out.data() + r * cols);
    }
    return out;
  }
  widen(dense.dtype, bytes, count, out.data());
  return out;
}

void decode_row(const StoredMatrix& matrix, std::int64_t r, float* out) {
  if (r < 0 || r >= matrix.rows) throw std::out_of_range(matrix.name + ": row out of range");
  const int width = dense_width(matrix.format);
  if (matrix.tiled) {
    if (matrix.format != "BF16") throw std::invalid_argument(matrix.name + ": tiled but not BF16");
    thread_local std::vector<std::uint8_t> row;
    row.resize(static_cast<std::size_t>(2 * matrix.cols));
    quant::unpack_bf16_row(matrix.codes, matrix.rows, matrix.cols, r, row.data());
    widen(matrix.format, row.data(), matrix.cols, out);
    return;
  }
  if (width != 0) {
    widen(matrix.format, matrix.codes + r * width * matrix.cols, matrix.cols, out);
    return;
  }
  const quant::Format& format = quant::format(matrix.format);
  if (matrix.lanes) {
    if (format.family != "integer" || format.bits != 4 || matrix.scale_dtype != "bf16" ||
        matrix.cols % quant::kInt4LaneBlock != 0) {
      throw std::invalid_argument(matrix.name + ": in lanes but not 4-bit with bf16 scales");
    }
    thread_local std::vector<std::uint8_t> row, scales;
    row.resize(static_cast<std::size_t>(matrix.cols / 2));
    scales.resize(static_cast<std::size_t>(matrix.cols / quant::kInt4LaneBlock * 2));
    quant::unpack_int4_lanes_row(matrix.codes, matrix.scales, matrix.rows, matrix.cols, r,
                                 row.data(), scales.data());
    quant::dequant_row(format, row.data(), scales.data(), matrix.scale_dtype, nullptr, matrix.cols,
                       out);
    return;
  }
  quant::dequant_row(format, matrix.codes + r * (matrix.code_bytes / matrix.rows),
                     matrix.scales + r * (matrix.scale_bytes / matrix.rows), matrix.scale_dtype,
                     matrix.table.empty() ? nullptr : matrix.table.data(), matrix.cols, out);
}

}  // namespace vorn::runtime
