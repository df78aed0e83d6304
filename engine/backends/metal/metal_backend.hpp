#pragma once
// The compute backend on a Metal GPU. Operations only encode work into command buffers of
// growing size; `read` (and a growing matrix product) waits. Dense weights are kept on the GPU
// as 8-bit codes with one bf16 scale per row and 128 columns; integer weights with bf16
// scales as they are stored.
//
// Switches, read once when the backend is made: VORN_METAL_TUNE ("0": no tuning),
// VORN_METAL_STATS, VORN_METAL_PROFILE, VORN_METAL_SERIAL, VORN_METAL_ONLY (gemm, rest,
// noattn).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/runtime/backend.hpp"

namespace vorn::metal::platform {
class DeviceObject;
}

namespace vorn::backends::metal {

class MetalBackend : public runtime::Backend {
 public:
  // Compiles executor_dir + "/executor.metal", then matvec_dir + "/matvec.metal".
  MetalBackend(const std::string& executor_dir, const std::string& matvec_dir);
  ~MetalBackend() override;
  MetalBackend(const MetalBackend&) = delete;
  MetalBackend& operator=(const MetalBackend&) = delete;

  // The device's one-line description.
  std::string device() const;
  std::string name() const override;
  runtime::Buffer alloc(std::int64_t count) override;
  void write(runtime::View dst, const float* src, std::int64_t count) override;
  void read(runtime::View src, float* dst, std::int64_t count) override;
  runtime::Matrix prepare(const runtime::StoredMatrix& stored) override;
  runtime::Matrix prepare_rows(const runtime::StoredMatrix& stored) override;
  void linear(runtime::View out, std::int64_t out_stride, runtime::Matrix w, runtime::View in,
              std::int64_t in_stride, std::int32_t count) override;
  void gather(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
              const std::int32_t* ids, std::int32_t count, std::int64_t first, std::int64_t width,
              float factor) override;
  void gather_at(runtime::View out, std::int64_t out_stride, runtime::Matrix table,
                 runtime::View ids, std::int32_t count, float factor) override;
  void argmax(runtime::View out, runtime::View in, std::int64_t count) override;
  void rmsnorm(runtime::View out, runtime::View in, std::optional<runtime::View> weight,
               std::int64_t rows, std::int32_t width, float eps) override;
  void rope(runtime::View x, std::int32_t tokens, std::int32_t heads, std::int32_t head_stride,
            const std::int32_t* positions, const spec::Rope& rope) override;
  void gated(runtime::View out, std::int64_t out_stride, runtime::View gate,
             std::int64_t gate_stride, runtime::View up, std::int64_t up_stride, std::int32_t rows,
             std::int32_t width, spec::Activation act) override;
  void norm_add(runtime::View residual, runtime::View x, runtime::View weight, std::int32_t rows,
                std::int32_t width, float eps, float factor) override;
  void add(runtime::View dst, runtime::View src, std::int64_t count) override;
  void scale(runtime::View x, std::int64_t count, float factor) override;
  void softcap(runtime::View x, std::int64_t count, float cap) override;
  void copy(runtime::View dst, std::int64_t dst_stride, runtime::View src, std::int64_t src_stride,
            std::int32_t rows, std::int64_t width) override;
  void store(runtime::View cache, runtime::View src, std::int64_t src_stride, std::int32_t rows,
             std::int64_t width, const std::int32_t* rows_at) override;
  void attention(runtime::View out, runtime::View q, runtime::View k, runtime::View v,
                 const runtime::AttentionShape& shape, const std::int32_t* positions,
                 std::int32_t count) override;

  struct Impl;

 private:
  friend class MetalTestAccess;
  std::unique_ptr<Impl> impl;
};

}  // namespace vorn::backends::metal
