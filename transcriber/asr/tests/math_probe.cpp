// Runs one of the backends' computations over inputs read from a file and writes the
// raw float results, for the NumPy oracle (math_oracle_test.py):
//   math_probe exp IN OUT       IN: f32 arguments; OUT: backend_exp of each
//   math_probe qlinear IN OUT   IN: i32 dtype (0 q7b32, 1 t2b128), n, k, rows, the weight
//                               bytes, rows × k f32 inputs; OUT: the portable outputs, then
//                               the NEON outputs (rows × n f32 each)

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "transcriber/asr/cpu/arch/neon/neon_asr.hpp"
#include "transcriber/asr/cpu/math.hpp"
#include "transcriber/asr/cpu/portable.hpp"

namespace {

using namespace vorn::asr;

std::vector<std::uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::vector<float>& v) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(v.data()),
            static_cast<std::streamsize>(v.size() * sizeof(float)));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<float> floats(const std::uint8_t* p, std::size_t count) {
  std::vector<float> v(count);
  std::memcpy(v.data(), p, count * sizeof(float));
  return v;
}

std::vector<float> run_exp(const std::vector<std::uint8_t>& in) {
  auto v = floats(in.data(), in.size() / sizeof(float));
  for (auto& x : v) x = vorn::backends::cpu::backend_exp(x);
  return v;
}

std::vector<float> run_qlinear(const std::vector<std::uint8_t>& in) {
  if (in.size() < 16) throw std::runtime_error("qlinear: short input");
  std::int32_t head[4];
  std::memcpy(head, in.data(), sizeof head);
  const Dtype d = head[0] == 0 ? Dtype::Q7b32 : Dtype::T2b128;
  const std::int64_t n = head[1], k = head[2], rows = head[3];
  const std::int64_t codes = d == Dtype::Q7b32 ? n * k : n * k / 4;
  const std::int64_t weight_bytes = codes + n * k / group_length(d) * 4;
  const auto expected = static_cast<std::size_t>(16 + weight_bytes + rows * k * 4);
  if (in.size() != expected) throw std::runtime_error("qlinear: input size");
  const Tensor w{"w", d, {n, k}, in.data() + 16};
  const auto x = floats(in.data() + 16 + weight_bytes, static_cast<std::size_t>(rows * k));
  vorn::backends::cpu::PortableAsr portable(2);
  vorn::backends::cpu::NeonAsr neon(2);
  std::vector<float> result;
  for (Backend* be : {static_cast<Backend*>(&portable), static_cast<Backend*>(&neon)}) {
    const Weight pw = be->prepare(w, nullptr);
    const Buffer bx = be->alloc(rows * k), bo = be->alloc(rows * n);
    be->write(vorn::runtime::at(bx), x.data(), rows * k);
    be->linear(vorn::runtime::at(bo), n, pw, vorn::runtime::at(bx), k, static_cast<int>(rows),
               Epilogue::none, 1);
    std::vector<float> o(static_cast<std::size_t>(rows * n));
    be->read(vorn::runtime::at(bo), o.data(), rows * n);
    result.insert(result.end(), o.begin(), o.end());
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc != 4) {
    std::cerr << "usage: math_probe exp|qlinear IN OUT\n";
    return 2;
  }
  const std::string mode = argv[1];
  const auto in = slurp(argv[2]);
  if (mode == "exp") {
    spit(argv[3], run_exp(in));
  } else if (mode == "qlinear") {
    spit(argv[3], run_qlinear(in));
  } else {
    std::cerr << "math_probe: unknown mode " << mode << "\n";
    return 2;
  }
  return 0;
} catch (const std::exception& e) {
  std::cerr << "math_probe: " << e.what() << "\n";
  return 1;
}
