#include "runtime/task_pool.hpp"

#include "runtime/task_local.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/memory_reserve.hpp"
#include "util/try.hpp"

#include <linux/futex.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace belmo::runtime {

namespace {

// The bare wait and wake of a 32-bit flag, with no lock around it.
void futex_wake(std::atomic<std::uint32_t>& flag) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&flag), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Returns once `flag` is not 0; a wake-up meant for an earlier wait, or none
// at all, only sends it back to sleep.
void futex_wait_until_set(std::atomic<std::uint32_t>& flag) noexcept {
  while (flag.load(std::memory_order_acquire) == 0) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&flag), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  }
}

}  // namespace

struct TaskPool::State {
  TaskPoolOptions options;

  // An idle worker's own wake-up: the one who hands it a task (or the end)
  // sets `woken` under the pool's mutex and wakes it once that is released.
  // The worker sleeps on the flag alone, not holding the mutex: a wait on a
  // condition variable takes the mutex back marked contended, so every
  // hand-off would pay one more system call to release it, and the woken
  // worker would wake only to wait for the spawner's lock.
  struct Sleeper {
    std::atomic<std::uint32_t> woken{0};
    void wake() noexcept { futex_wake(woken); }
  };

  // An idle blocking thread's own wake-up. It waits with a time limit (its
  // keep alive), so on a condition variable of its own rather than a flag.
  // Shared by the thread and the spawn that claims it: the spawn signals it
  // once the mutex is released (a thread woken under it would only wait for
  // the spawner's lock), when the thread may already be gone.
  struct BlockingSleeper {
    std::condition_variable ready;
    bool claimed = false;  // a spawn took it off the stack for a task
  };

  std::mutex mutex;
  std::condition_variable quiet;  // the destructor

  // One per worker, for the pool's life. `idle` stacks the sleeping ones:
  // the one that went idle last is woken first, so a steady trickle of
  // tasks keeps running on one warm thread (its caches, its allocator
  // arena) instead of going round every worker in turn.
  std::deque<Sleeper> sleepers;
  std::vector<Sleeper*> idle;

  // The idle blocking threads not yet claimed, stacked as the workers are:
  // the one that went idle last takes the next task, so after a burst a
  // trickle of work keeps one thread busy and the others stay idle until
  // they retire, instead of each finding work before its keep alive runs
  // out. Reserved for the most threads the pool may have: going idle never
  // allocates.
  std::vector<std::shared_ptr<BlockingSleeper>> blocking_sleepers;

  std::deque<std::function<void()>> tasks;
  std::deque<std::function<void()>> blocking_tasks;
  std::size_t busy_workers = 0;
  std::size_t live_workers = 0;
  std::size_t blocking_live = 0;
  std::size_t blocking_idle = 0;
  // Blocking launches left queued because their thread could not start,
  // since the first of them. While the address space has no room for
  // another stack every launch finds none: the first prints the failure and
  // the next thread that starts prints how many waited, not one line each.
  std::atomic<std::size_t> unstarted_launches{0};
  bool stopping = false;
  // When a retiring blocking thread last gave the allocator's free pages back.
  std::chrono::steady_clock::time_point last_trim{};

  std::vector<Thread> workers;

  // Nothing is queued or running, so nothing can spawn any more.
  bool quiescent() const {
    return tasks.empty() && blocking_tasks.empty() && busy_workers == 0 && blocking_live == 0;
  }

  // Takes the worker that went idle last off the stack, marked woken; the
  // caller signals it once the mutex is released. Null when none is idle.
  Sleeper* claim_idle_worker() {
    if (idle.empty()) return nullptr;
    Sleeper* sleeper = idle.back();
    idle.pop_back();
    sleeper->woken.store(1, std::memory_order_release);
    return sleeper;
  }

  // Every idle worker, to look again at whether the pool has gone quiet
  // (only while it stops: otherwise an idle worker has nothing to look
  // for). Under the mutex; rare, so it signals there.
  void wake_every_idle_worker() {
    while (Sleeper* sleeper = claim_idle_worker()) sleeper->wake();
  }

  // Takes the blocking thread that went idle last off the stack for queued
  // work, claimed; the caller signals it once the mutex is released. Null
  // when none is idle. Under the mutex.
  std::shared_ptr<BlockingSleeper> claim_idle_blocking_thread() noexcept {
    if (blocking_sleepers.empty()) return nullptr;
    std::shared_ptr<BlockingSleeper> sleeper = std::move(blocking_sleepers.back());
    blocking_sleepers.pop_back();
    sleeper->claimed = true;
    return sleeper;
  }

