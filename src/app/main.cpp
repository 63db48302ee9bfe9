// The belmo executable. The window and the headless protocol are not built
// yet: until they are, the program says so and exits with a failure.
#include <cstdio>

int main() {
  std::fputs("belmo: la aplicación todavía no está disponible en esta versión.\n", stderr);
  return 1;
}
