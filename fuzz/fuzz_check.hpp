// The fuzz targets' own check of a property that must hold for every input:
// a failed one prints what it was and aborts, which the fuzzing engine
// records as a finding with the input that caused it. Any thread.
#pragma once

#include <cstdio>
#include <cstdlib>

#define BELMO_FUZZ_CHECK(condition)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)
