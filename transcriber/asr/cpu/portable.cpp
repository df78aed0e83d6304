#include "transcriber/asr/cpu/portable.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "transcriber/asr/cpu/math.hpp"
#include "transcriber/asr/platform/cores.hpp"

namespace vorn::backends::cpu {

int default_threads() {
  return asr::platform::default_threads();
}

PortableAsr::PortableAsr(int threads)
    : crew_(std::make_unique<Crew>(threads > 0 ? threads : default_threads())) {}

PortableAsr::~PortableAsr() {
  crew_.reset();
}

asr::Buffer PortableAsr::alloc(std::int64_t count) {
  if (count < 0) throw std::length_error("asr cpu: a negative buffer size");
  buffers_.emplace_back(static_cast<std::size_t>(count), 0.0f);
  return static_cast<asr::Buffer>(buffers_.size() - 1);
}

void PortableAsr::release(asr::Buffer b) {
  auto& buf = buffers_.at(static_cast<std::size_t>(b));
  std::vector<float>().swap(buf);
}

float* PortableAsr::ptr(View v, std::int64_t extent) {
  auto& buf = buffers_.at(static_cast<std::size_t>(v.buffer));
  const auto size = static_cast<std::int64_t>(buf.size());
  if (v.offset < 0 || v.offset > size || extent < 0 || extent > size - v.offset) {
    throw std::out_of_range("asr cpu: view outside its buffer");
  }
  return buf.data() + v.offset;
}

void PortableAsr::write(View v, const float* src, std::int64_t count) {
  float* dst = ptr(v, count);
  if (count > 0) std::memcpy(dst, src, static_cast<std::size_t>(count) * sizeof(float));
}

void PortableAsr::read(View v, float* dst, std::int64_t count) {
  const float* src = ptr(v, count);
  if (count > 0) std::memcpy(dst, src, static_cast<std::size_t>(count) * sizeof(float));
}

void PortableAsr::copy(View dst, View src, std::int64_t count) {
  float* d = ptr(dst, count);
  const float* s = ptr(src, count);
  if (count > 0) std::memmove(d, s, static_cast<std::size_t>(count) * sizeof(float));
}

void PortableAsr::add_relu(View out, View a, View b, std::int64_t count) {
  float* o = ptr(out, count);
  const float* x = ptr(a, count);
  const float* y = ptr(b, count);
  for (std::int64_t i = 0; i < count; ++i) o[i] = max_num(x[i] + y[i], 0.0f);
}

void PortableAsr::row(View out, Weight w, int index) {
  const Prepared& p = prepared(w);
  if (index < 0 || index >= w.rows) throw std::out_of_range("asr cpu: row outside its weight");
  float* o = ptr(out, w.cols);
  p.tensor->dequantize_row(index, o);
}

Weight PortableAsr::prepare(const asr::Tensor& weight, const asr::Tensor* bias) {
  const Weight w{static_cast<std::int32_t>(prepared_.size()), weight.rows(), weight.cols()};
  Prepared p;
  p.tensor = &weight;
  if (bias) {
    p.bias = bias->values();
    if (static_cast<std::int64_t>(p.bias.size()) != w.rows) {
      throw std::invalid_argument("asr: " + bias->name + " does not match its weight");
    }
  }
  if (weight.dtype == asr::Dtype::F32) {
    p.values = weight.values();
  } else {
    p.scales = weight.scales();
  }
  prepared_.push_back(std::move(p));
  return w;
}

void PortableAsr::split(std::int64_t total, std::int64_t grain,
                        const std::function<void(std::int64_t, std::int64_t)>& body) {
  crew_->split(total, grain, body);
}

void PortableAsr::quantize(const float* src, std::int64_t stride, std::int64_t rows,
                           std::int64_t cols, std::int64_t group, int zero, Quantized& q) {
  const std::int64_t groups = cols / group;
  q.codes.resize(static_cast<std::size_t>(rows * cols));
  q.scales.resize(static_cast<std::size_t>(rows * groups));
  q.sums.resize(static_cast<std::size_t>(rows * groups));
  split(rows, 1, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t i = r0; i < r1; ++i) {
      for (std::int64_t g = 0; g < groups; ++g) {
        const float* x = src + i * stride + g * group;
        float m = 0.0f;
        for (std::int64_t k = 0; k < group; ++k) {
          const float a = std::fabs(x[k]);
          if (a > m) m = a;  // a NaN compares false and is passed over
        }
        const float s = m == 0.0f ? 1.0f : m / 127.0f;
        std::int32_t sum = 0;
        std::int8_t* codes = q.codes.data() + i * cols + g * group;
        for (std::int64_t k = 0; k < group; ++k) {
          const float c = std::nearbyint(x[k] / s);
          const int code = std::isnan(c) ? 0 : static_cast<int>(std::clamp(c, -127.0f, 127.0f));
          codes[k] = static_cast<std::int8_t>(code);
          sum += code;
        }
        q.scales[static_cast<std::size_t>(i * groups + g)] = s;
        q.sums[static_cast<std::size_t>(i * groups + g)] = -(zero * sum);
      }
    }
  });
}

