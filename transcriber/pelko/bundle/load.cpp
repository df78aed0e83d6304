#include "transcriber/pelko/bundle/load.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "transcriber/pelko/bundle/folder.hpp"

namespace vorn::bundle::load {

using kernels::linear::Linear;
using kernels::tensor::Dtype;
using kernels::tensor::Table;
using kernels::tensor::Tensor;
using kernels::tensor::Vector;

namespace {

std::string pair_text(std::uint64_t a, std::uint64_t b) {
  return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
}

Result<Vector> f32_vector(Tensor t) {
  if (t.dtype != Dtype::F32 || t.shape.size() != 1) {
    return Error::format(std::string("a ") + kernels::tensor::dtype_name(t.dtype) +
                         " tensor of shape " + kernels::tensor::shape_text(t.shape) +
                         ": an f32 vector expected");
  }
  Vector v;
  v.values.resize(t.bytes / 4);
  std::memcpy(v.values.data(), t.data.data(), v.values.size() * 4);
  return v;
}

}  // namespace

Result<Table> Load<Table>::load(store::Store& s, const std::string& name,
                                std::array<std::uint64_t, 2> shape) {
  auto t = s.take(name);
  if (!t) return t.error();
  auto made = Table::make(std::move(*t));
  if (auto* refusal = std::get_if<std::string>(&made)) return Error::format(*refusal);
  Table table = std::move(std::get<Table>(made));
  const auto m = table.matrix();
  // The product reads Q7b32 codes as signed bytes and the decoding as unsigned ones; a byte
  // above 127 would give two different weights.
  if (table.dtype() == Dtype::Q7b32 &&
      std::any_of(m.codes.begin(), m.codes.end(), [](std::uint8_t c) { return c > 127; })) {
    return Error::format(name + ": a Q7b32 code above 127");
  }
  if (m.rows != shape[0] || m.cols != shape[1]) {
    return Error::format(name + ": " + pair_text(m.rows, m.cols) + ", not " +
                         pair_text(shape[0], shape[1]));
  }
  return table;
}

Result<Linear> Load<Linear>::load(store::Store& s, const std::string& name,
                                  std::array<std::uint64_t, 2> shape) {
  auto weight = Load<Table>::load(s, name + ".weight", shape);
  if (!weight) return weight.error();
  std::optional<Vector> bias;
  if (auto b = s.take_if_present(name + ".bias")) {
    auto v = f32_vector(std::move(*b));
    if (!v) return v.error();
    bias = std::move(*v);
  }
  auto made = Linear::make(std::move(*weight), std::move(bias));
  if (auto* refusal = std::get_if<std::string>(&made)) return Error::format(*refusal);
  return std::move(std::get<Linear>(made));
}

Result<Vector> Load<Vector>::load(store::Store& s, const std::string& name, std::uint64_t n) {
  auto t = s.take(name);
  if (!t) return t.error();
  auto v = f32_vector(std::move(*t));
  if (!v) return v.error();
  if (v->values.size() != n) {
    return Error::format(name + ": " + std::to_string(v->values.size()) + " values, not " +
                         std::to_string(n));
  }
  return v;
}

Result<store::Store> read_folder(const std::filesystem::path& path) {
  // A manifest can declare any size; the files on disk are the bound on what is allocated.
  auto opened = folder::open(path);
  if (!opened) return opened.error();
  auto st = store::Store::make(std::move(opened->manifest));
  if (!st) return st.error();
  const auto parts = st->manifest().parts;
  for (std::uint64_t p = 0; p < parts.size(); ++p) {
    auto streamed = folder::stream(opened->parts[p], parts[p],
                                   [&](std::span<const std::uint8_t> chunk) { return st->write(p, chunk); });
    if (!streamed) return streamed.error();
    if (auto e = st->end_part(p); !e) return e.error();
  }
  return st;
}

}  // namespace vorn::bundle::load
