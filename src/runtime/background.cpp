#include "runtime/background.hpp"

#include <atomic>
#include <utility>

namespace belmo::runtime {

namespace {
thread_local WorkKind t_kind = WorkKind::Command;
// The threads marked now.
std::atomic<int> g_marked{0};

void remark(WorkKind from, WorkKind to) noexcept {
  const bool was = from != WorkKind::Command, is = to != WorkKind::Command;
  if (was != is) g_marked.fetch_add(is ? 1 : -1, std::memory_order_relaxed);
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

}  // namespace belmo::runtime
