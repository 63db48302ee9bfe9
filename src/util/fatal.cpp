#include "util/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace belmo::util {

void fatal(std::string_view message) { fatal(message, {}); }

void fatal(std::string_view message, std::string_view detail) {
  std::fprintf(stderr, "%.*s%.*s\n", static_cast<int>(message.size()), message.data(), static_cast<int>(detail.size()),
               detail.data());
  // What was written before is not lost; nothing else runs on the way out:
  // no destructor, no handler, no database is touched again.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace belmo::util
