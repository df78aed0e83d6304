// The portable layer norm, subsampling convolution, GLU with depthwise convolution and LSTM
// cell. Every step is one rounded float operation in the order written; products are
// rounded before they are added.

#include <algorithm>
#include <cmath>
#include <vector>

#include "transcriber/asr/cpu/math.hpp"
#include "transcriber/asr/cpu/portable.hpp"

namespace vorn::backends::cpu {

void PortableAsr::layer_norm(View out, View in, View gamma, View beta, int rows, int cols,
                             float eps) {
  const std::int64_t total = std::int64_t{std::max(rows, 0)} * std::max(cols, 0);
  float* o = ptr(out, total);
  const float* x = ptr(in, total);
  const float* g = ptr(gamma, std::max(cols, 0));
  const float* b = ptr(beta, std::max(cols, 0));
  split(rows, 4, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* xr = x + r * cols;
      float* orow = o + r * cols;
      float sum = 0.0f;
      for (int c = 0; c < cols; ++c) sum = sum + xr[c];
      const float mean = sum / static_cast<float>(cols);
      float var = 0.0f;
      for (int c = 0; c < cols; ++c) {
        const float d = xr[c] - mean;
        var = var + d * d;
      }
      var = var / static_cast<float>(cols);
      const float rstd = 1.0f / std::sqrt(var + eps);
      for (int c = 0; c < cols; ++c) orow[c] = b[c] + g[c] * ((xr[c] - mean) * rstd);
    }
  });
}

void PortableAsr::conv2d(View out, View in, int height, int width, int in_channels, View weight,
                         View bias, int out_channels, int out_rows, int valid_rows, bool relu) {
  const int out_width = (width - 1) / 2 + 1;
  const std::int64_t oc = out_channels;
  float* o = ptr(out, std::int64_t{out_rows} * out_width * oc);
  const float* x = ptr(in, std::int64_t{height} * width * in_channels);
  const float* w = ptr(weight, 9 * oc);
  const float* b = ptr(bias, oc);
  if (in_channels != 1 && in_channels != out_channels) {
    throw std::invalid_argument("asr cpu: conv2d takes one input channel or depthwise channels");
  }
  split(out_rows, 1, [&](std::int64_t a0, std::int64_t a1) {
    for (std::int64_t a = a0; a < a1; ++a) {
      float* orow = o + a * out_width * oc;
      if (a >= valid_rows) {
        std::fill(orow, orow + out_width * oc, 0.0f);
        continue;
      }
      for (int j = 0; j < out_width; ++j) {
        float* px = orow + j * oc;
        std::copy(b, b + oc, px);
        for (int t = 0; t < 9; ++t) {
          const std::int64_t r = 2 * a + t / 3 - 1;
          const std::int64_t s = 2 * j + t % 3 - 1;
          if (r < 0 || r >= height || s < 0 || s >= width) continue;
          const float* ip = x + (r * width + s) * in_channels;
          const float* wt = w + t * oc;
          if (in_channels == 1) {
            for (std::int64_t k = 0; k < oc; ++k) px[k] = px[k] + wt[k] * ip[0];
          } else {
            for (std::int64_t k = 0; k < oc; ++k) px[k] = px[k] + wt[k] * ip[k];
          }
        }
        if (relu) {
          for (std::int64_t k = 0; k < oc; ++k) px[k] = max_num(px[k], 0.0f);
        }
      }
    }
  });
}

void PortableAsr::glu_depthwise(View out, View in, View weight, View bias, int frames, int channels,
                                int kernel) {
  const std::int64_t ch = channels;
  float* o = ptr(out, std::int64_t{frames} * ch);
  const float* x = ptr(in, std::int64_t{frames} * 2 * ch);
  const float* w = ptr(weight, std::int64_t{kernel} * ch);
  const float* b = ptr(bias, ch);
  const int pad = kernel / 2;
  if (kernel % 2 == 0) throw std::invalid_argument("asr cpu: an even depthwise kernel");
  split(channels, 16, [&](std::int64_t c0, std::int64_t c1) {
    const std::int64_t width = c1 - c0;
    std::vector<float> glu(static_cast<std::size_t>(frames * width));
    for (int t = 0; t < frames; ++t) {
      for (std::int64_t c = c0; c < c1; ++c) {
        const float a = x[t * 2 * ch + c];
        const float g = x[t * 2 * ch + ch + c];
        glu[static_cast<std::size_t>(t * width + (c - c0))] =
            a / (backend_exp(neg_clamped(g)) + 1.0f);
      }
    }
    for (int t = 0; t < frames; ++t) {
      const int lo = std::max(0, t - pad), hi = std::min(frames - 1, t + pad);
      for (std::int64_t c = c0; c < c1; ++c) {
        float u = b[c];
        for (int l = lo; l <= hi; ++l) {
          u = u + w[(l - t + pad) * ch + c] * glu[static_cast<std::size_t>(l * width + (c - c0))];
        }
        o[t * ch + c] = u / (backend_exp(neg_clamped(u)) + 1.0f);
      }
    }
  });
}

void PortableAsr::lstm(View h, View c, View gates, int hidden) {
  const std::int64_t n = std::max(hidden, 0);
  float* hp = ptr(h, n);
  float* cp = ptr(c, n);
  const float* g = ptr(gates, 4 * n);
  auto sig = [](float v) { return 1.0f / (backend_exp(neg_clamped(v)) + 1.0f); };
  for (std::int64_t u = 0; u < n; ++u) {
    const float next = sig(g[4 * u]) * tanhf(g[4 * u + 2]) + cp[u] * sig(g[4 * u + 1]);
    cp[u] = next;
    hp[u] = sig(g[4 * u + 3]) * tanhf(next);
  }
}

}  // namespace vorn::backends::cpu
