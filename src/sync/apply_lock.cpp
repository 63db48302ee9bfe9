/*
 * Backs the apply lock with a heap mutex that outlives static destruction at exit.
 */
#include "sync/apply_lock.hpp"

namespace belmo::sync {

std::mutex& apply_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

bool holds_apply_lock() { return kHoldsApplyLock.has_value(); }

}  // namespace belmo::sync
