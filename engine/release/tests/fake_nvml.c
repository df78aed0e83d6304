/* A stand-in for NVIDIA's management library, answering from environment variables:
 *   FAKE_NVML_INIT    return code of nvmlInit_v2 (default 0)
 *   FAKE_NVML_DRIVER  driver version text (default "550.54.15"); "fail" makes the call fail
 *   FAKE_NVML_GPUS    devices as UUID@MAJOR.MINOR separated by commas (default none)
 *   FAKE_NVML_FAIL    "count", or "uuid:N", "handle:N", "cc:N" to fail that call for device N
 *   FAKE_NVML_LOG     a file to which every call appends its name and a newline */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* setting(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value != NULL ? value : fallback;
}

static void note(const char* call) {
  const char* log = getenv("FAKE_NVML_LOG");
  if (log == NULL) return;
  FILE* f = fopen(log, "a");
  if (f == NULL) return;
  fprintf(f, "%s\n", call);
  fclose(f);
}

static int fails(const char* call, unsigned index) {
  char want[64];
  snprintf(want, sizeof want, "%s:%u", call, index);
  return strcmp(setting("FAKE_NVML_FAIL", ""), want) == 0;
}

/* The index-th device entry "UUID@M.m" of FAKE_NVML_GPUS into uuid/major/minor. */
static int device(unsigned index, char* uuid, size_t size, int* major, int* minor) {
  const char* p = setting("FAKE_NVML_GPUS", "");
  for (unsigned i = 0; *p != '\0'; ++i) {
    const char* end = strchr(p, ',');
    size_t len = end != NULL ? (size_t)(end - p) : strlen(p);
    if (i == index) {
      const char* at = memchr(p, '@', len);
      if (at == NULL) return -1;
      size_t n = (size_t)(at - p);
      if (uuid != NULL) {
        if (n >= size) n = size - 1;
        memcpy(uuid, p, n);
        uuid[n] = '\0';
      }
      if (major != NULL && sscanf(at + 1, "%d.%d", major, minor) != 2) return -1;
      return 0;
    }
    if (end == NULL) break;
    p = end + 1;
  }
  return -1;
}

int nvmlInit_v2(void) {
  note("init");
  return atoi(setting("FAKE_NVML_INIT", "0"));
}

int nvmlShutdown(void) {
  note("shutdown");
  return 0;
}

int nvmlDeviceGetCount_v2(unsigned* count) {
  note("count");
  if (strcmp(setting("FAKE_NVML_FAIL", ""), "count") == 0) return 1;
  unsigned n = 0;
  while (device(n, NULL, 0, NULL, NULL) == 0) ++n;
  *count = n;
  return 0;
}

int nvmlSystemGetDriverVersion(char* out, unsigned size) {
  note("driver");
  const char* driver = setting("FAKE_NVML_DRIVER", "550.54.15");
  if (strcmp(driver, "fail") == 0) return 1;
  snprintf(out, size, "%s", driver);
  return 0;
}

int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** handle) {
  if (fails("handle", index)) return 1;
  *handle = (void*)(size_t)(index + 1);
  return 0;
}

int nvmlDeviceGetCudaComputeCapability(void* handle, int* major, int* minor) {
  unsigned index = (unsigned)(size_t)handle - 1;
  if (fails("cc", index)) return 1;
  return device(index, NULL, 0, major, minor) == 0 ? 0 : 1;
}

int nvmlDeviceGetUUID(void* handle, char* out, unsigned size) {
  unsigned index = (unsigned)(size_t)handle - 1;
  if (fails("uuid", index)) return 1;
  return device(index, out, size, NULL, NULL) == 0 ? 0 : 1;
}
