#pragma once
// Buffers that all members of a team write at disjoint elements between barriers, and
// records that belong to one member each.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::team {

class SharedBuf {
 public:
  explicit SharedBuf(std::uint64_t n) : data_(n, 0.0f) {}

  std::uint64_t size() const { return data_.size(); }
  float get(std::uint64_t i) const {
    check(i);
    return data_[i];
  }
  void set(std::uint64_t i, float v) const {
    check(i);
    data_[i] = v;
  }
  // The element becomes v + element.
  void add(std::uint64_t i, float v) const {
    check(i);
    data_[i] = v + data_[i];
  }
  float* data() const { return data_.data(); }
  // Elements at..at+n-1 as one run; the run must lie inside the buffer.
  float* run(std::uint64_t at, std::uint64_t n) const {
    if (at > data_.size() || n > data_.size() - at) {
      kernels::index_error("a shared buffer's run", at + n, data_.size());
    }
    return data_.data() + at;
  }
  void write(std::uint64_t at, std::span<const float> v) const {
    std::copy(v.begin(), v.end(), run(at, v.size()));
  }

 private:
  void check(std::uint64_t i) const {
    if (i >= data_.size()) kernels::index_error("a shared buffer", i, data_.size());
  }
  // Members write through a shared reference, each at its own elements.
  mutable std::vector<float> data_;
};

template <class T>
class PerMember {
 public:
  explicit PerMember(std::uint64_t members) : records_(members) {}
  T& get(std::uint64_t rank) {
    if (rank >= records_.size()) kernels::index_error("the member records", rank, records_.size());
    return records_[rank];
  }
  std::uint64_t size() const { return records_.size(); }

 private:
  std::vector<T> records_;
};

}  // namespace vorn::team
