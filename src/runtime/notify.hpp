// A notification that carries no data, with two ways of waking:
//
// - notify_one wakes one thread that is awaiting a ticket. When none is
//   awaiting, it stores one pending wake-up instead; the next ticket awaited
//   consumes it and completes at once. Further calls while a wake-up is stored
//   change nothing: any number of calls while nobody waits amount to one.
// - notify_waiters completes every ticket taken before the call, whether or not
//   its owner has begun to await it, and stores nothing: a ticket taken after
//   the call waits for the next one.
//
// A waiter first takes a ticket, then tests its condition, then awaits the
// ticket; so a wake given between the test and the await is not lost. A
// ticket is cheap and may be dropped without being awaited. A ticket that has
// completed stays completed; one whose wait timed out may be awaited again;
// a moved-from ticket counts as completed.
// Waits use the monotonic clock only.
//
// Any thread may notify, take tickets and wait; a ticket is awaited by one
// thread at a time. Notifications are shared by std::shared_ptr; a process-wide
// one is held in a LazyNotify, created on first use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace belmo::runtime {

class Notify {
  struct State;

 public:
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept = default;
    Ticket& operator=(Ticket&& other) noexcept = default;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() = default;

    // Blocks until the ticket completes.
    void wait();
    // The first of the deadline and a wake: true when woken, false on time-out.
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    bool wait_for(std::chrono::nanoseconds timeout);

   private:
    friend class Notify;
    Ticket(std::shared_ptr<State> state, std::uint64_t generation) : state_(std::move(state)), generation_(generation) {}
    bool wait_impl(const std::chrono::steady_clock::time_point* deadline);

    std::shared_ptr<State> state_;
    std::uint64_t generation_ = 0;
    bool completed_ = false;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  Ticket ticket();
  void notify_one();
  void notify_waiters();

 private:
  std::shared_ptr<State> state_;
};

// A process-wide notification, created by whichever side touches it first
// (safe when threads race).
class LazyNotify {
 public:
  constexpr LazyNotify() = default;
  LazyNotify(const LazyNotify&) = delete;
  LazyNotify& operator=(const LazyNotify&) = delete;

  std::shared_ptr<Notify> get();

  // Drops the notification so the next use creates a fresh one. Tests only.
  void reset_for_testing();

 private:
  std::mutex mutex_;  // held only to copy or create the pointer
  std::shared_ptr<Notify> notify_;
};

}  // namespace belmo::runtime
