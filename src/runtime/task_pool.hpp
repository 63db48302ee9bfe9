// The task runtime: a fixed set of worker threads for tasks (one per logical
// processor) and a growable pool of threads for blocking work. Every thread
// it starts has a 16 MiB stack.
//
// Tasks are threads: a task runs start to end on one thread and may make
// blocking calls there (SQLite, HTTP). The workers can be few (two on a
// two-core machine), so anything that waits for long — the drain loop, a wait
// for a session, a launched upload — belongs on `spawn_blocking`, which starts
// a thread whenever none is idle.
//
// A task goes to the worker that went idle last, so that a steady trickle
// of tasks stays on one warm thread. Blocking threads are taken the same
// way, so after a burst the ones left idle retire; a retiring one gives the
// allocator's free pages back to the system (at most once a keep alive).
//
// Both spawns are fire and forget: the caller gets no handle and no result.
// Each task starts with an empty task context (task_local.hpp). An exception
// escaping a task is caught at the task's edge and logged in red; the thread
// goes on with the next task. Every method may be called from any thread,
// including from inside a task.
#pragma once

#include "runtime/thread.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

namespace belmo::runtime {

struct TaskPoolOptions {
  std::size_t workers = 0;  // 0: one per logical processor
  std::size_t stack_size = kTaskStackSize;
  std::size_t max_blocking_threads = 512;  // launches beyond it queue for a free thread
  std::chrono::milliseconds blocking_keep_alive{10'000};  // an idle blocking thread retires after this
};

class TaskPool {
 public:
  // Starts the workers. Fails when a thread cannot be created.
  static std::expected<std::unique_ptr<TaskPool>, std::string> create(TaskPoolOptions options = {});

  // Lets every queued and running task end (including tasks they spawn), then
  // waits for all threads. A task that never returns keeps it waiting; a
  // task of the pool must not destroy it. Work handed over after the threads
  // have gone is dropped.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker thread. Throws std::bad_alloc, the task not
  // taken, when there is no memory to queue it.
  void spawn(std::function<void()> task);

  // Runs `task` on a blocking thread: an idle one, or a new one when none is
  // idle (up to max_blocking_threads). When the new thread cannot be started
  // the task waits in the queue for the next blocking thread, and each later
  // spawn tries again to start one for it. Throws std::bad_alloc, the task
  // not taken, when there is no memory to queue it.
  void spawn_blocking(std::function<void()> task);
  // The same, for the jobs the start cannot do without: a new thread that
  // cannot be started fails the call, the task dropped, instead of leaving
  // it queued for a thread that may never come.
  std::expected<void, std::string> spawn_blocking_or_fail(std::function<void()> task);

  std::size_t worker_count() const;
  // Workers asleep that no spawn has woken yet.
  std::size_t idle_worker_count() const;
  std::size_t blocking_thread_count() const;  // live blocking threads, idle ones included
  // Idle blocking threads no queued task has claimed yet.
  std::size_t idle_blocking_thread_count() const;

  struct State;

 private:
  explicit TaskPool(std::shared_ptr<State> state);
  std::expected<void, std::string> start_workers();
  // `spawn_blocking`, leaving a task whose new thread cannot start queued or,
  // unless `queue_unstarted`, failing with the reason.
  std::expected<void, std::string> spawn_blocking_queued(std::function<void()> task, bool queue_unstarted);
  std::shared_ptr<State> state_;
};

// Runs `task` on the calling thread at once, as a worker would run it: in a
// fresh task context, with no exception getting past it (one is logged as a
// task's is), and the memory reserve refilled once it ends. For a caller
// that has nothing else to do meanwhile and would only wait for the worker:
// handing a short task over costs a wake-up on each side, more than some
// tasks take.
template <class F>
void run_task_here(F&& task) noexcept;

namespace detail {
void run_task_here(void (*run)(void*), void* task) noexcept;
}  // namespace detail

template <class F>
void run_task_here(F&& task) noexcept {
  detail::run_task_here([](void* t) { (*static_cast<std::remove_reference_t<F>*>(t))(); }, &task);
}

// The process-wide runtime. `init_pool` builds it with the given options and
// fails when it cannot start its threads or has already been built; `pool`
// returns it, building it with the default options on first use (a failure
// to do so is fatal). It lives until the process ends.
std::expected<void, std::string> init_pool(TaskPoolOptions options = {});
TaskPool& pool();

// The number of logical processors (at least 1).
std::size_t logical_processor_count();

}  // namespace belmo::runtime
