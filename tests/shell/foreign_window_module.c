/* A window module of another build: the loader must refuse it before its
   entry is ever called. */
int belmo_window_abi(void) { return 0; }
const char* belmo_window_version(void) { return "0.0.1"; }
int belmo_window_main(const void* launch, int argc, char** argv) {
  (void)launch;
  (void)argc;
  (void)argv;
  return 99;
}
