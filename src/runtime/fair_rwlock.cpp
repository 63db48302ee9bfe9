#include "runtime/fair_rwlock.hpp"

#include <algorithm>
#include <cassert>

namespace belmo::runtime {

FairRwLock::ReadGuard FairRwLock::read() {
  acquire(Side::Read, nullptr);
  return ReadGuard(this);
}

FairRwLock::WriteGuard FairRwLock::write() {
  acquire(Side::Write, nullptr);
  return WriteGuard(this);
}

std::optional<FairRwLock::WriteGuard> FairRwLock::try_write_until(std::chrono::steady_clock::time_point deadline) {
  if (!acquire(Side::Write, &deadline)) return std::nullopt;
  return WriteGuard(this);
}

std::optional<FairRwLock::WriteGuard> FairRwLock::try_write_for(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return write();
  return try_write_until(now + timeout);
}

std::size_t FairRwLock::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

bool FairRwLock::acquire(Side side, const std::chrono::steady_clock::time_point* deadline) {
  std::unique_lock lock(mutex_);
  // Straight in only when nobody queues ahead: that is what keeps a waiting
  // writer from being overtaken.
  if (queue_.empty() && !writer_ && (side == Side::Read || readers_ == 0)) {
    if (side == Side::Read) {
      ++readers_;
    } else {
      writer_ = true;
    }
    return true;
  }
  Waiter me{side};
  queue_.push_back(&me);
  while (!me.granted) {
    if (deadline == nullptr) {
      me.cv.wait(lock);
    } else if (me.cv.wait_until(lock, *deadline) == std::cv_status::timeout && !me.granted) {
      const auto mine = std::find(queue_.begin(), queue_.end(), &me);
      assert(mine != queue_.end());  // a waiter not granted is still queued
      queue_.erase(mine);
      // Those queued behind us may be free to go now.
      admit_locked();
      return false;
    }
  }
  return true;
}

void FairRwLock::unlock(Side side) {
  std::lock_guard lock(mutex_);
  // Only a guard unlocks, once, and a guard exists only for a side it holds;
  // readers and the writer never hold the lock together.
  if (side == Side::Read) {
    assert(readers_ > 0 && !writer_);
    --readers_;
  } else {
    assert(writer_ && readers_ == 0);
    writer_ = false;
  }
  admit_locked();
}

// Admits from the head of the queue: one writer once the lock is free, or
// every reader up to the next writer while no writer holds it.
void FairRwLock::admit_locked() {
  while (!queue_.empty() && !writer_) {
    Waiter* head = queue_.front();
    if (head->side == Side::Write) {
      if (readers_ != 0) return;
      writer_ = true;
    } else {
      ++readers_;
    }
    queue_.pop_front();
    head->granted = true;
    head->cv.notify_one();
  }
}

}  // namespace belmo::runtime
