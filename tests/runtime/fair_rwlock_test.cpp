/*
 * Checks that the lock admits waiters in the order they arrived, with neighbouring readers let in
 * together. The tests hold the lock, start threads that queue up behind it, then release it and
 * look at the order they got in. Since threads start at unknown times, each test polls waiting()
 * to be sure that one waiter is queued before it starts the next. Timed writes are checked for
 * giving up, for leaving the queue and for succeeding in time.
 */
#include "runtime/fair_rwlock.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belmo::runtime {
namespace {

using runtime_tests::eventually;
using runtime_tests::kLong;
using runtime_tests::kQuiet;

// Records the order in which acquirers got the lock.
class Order {
 public:
  // Called by threads that hold the lock under test, but readers can hold it together, so the list
  // needs its own mutex.
  void add(std::string who) {
    std::lock_guard lock(mutex_);
    order_.push_back(std::move(who));
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mutex_);
    return order_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
};

TEST(FairRwLock, ReadersArrivingAfterAWaitingWriterWaitBehindIt) {
  FairRwLock lock;
  Order order;
  auto first = lock.read();
  std::thread writer([&] {
    auto g = lock.write();
    order.add("writer");
  });
  // Without this wait the reader might queue first and join the current reader, and the test would
  // prove nothing about a waiting writer.
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::thread reader([&] {
    auto g = lock.read();
    order.add("late reader");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_TRUE(order.get().empty());  // the late reader did not join the first one
  // Frees the lock by hand, because the guard would otherwise keep it until the end of the test
  // and the joins below would never return.
  first.release();
  writer.join();
  reader.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "late reader"}));
}

TEST(FairRwLock, WritersAreServedInArrivalOrder) {
  FairRwLock lock;
  Order order;
  auto holder = lock.write();
  std::vector<std::thread> writers;
  for (int i = 1; i <= 3; ++i) {
    // `i` is captured by copy: the loop changes it while the thread may still be about to use it.
    writers.emplace_back([&, i] {
      auto g = lock.write();
      order.add(fmt::format("w{}", i));
    });
    // Fixes the arrival order: writer 2 is not started until writer 1 is counted as waiting.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i); }));
  }
  holder.release();
  for (auto& t : writers) t.join();
  EXPECT_EQ(order.get(), (std::vector<std::string>{"w1", "w2", "w3"}));
}

TEST(FairRwLock, ReadersAtTheHeadAreAdmittedTogetherAndTheNextWriterWaitsForThem) {
  FairRwLock lock;
  Order order;
  auto holder = lock.write();
  std::atomic<int> reading{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto g = lock.read();
      // Each reader counts itself and then waits for the other while holding its guard. If they
      // were let in one by one, the first would use up all of kLong.
      ++reading;
      // Both readers hold the lock at once, or this never ends.
      eventually([&] { return reading.load() == 2; }, kLong);
      order.add("reader");
    });
  }
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  threads.emplace_back([&] {
    auto g = lock.write();
    order.add("writer");
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 3; }));
  holder.release();
  for (auto& t : threads) t.join();
  // Each thread records itself before its guard ends, so "writer" in last place means that both
  // readers were still ahead of it.
  EXPECT_EQ(order.get(), (std::vector<std::string>{"reader", "reader", "writer"}));
}

TEST(FairRwLock, TimedWriteGivesUpAndLetsThoseBehindItThrough) {
  FairRwLock lock;
  auto reader = lock.read();
  std::atomic<bool> late_reader_in{false};
  std::thread timed([&] {
    // The first reader holds on for longer than these 100 ms, so the attempt must end with an
    // empty optional.
    auto g = lock.try_write_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(g.has_value());
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::thread late([&] {
    auto g = lock.read();
    late_reader_in = true;
  });
  // Once the writer gives up, the late reader goes in while the first reader still holds.
  EXPECT_TRUE(eventually([&] { return late_reader_in.load(); }));
  timed.join();
  late.join();
  // A writer that gave up must also leave the queue; if it stayed counted, later arrivals would
  // wait behind nobody.
  EXPECT_EQ(lock.waiting(), 0u);
  reader.release();
  // With both readers gone, a zero timeout is enough: a free lock is granted without waiting.
  EXPECT_TRUE(lock.try_write_for(std::chrono::nanoseconds(0)).has_value());
}

TEST(FairRwLock, TimedWriteSucceedsWhenTheLockFreesInTime) {
  FairRwLock lock;
  auto reader = lock.read();
  std::thread releaser([&] {
    // Releases only once the writer is queued, so the attempt really has to wait and be woken. The
    // guard is released on a different thread from the one that took it.
    eventually([&] { return lock.waiting() == 1; });
    reader.release();
  });
  auto g = lock.try_write_for(kLong);
  releaser.join();
  ASSERT_TRUE(g.has_value());
  // Held: another writer cannot get in.
  EXPECT_FALSE(lock.try_write_for(kQuiet).has_value());
}

}  // namespace
}  // namespace belmo::runtime
