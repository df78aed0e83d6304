#pragma once
// Building values from named tensors of a store, and reading a whole bundle folder.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "transcriber/pelko/bundle/store.hpp"
#include "transcriber/pelko/kernels/linear.hpp"
#include "transcriber/pelko/kernels/tensor.hpp"

namespace vorn::bundle::load {

// Load<T>::load(store, name, argument) takes the tensors it uses out of the store.
template <class T>
struct Load;

template <>
struct Load<kernels::tensor::Table> {
  // argument: [rows, columns]
  static Result<kernels::tensor::Table> load(store::Store& s, const std::string& name,
                                             std::array<std::uint64_t, 2> shape);
};

template <>
struct Load<kernels::linear::Linear> {
  // argument: [outputs, inputs]; the bias is name + ".bias" when present.
  static Result<kernels::linear::Linear> load(store::Store& s, const std::string& name,
                                              std::array<std::uint64_t, 2> shape);
};

template <>
struct Load<kernels::tensor::Vector> {
  static Result<kernels::tensor::Vector> load(store::Store& s, const std::string& name,
                                              std::uint64_t n);
};

// Reads `manifest.json` and every part of a bundle folder into a store whose parts have
// all ended. Each part's size on disk is compared with the manifest before anything is
// allocated for it.
Result<store::Store> read_folder(const std::filesystem::path& folder);

}  // namespace vorn::bundle::load
