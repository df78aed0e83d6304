/* The native recogniser's C interface: open a recogniser over bundle parts already in
 * memory, recognise 16 kHz mono float samples into token-and-duration steps, close it.
 * No exception crosses it: failures return null or -1 and a message in the caller's
 * buffer. */
#ifndef VORN_ASR_H
#define VORN_ASR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
// NOLINTBEGIN(readability-identifier-naming): the C interface keeps its C names
#endif

typedef struct vorn_asr_part {
  const void* data;
  uint64_t size;
} vorn_asr_part;

typedef struct vorn_asr_tensor {
  const char* name;
  const char* dtype;
  const int64_t* shape;
  uint32_t ndim;
  uint32_t part;
  uint64_t offset;
} vorn_asr_tensor;

typedef struct vorn_asr_step {
  uint32_t token;
  uint32_t duration;
} vorn_asr_step;

typedef struct vorn_asr_handle vorn_asr_handle;

vorn_asr_handle* vorn_asr_open(const vorn_asr_part* parts, uint32_t part_count,
                               const vorn_asr_tensor* tensors, uint32_t tensor_count,
                               const char* backend, int32_t threads, char* error,
                               uint64_t error_size);
const char* vorn_asr_backend(const vorn_asr_handle* handle);
int32_t vorn_asr_threads(const vorn_asr_handle* handle);
int64_t vorn_asr_recognize(vorn_asr_handle* handle, const float* samples, int64_t count,
                           vorn_asr_step* steps, int64_t capacity, char* error,
                           uint64_t error_size);
void vorn_asr_close(vorn_asr_handle* handle);

// NOLINTEND(readability-identifier-naming)
#ifdef __cplusplus
}
#endif

#endif
