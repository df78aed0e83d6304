/* Preloaded into a program to make the system's random source fail. */
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  (void)buffer;
  (void)length;
  (void)flags;
  errno = EIO;
  return -1;
}

int getentropy(void* buffer, size_t length) {
  (void)buffer;
  (void)length;
  errno = EIO;
  return -1;
}
