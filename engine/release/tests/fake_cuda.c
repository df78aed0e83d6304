/* A stand-in for the CUDA driver library: cuInit answers FAKE_CUDA_INIT (default 0) and the
 * driver version is FAKE_CUDA_VERSION (default 12040). */
#include <stdlib.h>

int cuInit(unsigned flags) {
  (void)flags;
  const char* rc = getenv("FAKE_CUDA_INIT");
  return rc != NULL ? atoi(rc) : 0;
}

int cuDriverGetVersion(int* version) {
  const char* v = getenv("FAKE_CUDA_VERSION");
  *version = v != NULL ? atoi(v) : 12040;
  return 0;
}
