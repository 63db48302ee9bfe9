// A fair read/write lock: first come, first served. A waiting writer is never
// overtaken by readers that arrive after it; readers that reach the head of
// the queue together are admitted together. The business-switch lock is one.
//
// Any thread may lock and unlock; a guard is released by its destructor, on
// any thread. The lock must outlive its guards.
//
// There is no recursion. A holder of the read side must not take the read
// side again while a writer may be waiting: the second read queues behind the
// writer, which waits for the first read, and neither ever goes on. Code that
// may re-enter decides so itself (the business layer marks held locks in the
// task context and skips the second acquire).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace belmo::runtime {

class FairRwLock {
  enum class Side { Read, Write };

 public:
  template <Side S>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { release(); }

    // Gives the lock back before the guard ends.
    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock(S);
    }

   private:
    friend class FairRwLock;
    explicit Guard(FairRwLock* lock) : lock_(lock) {}
    FairRwLock* lock_;
  };

  using ReadGuard = Guard<Side::Read>;
  using WriteGuard = Guard<Side::Write>;

  FairRwLock() = default;
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  ReadGuard read();
  WriteGuard write();

  // The write side, or nothing once the deadline has passed; a waiter that
  // gives up leaves the queue, and whoever it held back goes on.
  std::optional<WriteGuard> try_write_until(std::chrono::steady_clock::time_point deadline);
  std::optional<WriteGuard> try_write_for(std::chrono::nanoseconds timeout);

  // How many acquirers are queued, waiting. For tests and diagnostics.
  std::size_t waiting() const;

 private:
  struct Waiter {
    Side side;
    bool granted = false;
    std::condition_variable cv;
  };

  bool acquire(Side side, const std::chrono::steady_clock::time_point* deadline);
  void unlock(Side side);
  void admit_locked();

  mutable std::mutex mutex_;
  std::deque<Waiter*> queue_;
  std::size_t readers_ = 0;
  bool writer_ = false;
};

}  // namespace belmo::runtime
