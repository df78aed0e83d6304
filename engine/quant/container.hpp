#pragma once
// A weight container: a folder with "manifest.json" (schema "vorn.weights") and shard files
// holding pre-quantized tensors in the registry's formats. The whole manifest is validated
// when the container is opened; shards are mapped lazily, the first time one of their
// sections is read, and served in place, unless the owner has them copied into huge pages
// first (`copy_shards`).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/quant/mapped_file.hpp"

namespace vorn::quant {

// A byte range of one shard.
struct Section {
  std::int32_t shard = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
};

using SectionMap = std::map<std::string, Section, std::less<>>;

// One tensor of the manifest.
struct TensorEntry {
  std::string name;
  std::string format;
  std::string scale_dtype;
  std::string layout;
  std::string role;
  std::string prepared;
  std::string rows;
  std::int32_t layer = -1;
  std::int32_t expert = -1;
  bool canonical = true;
  std::vector<std::int64_t> shape;
  SectionMap sections;    // empty for a non-canonical tensor
  std::string transform;  // kind; empty when none
  std::string signs;      // aux section holding the transform's sign bits
  std::string exec;       // from "hint"
  std::string tier;       // from "hint"
  nlohmann::json source;  // the "source" view object; null when absent
};

class Container {
 public:
  // Opens and validates `directory`. Every refusal is std::invalid_argument; the container's
  // own messages begin with the folder's path and ": ", those of the format registry and
  // the JSON reader carry no prefix. Nothing is mapped here: only shard sizes are checked.
  explicit Container(const std::filesystem::path& directory);
  ~Container();

  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;
  Container(Container&&) = delete;
  Container& operator=(Container&&) = delete;

  // The entry of exactly that name, or null.
  const TensorEntry* find(std::string_view name) const;

  // The section's bytes, straight from the shard's mapping (mapped on first use). A section
  // of 0 bytes gives an empty span without touching the shard. Thread-safe; the span lives
  // as long as the container. Throws std::out_of_range for a shard index outside the
  // container and the mapping errors of MappedFile.
  std::span<const std::uint8_t> bytes(const Section& section) const;

  // Bytes of the shards that hold any section, each file counted once however many shard
  // entries name it: what `copy_shards` would copy.
  std::uint64_t shard_bytes() const;
  // Copies every shard that holds a section and is not mapped yet into anonymous memory with
  // huge pages (MappedFile's copy, `readers` threads), so that later reads are served from the
  // copy; shard entries naming the same file share one copy. Call it before any section is
  // read. Returns the bytes copied. Throws the errors of MappedFile's copy and, like the first
  // read of a mapped shard, "Cannot open " + path when the shard is gone or became a link.
  // With `int4_lanes`, the copies hold the 4-bit matrices with bf16 scales (of 16 rows or more,
  // whose sections share no byte with any other) in lane tiles (int4_lanes.hpp), in place of
  // their row order; `in_lanes` names them.
  std::uint64_t copy_shards(std::int32_t readers, bool int4_lanes = false);
  // Whether the matrix's codes and scales are held in lane tiles (see copy_shards).
  bool in_lanes(std::string_view name) const;

  const std::filesystem::path& directory() const { return directory_; }
  const nlohmann::json& manifest() const { return manifest_; }
  const std::vector<TensorEntry>& tensors() const { return tensors_; }
  const SectionMap& aux() const { return aux_; }
  const std::vector<std::string>& passthrough() const { return passthrough_; }
  const std::vector<std::string>& shards() const { return shards_; }

 private:
  std::filesystem::path directory_;
  nlohmann::json manifest_;
  std::vector<TensorEntry> tensors_;
  std::map<std::string, size_t, std::less<>> index_;
  SectionMap aux_;
  std::vector<std::string> passthrough_;
  std::vector<std::string> shards_;
  // Each shard's path below the resolved folder, or (for a calibrated container) below the
  // "sources" folder beside it.
  std::vector<std::pair<bool, std::string>> resolved_;
  files::Fd folder_;   // the folder as opened, for mapping shards below it
  files::Fd sources_;  // the "sources" folder beside it, opened when a shard lies there
  std::vector<std::uint64_t> sizes_;  // each shard's size as checked at open
  mutable std::mutex lock_;
  mutable std::vector<std::shared_ptr<MappedFile>> mapped_;

  std::set<std::string, std::less<>> lanes_;  // see in_lanes
  // The 4-bit matrices copy_shards may lay out in lanes when it copies `files`.
  std::vector<const TensorEntry*> lane_candidates(
      const std::set<std::pair<bool, std::string>>& files) const;

  // The shard's file, opened below its folder without following links.
  files::Fd open_shard(std::size_t index) const;
};

}  // namespace vorn::quant
