/* A CUDA driver stand-in whose initialisation fails and whose version query stores nothing. */
int cuInit(unsigned flags) {
  (void)flags;
  return 100;
}

int cuDriverGetVersion(int* version) {
  (void)version;
  return 3;
}
