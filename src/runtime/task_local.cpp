#include "runtime/task_local.hpp"

#include <pthread.h>

namespace belmo::runtime {
namespace detail {
namespace {

// A plain pointer, so that a thread's first use registers no destructor with
// the C library (a registration that ends the process when it finds no
// memory). The context still in place when a thread ends is freed by the
// key's destructor.
thread_local Context* t_context = nullptr;

void free_thread_context(void*) { delete std::exchange(t_context, nullptr); }

const pthread_key_t* context_key() {
  static const pthread_key_t* key = [] {
    static pthread_key_t made;
    return pthread_key_create(&made, &free_thread_context) == 0 ? &made : nullptr;
  }();
  return key;
}

// Made at load time, so that the key is there before any thread can need it.
[[maybe_unused]] const pthread_key_t* const g_context_key = context_key();

}  // namespace

Context& current_context() {
  if (t_context == nullptr) {
    t_context = new Context;
    // The key's value only marks the thread as having a context to free.
    if (const pthread_key_t* key = context_key()) (void)pthread_setspecific(*key, &t_context);
  }
  return *t_context;
}

Context* existing_context() noexcept { return t_context; }

std::size_t next_local_index() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

TaskContextScope::TaskContextScope() noexcept : saved_(std::exchange(detail::t_context, nullptr)) {}

TaskContextScope::~TaskContextScope() { delete std::exchange(detail::t_context, saved_); }

}  // namespace belmo::runtime
