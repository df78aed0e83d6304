#include "transcriber/pelko/blocks/subsampling.hpp"

#include <algorithm>
#include <optional>

#include "transcriber/pelko/kernels/fatal.hpp"

namespace vorn::blocks::conformer::subsampling {

using kernels::fatal;

std::uint64_t out_length(const Config& c, std::uint64_t n) {
  if (c.stride == 0) fatal("attempt to divide by zero: a stride of 0");
  const std::uint64_t odd = c.kernel % 2;
  if (n < odd) return 0;
  return (n - odd) / c.stride + 1;
}

namespace {

struct Chains {
  std::vector<std::uint64_t> total;
  std::vector<std::uint64_t> valid;
};

Chains chains(const Config& c, std::uint64_t n) {
  if (c.stages == 0) fatal("a subsampler has stages");
  Chains ch;
  std::uint64_t a = n + 1;
  std::uint64_t b = n;
  for (std::uint64_t j = 0; j < c.stages; ++j) {
    a = out_length(c, a);
    b = out_length(c, b);
    ch.total.push_back(a);
    ch.valid.push_back(b);
  }
  return ch;
}

// A stage's input: the frames [r0, r0 + held) of fin frequencies by cin channels.
struct View {
  std::span<const float> data;
  std::uint64_t r0;
  std::uint64_t fin;
  std::uint64_t cin;
};

// The strided convolution of frames [q0, q1) (those from v on stay zero) into out, laid out
// ((t - q0) * Fout + d) * C + c. Products are rounded, then added.
void convolve(const Kernel& kern, const Config& cfg, const View& in, std::uint64_t q0,
              std::uint64_t q1, std::uint64_t v, std::vector<float>& out) {
  const std::uint64_t k = cfg.kernel;
  const std::uint64_t s = cfg.stride;
  const std::uint64_t channels = cfg.channels;
  const std::int64_t p = static_cast<std::int64_t>(k / 2);
  const std::uint64_t fout = out_length(cfg, in.fin);
  const std::uint64_t per_frame = in.fin * in.cin;
  const std::uint64_t held = per_frame == 0 ? 0 : in.data.size() / per_frame;
  const std::uint64_t cn = std::min(in.cin, channels);
  const float* w = kern.weight.values.data();
  const float* bias = kern.bias.values.data();
  if (kern.weight.values.size() < k * k * channels || kern.bias.values.size() < channels) {
    fatal("a convolution kernel of the configured size");
  }
  out.assign((q1 - q0) * fout * channels, 0.0f);
  for (std::uint64_t t = q0; t < q1 && t < v; ++t) {
    for (std::uint64_t d = 0; d < fout; ++d) {
      float* o = out.data() + ((t - q0) * fout + d) * channels;
      std::copy(bias, bias + channels, o);
      for (std::uint64_t dt = 0; dt < k; ++dt) {
        const std::int64_t ti = static_cast<std::int64_t>(t * s + dt) - p;
        if (ti < 0) continue;
        const auto tu = static_cast<std::uint64_t>(ti);
        if (tu < in.r0 || tu >= in.r0 + held) continue;
        for (std::uint64_t df = 0; df < k; ++df) {
          const std::int64_t fi = static_cast<std::int64_t>(d * s + df) - p;
          if (fi < 0 || static_cast<std::uint64_t>(fi) >= in.fin) continue;
          const float* tap = w + (dt * k + df) * channels;
          const float* x = in.data.data() + ((tu - in.r0) * in.fin + static_cast<std::uint64_t>(fi)) * in.cin;
          if (in.cin == 1) {
            const float xv = x[0];
            for (std::uint64_t c = 0; c < channels; ++c) {
              const float prod = tap[c] * xv;
              o[c] = o[c] + prod;
            }
          } else {
            for (std::uint64_t c = 0; c < cn; ++c) {
              const float prod = tap[c] * x[c];
              o[c] = o[c] + prod;
            }
          }
        }
      }
    }
  }
}

void relu(std::vector<float>& v) {
  for (float& x : v) x = x > 0.0f ? x : 0.0f;  // NaN gives 0
}

}  // namespace

Frames Frames::of(const Config& c, std::uint64_t n) {
  const Chains ch = chains(c, n);
  return {ch.total.back(), ch.valid.back()};
}

Buffers::Buffers(const Config& c, std::uint64_t capacity, std::uint64_t chunk_frames,
                 std::uint64_t members)
    : scratch(members),
      features([&] {
        std::uint64_t f = c.mel_bins;
        for (std::uint64_t j = 0; j < c.stages; ++j) f = out_length(c, f);
        return Frames::of(c, capacity).total * c.channels * f;
      }()),
      output(Frames::of(c, capacity).total * c.width),
      frames(capacity),
      chunk(chunk_frames) {}

Frames Subsampling::forward(const team::Ctx& ctx, Buffers& buffers,
                            std::span<const float> features) const {
  const Config& cfg = config;
  if (cfg.mel_bins == 0) fatal("attempt to divide by zero: no mel bins");
  const std::uint64_t frames_in = features.size() / cfg.mel_bins;
  if (frames_in == 0 || frames_in > buffers.frames) fatal("the buffers hold the features");
  const Chains ch = chains(cfg, frames_in);
  const std::uint64_t stage_count = cfg.stages;
  const std::uint64_t total = ch.total.back();
  const std::uint64_t valid = ch.valid.back();
  const std::uint64_t chunk = buffers.chunk;
  if (chunk == 0) fatal("attempt to divide by zero: chunks of no frames");
  const std::uint64_t chunks = (total + chunk - 1) / chunk;
  const team::Ctx::Range mine = ctx.split(chunks);
  const std::uint64_t channels = cfg.channels;
  const std::uint64_t k = cfg.kernel;
  const std::uint64_t s = cfg.stride;
  const std::uint64_t p = k / 2;
  const std::uint64_t row = channels * freq.back();
  Scratch& sc = buffers.scratch.get(ctx.rank);
  for (std::uint64_t i = mine.start; i < mine.end; ++i) {
    sc.ranges.assign(stage_count, {0, 0});
    sc.ranges[stage_count - 1] = {i * chunk, std::min(total, (i + 1) * chunk)};
    for (std::uint64_t j = stage_count - 1; j >= 1; --j) {
      const auto [a, b] = sc.ranges[j];
      const std::uint64_t lo = s * a > p ? s * a - p : 0;
      const std::uint64_t hi = std::min(ch.total[j - 1], s * (b - 1) + k - p);
      sc.ranges[j - 1] = {lo, std::max(lo, hi)};
    }
    sc.stage_out.resize(stage_count);
    convolve(conv, cfg, View{features.first(frames_in * cfg.mel_bins), 0, cfg.mel_bins, 1},
             sc.ranges[0].first, sc.ranges[0].second, ch.valid[0], sc.stage_out[0]);
    relu(sc.stage_out[0]);
    for (std::uint64_t j = 1; j < stage_count; ++j) {
      const Stage& st = stages[j - 1];
      convolve(st.depthwise, cfg, View{sc.stage_out[j - 1], sc.ranges[j - 1].first, freq[j], channels},
               sc.ranges[j].first, sc.ranges[j].second, ch.valid[j], sc.stage_out[j]);
      sc.temp.resize(sc.stage_out[j].size());
      st.pointwise.apply(sc.stage_out[j], sc.rows, sc.temp);
      std::copy(sc.temp.begin(), sc.temp.end(), sc.stage_out[j].begin());
      relu(sc.stage_out[j]);
    }
    const auto& last = sc.stage_out[stage_count - 1];
    const std::uint64_t rows = sc.ranges[stage_count - 1].second - sc.ranges[stage_count - 1].first;
    if (last.size() != rows * row) fatal("a chunk's rows fill their place in the stage rows");
    buffers.features.write(i * chunk * row, last);
  }
  ctx.barrier();
  kernels::linear::project(ctx, out, buffers.features, total, buffers.output, sc.rows);
  ctx.barrier();
  return {total, valid};
}

}  // namespace vorn::blocks::conformer::subsampling

