// The count arguments of the seeding programs: a whole number from 0 up, or
// the program ends with its usage error (exit code 2).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace belmo::bench {

inline std::int64_t count_arg(const char* text) {
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) {
    std::fprintf(stderr, "seed: not a count: %s\n", text);
    std::exit(2);
  }
  return value;
}

}  // namespace belmo::bench
