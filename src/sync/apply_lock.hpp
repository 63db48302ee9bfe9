// APPLY_LOCK: the process-wide lock of one holder under which remote data is
// applied to the open business (every page of a pull, for the whole pull, the
// settling of deferred markers and each reconciliation after an upload), and
// HOLDS_APPLY_LOCK, the task-local mark of its holder. A task that already
// holds the lock runs nested work straight through instead of locking again.
//
// Any task thread. The lock is released on every path out of the guarded
// work, exceptions included; it is never held across a business switch wait
// by anyone but its holder.
#pragma once

#include "runtime/task_local.hpp"

#include <mutex>
#include <utility>

namespace belmo::sync {

// APPLY_LOCK: created on first use, never destroyed.
std::mutex& apply_lock();

// HOLDS_APPLY_LOCK: set while the task holds APPLY_LOCK.
inline runtime::TaskLocal<bool> kHoldsApplyLock;

// Whether the running task holds APPLY_LOCK.
bool holds_apply_lock();

// Runs `work` holding APPLY_LOCK, waiting for it; directly when the task
// already holds it.
template <class F>
decltype(auto) with_apply_lock(F&& work) {
  if (kHoldsApplyLock.has_value()) return std::forward<F>(work)();
  std::lock_guard held(apply_lock());
  runtime::TaskLocal<bool>::Guard marker(kHoldsApplyLock, true);
  return std::forward<F>(work)();
}

// Runs `work` only when APPLY_LOCK is free at once (or already held by this
// task); true when it ran.
template <class F>
bool try_with_apply_lock(F&& work) {
  if (kHoldsApplyLock.has_value()) {
    std::forward<F>(work)();
    return true;
  }
  std::unique_lock held(apply_lock(), std::try_to_lock);
  if (!held.owns_lock()) return false;
  runtime::TaskLocal<bool>::Guard marker(kHoldsApplyLock, true);
  std::forward<F>(work)();
  return true;
}

}  // namespace belmo::sync
