#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace belmo::util {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace belmo::util
