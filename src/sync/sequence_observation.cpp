#include "sync/sequence_observation.hpp"

#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/task_pool.hpp"
#include "sync/own_changes.hpp"
#include "util/log.hpp"

#include <limits>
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

// The steady-clock time (in its ticks) of the last save of a move over own
// writes; none yet: the lowest value.
std::atomic<std::chrono::steady_clock::rep>& last_own_write_save() {
  static std::atomic<std::chrono::steady_clock::rep> at{std::numeric_limits<std::chrono::steady_clock::rep>::min()};
  return at;
}

// Whether this move is the one to save: the first after kOwnWriteSaveInterval.
bool own_write_save_due() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  auto last = last_own_write_save().load();
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kOwnWriteSaveInterval).count();
  while (last == std::numeric_limits<std::chrono::steady_clock::rep>::min() || now - last >= interval) {
    if (last_own_write_save().compare_exchange_weak(last, now)) return true;
  }
  return false;
}

}  // namespace

void note_write_seq(std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written) {
  if (written) outbox::mark_sequence_supported();
  const std::optional<std::int64_t> cursor = config::config_snapshot().sync_seq;
  if (!cursor || seq <= *cursor) return;
  // While a remote change is noted, an own event may have to be stated
  // again when it is read: the pull reads it rather than the cursor
  // stepping over it.
  if (written && follows_cursor(*cursor, seq, *written) && !remote_changes_noted()) {
    // A lost race (another writer moved the cursor meanwhile) is dropped:
    // the next reply or pull puts the cursor right. A run of sales saves the
    // settings file once a second, not once each: the moves in between
    // reach it with the next save of any kind (a pull pass saves at its
    // end, the process at its exit). Lost with the process, a move only has
    // the next pull fetch these events again and skip them as this till's
    // own.
    if (own_write_save_due()) {
      (void)config::compare_and_set_sync_seq(*cursor, seq);
    } else {
      (void)config::compare_and_set_sync_seq_unsaved(*cursor, seq);
    }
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
void reset_sequence_observation() {
  pull_scheduled().store(false);
  last_own_write_save().store(std::numeric_limits<std::chrono::steady_clock::rep>::min());
}
}  // namespace testing

}  // namespace belmo::sync
