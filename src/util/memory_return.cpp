#include "util/memory_return.hpp"

#include <malloc.h>

namespace belmo::util {

void release_memory_after_answer(std::size_t bytes) {
  if (bytes < kLargeAnswerBytes) return;
  // Walks the heaps and gives their free pages back: a few milliseconds after
  // an answer that took a hundred to build.
  malloc_trim(0);
}

}  // namespace belmo::util
