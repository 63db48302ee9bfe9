#include "runtime/task_local.hpp"

namespace belmo::runtime {
namespace detail {
namespace {

thread_local std::unique_ptr<Context> t_context;

}  // namespace

Context& current_context() {
  if (!t_context) t_context = std::make_unique<Context>();
  return *t_context;
}

std::size_t next_local_index() {
  static std::atomic<std::size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

TaskContextScope::TaskContextScope() : saved_(std::exchange(detail::t_context, std::make_unique<detail::Context>())) {}

TaskContextScope::~TaskContextScope() { detail::t_context = std::move(saved_); }

}  // namespace belmo::runtime
