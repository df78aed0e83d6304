/* A CUDA driver stand-in without cuDriverGetVersion. */
int cuInit(unsigned flags) {
  (void)flags;
  return 0;
}
