// A test binary's operator new that can be made to fail at the Nth
// allocation of the calling thread, as a till short of memory would.
// Include it in exactly one file of a test binary: it replaces the global
// operator new and delete of that binary.
#pragma once

#include "support/allocation_count.hpp"

#include <cstdlib>
#include <new>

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

