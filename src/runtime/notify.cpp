#include "runtime/notify.hpp"

#include <condition_variable>
#include <list>

namespace belmo::runtime {

// A ticket belongs to the generation current when it was taken; notify_waiters
// moves to the next generation, which completes every ticket of the earlier
// ones. Threads awaiting a ticket queue in `waiters` (all of the current
// generation), and notify_one hands its wake-up to the first of them.
struct Notify::State {
  struct Waiter {
    std::condition_variable woken;
    bool notified = false;
  };

  std::mutex mutex;
  std::uint64_t generation = 0;
  bool permit = false;
  std::list<Waiter*> waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}
Notify::~Notify() = default;

Notify::Ticket Notify::ticket() {
  std::lock_guard lock(state_->mutex);
  return Ticket(state_, state_->generation);
}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  if (state_->waiters.empty()) {
    state_->permit = true;
    return;
  }
  State::Waiter* first = state_->waiters.front();
  state_->waiters.pop_front();
  first->notified = true;
  first->woken.notify_one();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  for (State::Waiter* w : state_->waiters) {
    w->notified = true;
    w->woken.notify_one();
  }
  state_->waiters.clear();
}

void Notify::Ticket::wait() { wait_impl(nullptr); }

bool Notify::Ticket::wait_until(std::chrono::steady_clock::time_point deadline) { return wait_impl(&deadline); }

bool Notify::Ticket::wait_for(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) {
    wait();
    return true;
  }
  const auto deadline = now + timeout;
  return wait_impl(&deadline);
}

bool Notify::Ticket::wait_impl(const std::chrono::steady_clock::time_point* deadline) {
  if (completed_ || !state_) return true;
  State& st = *state_;
  std::unique_lock lock(st.mutex);
  if (generation_ < st.generation) return completed_ = true;
  if (st.permit) {
    st.permit = false;
    return completed_ = true;
  }
  State::Waiter me;
  auto place = st.waiters.insert(st.waiters.end(), &me);
  while (!me.notified) {
    if (deadline == nullptr) {
      me.woken.wait(lock);
    } else if (me.woken.wait_until(lock, *deadline) == std::cv_status::timeout && !me.notified) {
      st.waiters.erase(place);
      return false;
    }
  }
  // Whoever set `notified` already took us off the list.
  return completed_ = true;
}

std::shared_ptr<Notify> LazyNotify::get() {
  std::lock_guard lock(mutex_);
  if (!notify_) notify_ = std::make_shared<Notify>();
  return notify_;
}

void LazyNotify::reset_for_testing() {
  std::lock_guard lock(mutex_);
  notify_.reset();
}

}  // namespace belmo::runtime
