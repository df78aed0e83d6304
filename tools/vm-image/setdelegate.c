/* Marks a cgroup folder as delegated (trusted.delegate = "1"), as a service manager does
   for a unit with Delegate=yes. Used by the init of the VM runner's boot image. */
#include <stdio.h>
#include <string.h>
#include <errno.h>
#include <sys/xattr.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fputs("usage: setdelegate <cgroup folder>\n", stderr);
    return 2;
  }
  if (setxattr(argv[1], "trusted.delegate", "1", 1, 0) != 0) {
    fprintf(stderr, "setdelegate: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  return 0;
}
