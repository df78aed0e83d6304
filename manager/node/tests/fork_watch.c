/* Preloaded into the node agent: every fork() call says so on standard error before it
   forks. A child forked from the agent's many threads may deadlock in malloc; parts of a
   model must be started without fork(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

pid_t fork(void) {
  static const char kLine[] = "fork() called in the agent\n";
  (void)!write(2, kLine, sizeof kLine - 1);
  pid_t (*real)(void) = (pid_t(*)(void))dlsym(RTLD_NEXT, "fork");
  return real();
}