void PortableAsr::check_linear(View out, std::int64_t out_stride, Weight w, View in,
                               std::int64_t in_stride, int rows, int taps, float*& o, float*& x) {
  const std::int64_t n = w.rows, k = taps > 0 ? w.cols / taps : w.cols;
  o = ptr(out, rows > 0 ? (rows - 1) * out_stride + n : 0);
  x = ptr(in, rows > 0 ? (rows - 1) * in_stride + k : 0);
}

void PortableAsr::linear(View out, std::int64_t out_stride, Weight w, View in,
                         std::int64_t in_stride, int rows, Epilogue epilogue, int taps) {
  const Prepared& p = prepared(w);
  float* o = nullptr;
  float* x = nullptr;
  check_linear(out, out_stride, w, in, in_stride, rows, taps, o, x);
  if (p.tensor->dtype == asr::Dtype::F32) {
    linear_f32_portable(o, out_stride, p, x, in_stride, rows, epilogue, taps);
    return;
  }
  if (taps != 1) throw std::invalid_argument("asr: a quantized convolution");
  linear_quantized_portable(o, out_stride, p, x, in_stride, rows, epilogue);
}

void PortableAsr::linear_f32_portable(float* out, std::int64_t out_stride, const Prepared& p,
                                      const float* in, std::int64_t in_stride, int rows,
                                      Epilogue epilogue, int taps) {
  const std::int64_t n = p.tensor->rows();
  const std::int64_t k = p.tensor->cols();
  if (taps < 1) taps = 1;
  const std::int64_t kt = k / taps;
  split(n, 4, [&](std::int64_t a0, std::int64_t a1) {
    for (std::int64_t a = a0; a < a1; ++a) {
      const float* w = p.values.data() + a * k;
      const float bias = p.bias.empty() ? 0.0f : p.bias[static_cast<std::size_t>(a)];
      for (std::int64_t j = 0; j < rows; ++j) {
        float v;
        if (taps == 1) {
          v = bias + dot_f32(w, in + j * in_stride, k);
        } else {
          v = bias;
          for (int i = 0; i < taps; ++i) {
            const std::int64_t r = j + i - taps / 2;
            if (r < 0 || r >= rows) continue;
            v = dot_f32(w + i * kt, in + r * in_stride, kt) + v;
          }
        }
        float& dst = out[j * out_stride + a];
        dst = apply_epilogue(epilogue, v, dst);
      }
    }
  });
}

void PortableAsr::linear_quantized_portable(float* out, std::int64_t out_stride, const Prepared& p,
                                            const float* in, std::int64_t in_stride, int rows,
                                            Epilogue epilogue) {
  const asr::Tensor& t = *p.tensor;
  const std::int64_t n = t.rows();
  const std::int64_t k = t.cols();
  const std::int64_t group = asr::group_length(t.dtype);
  const int zero = asr::zero_code(t.dtype);
  const std::int64_t groups = k / group;
  quantize(in, in_stride, rows, k, group, zero, scratch_);
  const Quantized& q = scratch_;
  const std::int64_t bb = asr::block_bytes(t.dtype);
  // Weight rows are taken eight at a time so that each activation row is read once per
  // eight outputs; every output is still computed on its own, in the stated order.
  constexpr std::int64_t kBlock = 8;
  split(n, 16, [&](std::int64_t a0, std::int64_t a1) {
    std::vector<std::uint8_t> codes(static_cast<std::size_t>(kBlock * k));
    for (std::int64_t ab = a0; ab < a1; ab += kBlock) {
      const std::int64_t count = std::min(kBlock, a1 - ab);
      for (std::int64_t r = 0; r < count; ++r) {
        for (std::int64_t b = 0; b < k / 32; ++b) {
          asr::unpack_block(t.dtype, t.data + ((ab + r) * (k / 32) + b) * bb,
                            codes.data() + r * k + 32 * b);
        }
      }
      for (std::int64_t i = 0; i < rows; ++i) {
        for (std::int64_t r = 0; r < count; ++r) {
          const std::int64_t a = ab + r;
          float u[4] = {0.0f, 0.0f, 0.0f, 0.0f};
          for (std::int64_t g = 0; g < groups; ++g) {
            const std::uint8_t* wc = codes.data() + r * k + g * group;
            const std::int8_t* ac = q.codes.data() + i * k + g * group;
            // Element e feeds lane (e mod 16) / 4; the integer sums are exact, so they are
            // gathered per position mod 16 first (a form the compiler vectorizes).
            std::int32_t part[16] = {};
            for (std::int64_t e = 0; e < group; e += 16) {
              for (int j = 0; j < 16; ++j) part[j] += wc[e + j] * ac[e + j];
            }
            std::int32_t lane[4] = {q.sums[static_cast<std::size_t>(i * groups + g)], 0, 0, 0};
            for (int j = 0; j < 16; ++j) lane[j / 4] += part[j];
            const float c = p.scales[static_cast<std::size_t>(a * groups + g)] *
                            q.scales[static_cast<std::size_t>(i * groups + g)];
            for (int l = 0; l < 4; ++l) u[l] = std::fma(static_cast<float>(lane[l]), c, u[l]);
          }
          const float bias = p.bias.empty() ? 0.0f : p.bias[static_cast<std::size_t>(a)];
          const float v = bias + ((u[0] + u[1]) + (u[2] + u[3]));
          float& dst = out[i * out_stride + a];
          dst = apply_epilogue(epilogue, v, dst);
        }
      }
    }
  });
}

}  // namespace vorn::backends::cpu
