// A thread started with a chosen stack size. std::thread cannot set one, so
// this wraps pthreads. The task pool starts all its threads through here, and
// start-up uses `run_on_thread` to build the generated context on a thread
// with an 8 MiB stack and wait for its result.
//
// Any thread may start a Thread; only its owner joins it. A Thread still
// joinable when destroyed is joined by the destructor (like std::jthread).
// A new thread starts with an empty task context (see task_local.hpp). An
// exception escaping the body is caught at the thread's edge and logged in
// red; nothing gets past the edge, not even when the line cannot be made.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include "util/try.hpp"

namespace belmo::runtime {

// The stack every thread of the task runtime gets: 16 MiB.
inline constexpr std::size_t kTaskStackSize = std::size_t{16} * 1024 * 1024;

class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `body` on a new thread with `stack_size` bytes of stack. Fails with
  // the system's reason when the thread cannot be created.
  static std::expected<Thread, std::string> start(std::size_t stack_size, std::function<void()> body);

  // The same, for a thread nobody joins.
  static std::expected<void, std::string> start_detached(std::size_t stack_size, std::function<void()> body);

  bool joinable() const { return handle_.has_value(); }
  void join();

 private:
  explicit Thread(pthread_t handle) : handle_(handle) {}
  std::optional<pthread_t> handle_;
};

// Runs `body` on a new thread with `stack_size` bytes of stack, waits for it
// and hands back its result. Fails when the thread cannot be created, or with
// the exception's text when `body` throws.
template <class F>
auto run_on_thread(std::size_t stack_size, F&& body) -> std::expected<std::invoke_result_t<F&>, std::string>;

// ---------------------------------------------------------------------------

namespace detail {
std::string describe_current_exception();
// Logs the exception being handled as "<what_ended> terminó con una
// excepción: <text>" in red, or a fixed line when even that fails. Never
// throws; called from inside a catch block at a thread's or a task's edge.
void report_escaped_exception(const char* what_ended) noexcept;
}

template <class F>
auto run_on_thread(std::size_t stack_size, F&& body) -> std::expected<std::invoke_result_t<F&>, std::string> {
  using R = std::invoke_result_t<F&>;
  std::optional<std::string> failure;
  if constexpr (std::is_void_v<R>) {
    auto started = TRY(Thread::start(stack_size, [&] {
      try {
        body();
      } catch (...) {
        failure = detail::describe_current_exception();
      }
    }));
    started.join();
    if (failure) return std::unexpected(std::move(*failure));
    return {};
  } else {
    std::optional<R> result;
    auto started = TRY(Thread::start(stack_size, [&] {
      try {
        result.emplace(body());
      } catch (...) {
        failure = detail::describe_current_exception();
      }
    }));
    started.join();
    if (failure) return std::unexpected(std::move(*failure));
    return std::move(*result);
  }
}

}  // namespace belmo::runtime
