// A test binary's operator new that can be made to fail at the Nth
// allocation of the calling thread, as a till short of memory would.
// Include it in exactly one file of a test binary: it replaces the global
// operator new and delete of that binary.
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

void* operator new(std::size_t size) { return belmo::test::failing_allocator_detail::allocate(size); }
void* operator new[](std::size_t size) { return belmo::test::failing_allocator_detail::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too (std::stable_sort's buffer takes one), so that every
// block this binary's delete frees came from its own new.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return belmo::test::failing_allocator_detail::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return belmo::test::failing_allocator_detail::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