  // The same, signalled at once (under the mutex: rare paths).
  bool wake_idle_blocking_thread() {
    const std::shared_ptr<BlockingSleeper> sleeper = claim_idle_blocking_thread();
    if (!sleeper) return false;
    sleeper->ready.notify_one();
    return true;
  }

  void wake_every_idle_blocking_thread() {
    while (wake_idle_blocking_thread()) {
    }
  }

  // Blocking work waits that no idle thread has claimed, left there by a
  // thread that could not be started, while the pool could start one more.
  bool waiting_for_thread() const {
    return blocking_tasks.size() > blocking_idle && blocking_live < options.max_blocking_threads;
  }
};

namespace {

// The task's edge: a fresh task context, and no exception gets past it, not
// even one thrown while its line is written.
template <class F>
void run_at_task_edge(F& task) noexcept {
  TaskContextScope context;
  try {
    try {
      task();
    } catch (const std::exception& e) {
      util::log::error("Una tarea terminó con una excepción: {}", e.what());
    } catch (...) {
      util::log::error("Una tarea terminó con una excepción desconocida");
    }
  } catch (...) {
    detail::report_escaped_exception("Una tarea");
  }
  // A task that ran short of memory freed what it held on its way out.
  util::refill_memory_reserve();
}

void run_task(std::function<void()>& task) noexcept { run_at_task_edge(task); }

void worker_main(const std::shared_ptr<TaskPool::State>& state, TaskPool::State::Sleeper& me) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->tasks.empty()) {
      if (state->stopping && state->quiescent()) break;
      me.woken.store(0, std::memory_order_relaxed);
      state->idle.push_back(&me);
      lock.unlock();
      futex_wait_until_set(me.woken);  // off the stack again once woken
      lock.lock();
      continue;
    }
    std::function<void()> task = std::move(state->tasks.front());
    state->tasks.pop_front();
    ++state->busy_workers;
    lock.unlock();
    run_task(task);
    task = nullptr;  // destroy captures outside the lock, but before counting the task done
    lock.lock();
    --state->busy_workers;
    if (state->stopping) {
      state->wake_every_idle_worker();
      state->quiet.notify_all();
    }
  }
  --state->live_workers;
  state->quiet.notify_all();
}

void blocking_main(const std::shared_ptr<TaskPool::State>& state,
                   const std::shared_ptr<TaskPool::State::BlockingSleeper>& me,
                   std::function<void()> first) noexcept {
  std::function<void()> task = std::move(first);
  bool give_back = false;
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (task) {
      lock.unlock();
      run_task(task);
      task = nullptr;
      lock.lock();
    }
    if (state->blocking_tasks.empty()) {
      if (state->stopping) break;
      // A signal of an earlier claim that comes late wakes this sleep for
      // nothing: it sleeps on until claimed again.
      me->claimed = false;
      state->blocking_sleepers.push_back(me);  // room reserved: no throw
      ++state->blocking_idle;
      const auto deadline = std::chrono::steady_clock::now() + state->options.blocking_keep_alive;
      bool timed_out = false;
      while (!me->claimed && !state->stopping && !timed_out) {
        timed_out = me->ready.wait_until(lock, deadline) == std::cv_status::timeout;
      }
      if (!me->claimed) std::erase(state->blocking_sleepers, me);
      --state->blocking_idle;
      if (state->blocking_tasks.empty()) {
        // Woken for a task that a thread just done with its own took first:
        // idle again, for a whole keep alive.
        if (me->claimed && !state->stopping) continue;
        // Retired: the pool shrinks after a burst or a stall. What the
        // burst's work freed stays in the allocator's heaps, which give
        // back only their tops on their own; the retiring thread returns
        // their free pages, at most once a keep alive however many retire
        // together, so a till that has been through a stall does not keep
        // its peak.
        const auto now = std::chrono::steady_clock::now();
        if (!state->stopping && now - state->last_trim >= state->options.blocking_keep_alive) {
          state->last_trim = now;
          give_back = true;
        }
        break;  // retired, or stopping
      }
    }
    task = std::move(state->blocking_tasks.front());
    state->blocking_tasks.pop_front();
  }
  --state->blocking_live;
  // The workers may be waiting for the blocking side to go quiet.
  if (state->stopping) state->wake_every_idle_worker();
  state->quiet.notify_all();
  lock.unlock();
  // Off the pool's lock: a walk of the heaps takes a few milliseconds.
  if (give_back) malloc_trim(0);
}

