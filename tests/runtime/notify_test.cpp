/*
 * Checks how wakes, tickets and stored permits interact in Notify, and that LazyNotify creates a
 * single shared instance. A ticket is taken first and awaited later, so a wake given in between
 * must not be lost. notify_one stores at most one permit when nobody waits, while notify_waiters
 * reaches the tickets already taken and stores nothing. Waits of zero length ask whether a wake is
 * already there; waits of kQuiet show that none comes.
 */
#include "runtime/notify.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace belmo::runtime {
namespace {

using runtime_tests::eventually;
using runtime_tests::kLong;
using runtime_tests::kQuiet;

TEST(Notify, WakeGivenBetweenTakingAndAwaitingStillCompletesTheTicket) {
  // Both kinds of wake must cover the gap: one through the stored permit, the other because the
  // ticket was taken before it.
  for (bool wake_all : {false, true}) {
    SCOPED_TRACE(wake_all ? "notify_waiters" : "notify_one");
    Notify n;
    Notify::Ticket ticket = n.ticket();
    if (wake_all) {
      n.notify_waiters();
    } else {
      n.notify_one();
    }
    EXPECT_TRUE(ticket.wait_for(std::chrono::nanoseconds(0)));
  }
}

TEST(Notify, ManyWakeOnesWhileNobodyWaitsStoreOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  n.notify_one();
  // The first ticket uses up the single permit, so the one after it times out although three wakes
  // were given.
  EXPECT_TRUE(n.ticket().wait_for(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(n.ticket().wait_for(kQuiet));
}

TEST(Notify, WakeAllStoresNothingForLaterTickets) {
  Notify n;
  // Taken on either side of the wake: only the earlier ticket may be completed by it.
  Notify::Ticket before = n.ticket();
  n.notify_waiters();
  Notify::Ticket after = n.ticket();
  EXPECT_TRUE(before.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(after.wait_for(kQuiet));
}

TEST(Notify, TicketCompletedByWakeAllLeavesTheStoredPermitForTheNextWaiter) {
  Notify n;
  Notify::Ticket old = n.ticket();
  n.notify_waiters();
  n.notify_one();  // nobody awaits: stored
  // The old ticket is already complete from the wake-all, so it must not use the permit; the new
  // ticket below needs it.
  EXPECT_TRUE(old.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_TRUE(n.ticket().wait_for(std::chrono::nanoseconds(0)));
}

TEST(Notify, DeadlineWaitTimesOutAndTheTimedOutWaiterDoesNotSwallowALaterWake) {
  Notify n;
  Notify::Ticket ticket = n.ticket();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ticket.wait_until(start + kQuiet));
  // Guards against a wait that returns false too early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kQuiet);
  // Had the timed-out waiter stayed queued, this wake would go to it and be lost.
  n.notify_one();
  EXPECT_TRUE(n.ticket().wait_for(std::chrono::nanoseconds(0)));
  // The timed-out ticket may be awaited again.
  n.notify_one();
  EXPECT_TRUE(ticket.wait_for(kLong));
}

TEST(Notify, WakeOneWakesOneAwaitingThreadAtATime) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (n.ticket().wait_for(kLong)) ++woken;
    });
  }
  // This works whether or not a thread is already waiting: if none is, the permit is stored and
  // the first to wait takes it.
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
  // Leaves time for a wrongly woken second thread to raise the count.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(woken.load(), 1);
  n.notify_one();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 2);
}

TEST(Notify, WakeAllWakesEveryAwaitingThread) {
  Notify n;
  std::atomic<int> woken{0};
  std::vector<Notify::Ticket> tickets;
  // All tickets are taken before the wake, so it reaches them even if their threads have not begun
  // to wait yet.
  for (int i = 0; i < 4; ++i) tickets.push_back(n.ticket());
  std::vector<std::thread> waiters;
  for (auto& t : tickets) {
    // The reference points at the vector's element, not at a copy. The vector is already full, so
    // its elements do not move while the threads use them.
    waiters.emplace_back([&woken, &t] {
      if (t.wait_for(kLong)) ++woken;
    });
  }
  n.notify_waiters();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 4);
}

TEST(LazyNotify, ThreadsRacingToCreateItShareOneNotification) {
  LazyNotify lazy;
  std::vector<std::shared_ptr<Notify>> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes to its own slot, so the vector needs no lock, and the joins come before the
  // slots are read.
  for (auto& slot : seen) threads.emplace_back([&lazy, &slot] { slot = lazy.get(); });
  for (auto& t : threads) t.join();
  for (const auto& p : seen) EXPECT_EQ(p.get(), seen.front().get());
}

}  // namespace
}  // namespace belmo::runtime
