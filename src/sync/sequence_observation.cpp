#include "sync/sequence_observation.hpp"

#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/task_pool.hpp"
#include "util/log.hpp"

#include <thread>

namespace belmo::sync {

namespace {

// The reply's events are exactly the ones after the cursor, ending at seq.
bool follows_cursor(std::int64_t cursor, std::int64_t seq, const std::pair<std::int64_t, std::int64_t>& written) {
  const auto [first, count] = written;
  if (count <= 0 || first != cursor + 1) return false;  // cursor < seq, so cursor + 1 cannot overflow
  std::int64_t span = 0;
  if (__builtin_sub_overflow(seq, first, &span)) return false;
  return span == count - 1;
}

}  // namespace

void note_write_seq(std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written) {
  if (written) outbox::mark_sequence_supported();
  const std::optional<std::int64_t> cursor = config::config_snapshot().sync_seq;
  if (!cursor || seq <= *cursor) return;
  if (written && follows_cursor(*cursor, seq, *written)) {
    // A lost race (another writer moved the cursor meanwhile) is dropped:
    // the next reply or pull puts the cursor right.
    (void)config::compare_and_set_sync_seq(*cursor, seq);
    return;
  }
  outbox::request_pull();
}

std::atomic<bool>& pull_scheduled() {
  static std::atomic<bool> flag{false};
  return flag;
}

void schedule_pull_after_window(std::chrono::milliseconds rest, PullPass pass) {
  if (pull_scheduled().exchange(true)) return;
  // The pool is built on first use, so there always is a runtime to run on.
  runtime::pool().spawn_blocking([rest, pass = std::move(pass)] { pull_after_debounce(rest, pass); });
}

void pull_after_debounce(std::chrono::milliseconds rest, const PullPass& pass) {
  std::this_thread::sleep_for(rest + kDelayedPullMargin);
  pull_scheduled().store(false);
  if (!pass) return;
  auto done = pass();
  if (!done) util::log::warn("[sync] bajada agendada tras la ventana anti-rebote falló: {}", done.error());
}

namespace testing {
void reset_sequence_observation() { pull_scheduled().store(false); }
}  // namespace testing

}  // namespace belmo::sync