// A blocking thread started again after launches were left queued: the
// end of the shortage, with how many launches it held back.
void note_blocking_thread_started(TaskPool::State& state) noexcept {
  if (state.unstarted_launches.load(std::memory_order_relaxed) == 0) return;
  const std::size_t waited = state.unstarted_launches.exchange(0, std::memory_order_relaxed);
  if (waited == 0) return;
  try {
    util::log::plain("Hilos para trabajo bloqueante de nuevo disponibles: {} {} en la cola", waited,
                     waited == 1 ? "tarea esperó" : "tareas esperaron");
  } catch (...) {
    detail::report_escaped_exception("El aviso de un hilo");
  }
}

// Starts one blocking thread for work that waits for one (see
// `waiting_for_thread`); a start that fails again leaves the work queued for
// the next try.
void start_waiting_blocking_work(const std::shared_ptr<TaskPool::State>& state) noexcept {
  {
    std::lock_guard lock(state->mutex);
    if (!state->waiting_for_thread()) return;
    ++state->blocking_live;
  }
  bool started = false;
  try {
    auto sleeper = std::make_shared<TaskPool::State::BlockingSleeper>();
    started = Thread::start_detached(state->options.stack_size,
                                     [state, sleeper] { blocking_main(state, sleeper, nullptr); })
                  .has_value();
  } catch (...) {
    started = false;  // no memory for the thread's start
  }
  if (started) {
    note_blocking_thread_started(*state);
    return;
  }
  std::lock_guard lock(state->mutex);
  --state->blocking_live;
  if (state->stopping) state->wake_every_idle_worker();
  state->quiet.notify_all();
}

}  // namespace

TaskPool::TaskPool(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::expected<std::unique_ptr<TaskPool>, std::string> TaskPool::create(TaskPoolOptions options) {
  if (options.workers == 0) options.workers = logical_processor_count();
  if (options.max_blocking_threads == 0) options.max_blocking_threads = 1;
  std::unique_ptr<TaskPool> pool;
  try {
    auto state = std::make_shared<State>();
    state->options = options;
    pool.reset(new TaskPool(state));
    state->workers.reserve(options.workers);
    state->idle.reserve(options.workers);  // a worker going idle never allocates
    state->blocking_sleepers.reserve(options.max_blocking_threads);
    TRY(pool->start_workers());
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));  // the destructor stops the workers already started
  }
  return pool;
}

std::expected<void, std::string> TaskPool::start_workers() {
  const std::shared_ptr<State>& state = state_;
  const TaskPoolOptions& options = state->options;
  for (std::size_t i = 0; i < options.workers; ++i) {
    State::Sleeper* me = nullptr;
    {
      std::lock_guard lock(state->mutex);
      me = &state->sleepers.emplace_back();  // a deque: earlier ones stay where they are
      ++state->live_workers;
    }
    auto thread = Thread::start(options.stack_size, [state, me] { worker_main(state, *me); });
    if (!thread) {
      {
        std::lock_guard lock(state->mutex);
        --state->live_workers;
      }
      return std::unexpected(std::move(thread.error()));  // the destructor stops the workers already started
    }
    std::lock_guard lock(state->mutex);
    state->workers.push_back(std::move(*thread));  // room reserved: no throw
  }
  return {};
}

TaskPool::~TaskPool() {
  start_waiting_blocking_work(state_);
  std::vector<Thread> workers;
  {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake_every_idle_worker();
    state_->wake_every_idle_blocking_thread();
    state_->quiet.wait(lock, [&] { return state_->quiescent() && state_->live_workers == 0; });
    workers = std::move(state_->workers);
  }
  for (Thread& t : workers) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  bool waiting = false;
  State::Sleeper* woken = nullptr;
  {
    std::lock_guard lock(state_->mutex);
    state_->tasks.push_back(std::move(task));
    woken = state_->claim_idle_worker();  // none idle: a busy worker takes it when done
    waiting = state_->waiting_for_thread();
  }
  // Signalled once the mutex is free: the worker runs at once instead of
  // waking only to wait for the lock. A late signal to a worker that has
  // gone idle again only sends it back to sleep.
  if (woken != nullptr) woken->wake();
  // Nearly always nothing waits for a blocking thread: no second lock.
  if (waiting) start_waiting_blocking_work(state_);
}

