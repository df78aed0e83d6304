#pragma once
// Entry points of the x86 kernel files. Kept free of standard headers on purpose: the files that
// define them are built with wider instruction flags than the rest of the program.

#include <cstdint>

#include "engine/backends/cpu/arch/fetch_lines.hpp"

namespace vorn::backends::cpu::arch::x86 {

void linear_f32_avx2(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                     std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                     std::int64_t out_stride);
void linear_bf16_ahead_avx2(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                            std::int64_t fetch_rows, const float* x, std::int64_t x_stride,
                            std::int32_t count, std::int64_t n, float* out,
                            std::int64_t out_stride);
void linear_bf16_avx2(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                      const float* x, std::int64_t x_stride, std::int32_t count, std::int64_t n,
                      float* out, std::int64_t out_stride);
void linear_bf16_packed_avx2(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                             std::int64_t end, const float* x, std::int64_t x_stride,
                             std::int32_t count, std::int64_t n, float* out,
                             std::int64_t out_stride);
void linear_f32_avx512(const float* w, std::int64_t w_stride, std::int64_t rows, const float* x,
                       std::int64_t x_stride, std::int32_t count, std::int64_t n, float* out,
                       std::int64_t out_stride);
void linear_bf16_ahead_avx512(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                              std::int64_t fetch_rows, const float* x, std::int64_t x_stride,
                              std::int32_t count, std::int64_t n, float* out,
                              std::int64_t out_stride);
void linear_bf16_packed_avx512(const std::uint16_t* w, std::int64_t height, std::int64_t begin,
                               std::int64_t end, const float* x, std::int64_t x_stride,
                               std::int32_t count, std::int64_t n, float* out,
                               std::int64_t out_stride);
void linear_bf16_avx512(const std::uint16_t* w, std::int64_t w_stride, std::int64_t rows,
                        const float* x, std::int64_t x_stride, std::int32_t count, std::int64_t n,
                        float* out, std::int64_t out_stride);

void linear_f32_short_avx512(const float* w, std::int64_t w_stride, std::int64_t rows,
                             const float* x, std::int64_t x_stride, std::int32_t count,
                             std::int64_t n, float* out, std::int64_t out_stride);

void accumulate_avx2(float* out, std::int64_t out_stride, std::int32_t outputs, const float* w,
                     std::int64_t w_stride, const float* rows, std::int64_t row_stride,
                     std::int64_t count, std::int64_t n);
void accumulate_avx512(float* out, std::int64_t out_stride, std::int32_t outputs, const float* w,
                       std::int64_t w_stride, const float* rows, std::int64_t row_stride,
                       std::int64_t count, std::int64_t n);

void linear_f32_fetching_avx2(const float* w, std::int64_t w_stride, std::int64_t rows,
                              const float* x, std::int64_t x_stride, std::int32_t count,
                              std::int64_t n, float* out, std::int64_t out_stride,
                              FetchLines& lines);
void linear_f32_fetching_avx512(const float* w, std::int64_t w_stride, std::int64_t rows,
                                const float* x, std::int64_t x_stride, std::int32_t count,
                                std::int64_t n, float* out, std::int64_t out_stride,
                                FetchLines& lines);

void accumulate_fetching_avx2(float* out, std::int64_t out_stride, std::int32_t outputs,
                              const float* w, std::int64_t w_stride, const float* rows,
                              std::int64_t row_stride, std::int64_t count, std::int64_t n,
                              FetchLines& lines);
void accumulate_fetching_avx512(float* out, std::int64_t out_stride, std::int32_t outputs,
                                const float* w, std::int64_t w_stride, const float* rows,
                                std::int64_t row_stride, std::int64_t count, std::int64_t n,
                                FetchLines& lines);

void exps_avx2(float* x, std::int64_t n);
void tanhs_avx2(float* x, std::int64_t n);
void exps_avx512(float* x, std::int64_t n);
void tanhs_avx512(float* x, std::int64_t n);

}  // namespace vorn::backends::cpu::arch::x86
