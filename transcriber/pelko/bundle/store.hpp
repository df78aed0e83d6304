#pragma once
// The tensors of one speech bundle, filled from the part files as they stream in: every
// part is hashed while its bytes are copied into the tensor buffers, checked against the
// manifest's length and BLAKE3 digest, and then its tensors are handed out once each.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/blake3/blake3.hpp"
#include "transcriber/pelko/bundle/manifest.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::bundle::store {

struct Slot {
  std::optional<std::string> tensor;  // none for a blob
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

class Store {
 public:
  static Result<Store> make(manifest::Manifest m);

  Status write(std::uint64_t part, std::span<const std::uint8_t> bytes);
  Status end_part(std::uint64_t part);
  // For parts whose bytes the caller has already checked against this manifest's digests:
  // from now on writes copy without hashing and end_part checks only the lengths.
  void skip_digests() { hashing_ = false; }
  Result<std::vector<std::uint8_t>> take_blob(const std::string& file);

  // Removes the tensor from the store; "missing tensor {}" when absent or taken.
  Result<kernels::tensor::Tensor> take(const std::string& name);
  // Removes the tensor when present; none when absent.
  std::optional<kernels::tensor::Tensor> take_if_present(const std::string& name);

  bool ended(std::uint64_t part) const { return parts_.at(part).ended; }
  bool all_ended() const;
  std::uint64_t received(std::uint64_t part) const { return parts_.at(part).received; }
  const manifest::Manifest& manifest() const { return manifest_; }

 private:
  struct PartState {
    std::vector<Slot> slots;  // sorted by offset
    blake3::Hasher hasher;
    std::uint64_t received = 0;
    bool ended = false;
  };

  Status check_index(std::uint64_t part) const;

  manifest::Manifest manifest_;
  std::vector<PartState> parts_;
  std::map<std::string, kernels::tensor::Tensor> tensors_;
  std::map<std::uint64_t, std::vector<std::uint8_t>> blobs_;
  // Set by the first take: from then on a write could land in memory already handed out.
  bool loading_ = false;
  bool hashing_ = true;
};

}  // namespace vorn::bundle::store
