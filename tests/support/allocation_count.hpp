// The allocation counter of a test binary whose operator new is the one of
// support/failing_allocator.hpp: a source that only counts or fails
// allocations includes this, and the one source that replaces operator new
// includes failing_allocator.hpp. In a binary without that replacement
// nothing is counted.
#pragma once

#include <cstdlib>
#include <new>

namespace belmo::test::failing_allocator_detail {

// Allocations of this thread since it was armed; the one numbered `fail_at`
// (from 1) and every later one fail while armed.
inline thread_local bool t_armed = false;
inline thread_local long t_count = 0;
inline thread_local long t_fail_at = 0;

inline void* allocate(std::size_t size) {
  if (t_armed && ++t_count >= t_fail_at && t_fail_at > 0) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace belmo::test::failing_allocator_detail

namespace belmo::test {

// Counts only (fail_at 0), or fails from the `fail_at`th allocation on, on
// this thread, until destroyed.
class FailingAllocations {
 public:
  explicit FailingAllocations(long fail_at) {
    failing_allocator_detail::t_count = 0;
    failing_allocator_detail::t_fail_at = fail_at;
    failing_allocator_detail::t_armed = true;
  }
  ~FailingAllocations() { failing_allocator_detail::t_armed = false; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
  long count() const { return failing_allocator_detail::t_count; }
};

}  // namespace belmo::test