void TaskPool::spawn_blocking(std::function<void()> task) { (void)spawn_blocking_queued(std::move(task), true); }

std::expected<void, std::string> TaskPool::spawn_blocking_or_fail(std::function<void()> task) {
  return spawn_blocking_queued(std::move(task), false);
}

std::expected<void, std::string> TaskPool::spawn_blocking_queued(std::function<void()> task, bool queue_unstarted) {
  std::unique_lock lock(state_->mutex);
  // An idle thread not yet claimed by a queued task takes it; otherwise a new
  // thread starts with it, unless the pool is at its limit.
  if (!state_->blocking_sleepers.empty() || state_->blocking_live >= state_->options.max_blocking_threads) {
    state_->blocking_tasks.push_back(std::move(task));
    const std::shared_ptr<State::BlockingSleeper> claimed = state_->claim_idle_blocking_thread();
    lock.unlock();
    if (claimed) claimed->ready.notify_one();
    return {};
  }
  ++state_->blocking_live;
  lock.unlock();
  // The task is shared with the fallback below: if the thread cannot start,
  // it is queued for the next blocking thread instead of being lost, and the
  // pool tries again to start one at its next spawn.
  std::shared_ptr<std::function<void()>> shared;
  std::string failure;
  try {
    shared = std::make_shared<std::function<void()>>(std::move(task));
    auto sleeper = std::make_shared<State::BlockingSleeper>();
    auto started = Thread::start_detached(state_->options.stack_size, [state = state_, shared, sleeper] {
      blocking_main(state, sleeper, std::move(*shared));
    });
    if (started) {
      note_blocking_thread_started(*state_);
      return {};
    }
    failure = std::move(started.error());
  } catch (const std::bad_alloc& e) {
    failure = e.what();
  }
  if (!queue_unstarted) {
    lock.lock();
    --state_->blocking_live;
    if (state_->stopping) state_->wake_every_idle_worker();
    state_->quiet.notify_all();
    return std::unexpected(std::move(failure));
  }
  try {
    if (state_->unstarted_launches.fetch_add(1, std::memory_order_relaxed) == 0) {
      util::log::error("No se pudo iniciar un hilo para trabajo bloqueante: {}", failure);
    }
  } catch (...) {
    detail::report_escaped_exception("El arranque de un hilo");
  }
  lock.lock();
  --state_->blocking_live;
  if (state_->stopping) state_->wake_every_idle_worker();
  state_->quiet.notify_all();
  // Without memory to queue it the task is dropped here, and its caller
  // learns it from the exception.
  state_->blocking_tasks.push_back(shared ? std::move(*shared) : std::move(task));
  state_->wake_idle_blocking_thread();
  return {};
}

std::size_t TaskPool::worker_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->workers.size();
}

std::size_t TaskPool::idle_worker_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->idle.size();
}

std::size_t TaskPool::blocking_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->blocking_live;
}

std::size_t TaskPool::idle_blocking_thread_count() const {
  std::lock_guard lock(state_->mutex);
  // An idle thread a queued task has already claimed is off the stack.
  return state_->blocking_sleepers.size();
}

void detail::run_task_here(void (*run)(void*), void* task) noexcept {
  auto call = [run, task] { run(task); };
  run_at_task_edge(call);
}

namespace {

std::mutex g_pool_mutex;                  // serialises building the pool
std::atomic<TaskPool*> g_pool{nullptr};  // never destroyed: detached tasks may run until the process ends

}  // namespace

std::expected<void, std::string> init_pool(TaskPoolOptions options) {
  std::lock_guard lock(g_pool_mutex);
  if (g_pool.load() != nullptr) return std::unexpected(std::string("el runtime de tareas ya existe"));
  auto created = TRY(TaskPool::create(options));
  g_pool.store(created.release());
  return {};
}

TaskPool& pool() {
  if (TaskPool* existing = g_pool.load(std::memory_order_acquire)) return *existing;
  std::lock_guard lock(g_pool_mutex);
  if (g_pool.load() == nullptr) {
    auto created = TaskPool::create();
    if (!created) util::fatal("No se pudo crear el runtime de tareas: " + created.error());
    g_pool.store(created->release());
  }
  return *g_pool.load();
}

std::size_t logical_processor_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

}  // namespace belmo::runtime