namespace vorn::bundle::load {

using blocks::conformer::subsampling::Config;
using blocks::conformer::subsampling::Kernel;
using blocks::conformer::subsampling::Stage;
using blocks::conformer::subsampling::Subsampling;

Result<Kernel> Load<Kernel>::load(store::Store& s, const std::string& name, const Config& c) {
  auto w = Load<kernels::tensor::Vector>::load(s, name + ".weight", c.kernel * c.kernel * c.channels);
  if (!w) return w.error();
  auto b = Load<kernels::tensor::Vector>::load(s, name + ".bias", c.channels);
  if (!b) return b.error();
  return Kernel{std::move(*w), std::move(*b)};
}

Result<Subsampling> Load<Subsampling>::load(store::Store& s, const std::string& prefix,
                                            const Config& c) {
  std::vector<Stage> stages;
  for (std::uint64_t i = 1; i < c.stages; ++i) {
    const std::string n = std::to_string(i);
    auto dw = Load<Kernel>::load(s, prefix + ".depthwise" + n, c);
    if (!dw) return dw.error();
    auto pw = Load<kernels::linear::Linear>::load(s, prefix + ".pointwise" + n,
                                                  {c.channels, c.channels});
    if (!pw) return pw.error();
    stages.push_back(Stage{std::move(*dw), std::move(*pw)});
  }
  std::vector<std::uint64_t> freq{c.mel_bins};
  for (std::uint64_t j = 0; j < c.stages; ++j) freq.push_back(out_length(c, freq.back()));
  auto conv = Load<Kernel>::load(s, prefix + ".conv", c);
  if (!conv) return conv.error();
  auto out = Load<kernels::linear::Linear>::load(s, prefix + ".out",
                                                 {c.width, c.channels * freq.back()});
  if (!out) return out.error();
  return Subsampling{std::move(freq), std::move(*conv), std::move(stages), std::move(*out), c};
}

}  // namespace vorn::bundle::load
