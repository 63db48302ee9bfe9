#include "runtime/background.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace belmo::runtime {

namespace {
thread_local WorkKind t_kind = WorkKind::Command;
// Whether the thread runs a command that began (its own passes belong to it).
thread_local bool t_in_command = false;
// The threads marked now.
std::atomic<int> g_marked{0};

// Where the orderly end waits for the marked threads' count to fall to zero,
// and where a thread that must not begin its work stays.
struct Ending {
  std::mutex mutex;
  std::condition_variable changed;
};

Ending& ending() {
  static auto* e = new Ending();  // never destroyed: marks may end during static teardown
  return *e;
}

std::atomic<bool> g_ending{false};

void remark(WorkKind from, WorkKind to) noexcept {
  const bool was = from != WorkKind::Command, is = to != WorkKind::Command;
  if (was == is) return;
  if (!is) {
    if (g_marked.fetch_sub(1) == 1 && g_ending.load()) {
      Ending& e = ending();
      std::lock_guard lock(e.mutex);
      e.changed.notify_all();
    }
    return;
  }
  if (!g_ending.load()) {
    g_marked.fetch_add(1);
    // The end may have begun in between: it then counts this thread as begun
    // (the increment came first) or sees it stop below.
    if (!g_ending.load() || t_in_command) return;
    g_marked.fetch_sub(1);
  } else if (t_in_command) {
    g_marked.fetch_add(1);
    return;
  }
  // Not begun: the thread waits here, holding nothing it took for the work,
  // until the process exits.
  Ending& e = ending();
  std::unique_lock lock(e.mutex);
  e.changed.notify_all();
  for (;;) e.changed.wait(lock);
}
}  // namespace

WorkKind work_kind() noexcept { return t_kind; }

bool unawaited_work_running() noexcept { return g_marked.load(std::memory_order_relaxed) > 0; }

BackgroundWorkScope::BackgroundWorkScope(bool background) noexcept
    : BackgroundWorkScope(background ? WorkKind::Background : WorkKind::Command) {}

BackgroundWorkScope::BackgroundWorkScope(WorkKind kind) noexcept : saved_(std::exchange(t_kind, kind)) {
  remark(saved_, kind);
}

BackgroundWorkScope::~BackgroundWorkScope() {
  remark(t_kind, saved_);
  t_kind = saved_;
}

void begin_orderly_end() noexcept { g_ending.store(true); }

bool orderly_end_begun() noexcept { return g_ending.load(); }

bool wait_for_unawaited_work(std::chrono::steady_clock::time_point deadline) {
  Ending& e = ending();
  std::unique_lock lock(e.mutex);
  return e.changed.wait_until(lock, deadline, [] { return g_marked.load() == 0; });
}

CommandRun::CommandRun() noexcept : begun_(!g_ending.load()), saved_(t_in_command) {
  if (begun_) t_in_command = true;
}

CommandRun::~CommandRun() { t_in_command = saved_; }

}  // namespace belmo::runtime
