// The business switch lock and the runners that every unit of work on the
// open business's data goes through. A runner holds the read side of the
// process-wide fair lock for the whole unit of work (a business switch holds
// the write side, so the two never overlap), attaches to the running task the
// business the work belongs to, and marks the task as a holder so that
// runners nested in the same task never wait on the lock a second time.
//
// Work is any callable taking no arguments; it runs on the calling thread and
// its result (errors included) passes through unchanged. The task-local
// markers are restored on every path out, exceptions included. A task spawned
// from inside a runner carries none of them.
//
// Any thread. Long passes read `switches_waiting()` between their steps and end
// early while it is not zero, so a waiting switch gets the lock soon.
#pragma once

#include "http/business_identity.hpp"
#include "http/command_error.hpp"
#include "runtime/fair_rwlock.hpp"
#include "runtime/task_local.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace belmo::scope {

// BUSINESS_SWITCH_LOCK: created on first use, never destroyed.
runtime::FairRwLock& business_switch_lock();

// SWITCHES_WAITING: business switches waiting for the write side right now.
std::atomic<std::uint64_t>& switches_waiting();
inline bool switch_waiting() { return switches_waiting().load() != 0; }

// HOLDS_SWITCH_READ: unset when the task holds no side of the lock; false
// under the read side; true under the write side.
inline runtime::TaskLocal<bool> kHoldsSwitchRead;

// The red line of a switch asked for by a task that holds the read side.
void report_switch_from_reader();

// Runs `work` holding the read side; directly when the task already holds a
// side.
template <class F>
decltype(auto) with_switch_read_lock(F&& work) {
  if (kHoldsSwitchRead.has_value()) return std::forward<F>(work)();
  runtime::FairRwLock::ReadGuard side = business_switch_lock().read();
  runtime::TaskLocal<bool>::Guard marker(kHoldsSwitchRead, false);
  return std::forward<F>(work)();
}

// Runs `work` with the scope business set to `business` (untrimmed), the lock
// taken outside the business scope.
template <class F>
decltype(auto) run_in_business_scope(std::string business, F&& work) {
  return with_switch_read_lock([&]() -> decltype(auto) {
    runtime::TaskLocal<std::string>::Guard scope(http::kScopeBusiness, std::move(business));
    return std::forward<F>(work)();
  });
}

// Under the read side, asks the session's business for the open business;
// none: nothing (the work is never made). Otherwise `maker(business)` makes
// the work, which runs in that business's scope.
template <class M>
auto in_session_scope(M&& maker) {
  using Work = std::invoke_result_t<M&, const std::string&>;
  using Out = std::invoke_result_t<Work&>;
  using Result = std::conditional_t<std::is_void_v<Out>, bool, std::optional<Out>>;
  return with_switch_read_lock([&]() -> Result {
    std::optional<std::string> business = http::session_business_for_open();
    if (!business) return Result{};
    Work work = maker(static_cast<const std::string&>(*business));
    if constexpr (std::is_void_v<Out>) {
      run_in_business_scope(*business, work);
      return true;
    } else {
      return Result(run_in_business_scope(*business, work));
    }
  });
}

// Runs a background job for the business that was open when it was launched
// (`origin`, untrimmed; none when none was open).
template <class F>
decltype(auto) run_with_origin_business(std::optional<std::string> origin, F&& work) {
  runtime::TaskLocal<std::optional<std::string>>::Guard marker(http::kOriginBusiness, origin);
  if (origin) return run_in_business_scope(std::move(*origin), std::forward<F>(work));
  return with_switch_read_lock(std::forward<F>(work));
}

namespace detail {
template <class T>
struct IsCommandExpected : std::false_type {};
template <class T>
struct IsCommandExpected<std::expected<T, http::CommandError>> : std::true_type {};

// What the write runner answers for work returning `Out`: the work's own
// expected<T, CommandError> unchanged, else `Out` wrapped in one.
template <class Out>
using WriteResult = std::conditional_t<IsCommandExpected<Out>::value, Out, std::expected<Out, http::CommandError>>;

template <class Out, class F>
WriteResult<Out> run_write_work(F& work) {
  if constexpr (std::is_void_v<Out>) {
    work();
    return {};
  } else {
    return WriteResult<Out>(work());
  }
}

// SWITCHES_WAITING counts this switch from construction until `granted` or
// the end of the scope, whichever comes first.
class WaitingSwitch {
 public:
  WaitingSwitch() { switches_waiting().fetch_add(1); }
  ~WaitingSwitch() { granted(); }
  WaitingSwitch(const WaitingSwitch&) = delete;
  WaitingSwitch& operator=(const WaitingSwitch&) = delete;
  void granted() {
    if (!done_) switches_waiting().fetch_sub(1);
    done_ = true;
  }

 private:
  bool done_ = false;
};
}  // namespace detail

// Runs `work` holding the write side. A switch inside a switch runs directly.
// A switch asked for by a task that holds the read side would wait for itself:
// it is refused with BusinessChanged (after the red line) instead of running
// without the lock. The answer is the work's own expected<T, CommandError>
// when it returns one, else its output wrapped in one (void gives
// expected<void, CommandError>).
template <class F>
auto with_switch_write_lock(F&& work) -> detail::WriteResult<std::invoke_result_t<F&>> {
  using Out = std::invoke_result_t<F&>;
  if (const bool* holds = kHoldsSwitchRead.get()) {
    if (!*holds) {
      report_switch_from_reader();
      return std::unexpected(http::CommandError::business_changed());
    }
    return detail::run_write_work<Out>(work);
  }
  detail::WaitingSwitch waiting;
  runtime::FairRwLock::WriteGuard side = business_switch_lock().write();
  waiting.granted();
  runtime::TaskLocal<bool>::Guard marker(kHoldsSwitchRead, true);
  return detail::run_write_work<Out>(work);
}

}  // namespace belmo::scope
