// Handing back to the system the memory a long answer leaves behind. The
// allocator keeps freed blocks in its heaps for reuse, so after an answer of
// megabytes (a catalogue of 20,000 products) the heap of each thread that
// built one would stay at its largest for the life of the process. Any thread.
#pragma once

#include <cstddef>

namespace belmo::util {

// Answers of at least this many bytes are followed by a release.
inline constexpr std::size_t kLargeAnswerBytes = 256 * 1024;

// Called once an answer of `bytes` is written and freed: releases the
// allocator's free memory after a large one, does nothing otherwise.
void release_memory_after_answer(std::size_t bytes);

}  // namespace belmo::util
