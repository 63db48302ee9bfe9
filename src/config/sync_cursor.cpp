#include "config/sync_cursor.hpp"

#include "config/store.hpp"

#include <algorithm>
#include <limits>

namespace belmo::config {
namespace {

std::int64_t minus_window(std::int64_t value) {
  constexpr auto lowest = std::numeric_limits<std::int64_t>::min();
  return value < lowest + kSeqRewindWindow ? lowest : value - kSeqRewindWindow;
}

// Every cursor change ends the same way: the open business's copy follows
// the flat keys, then the record is saved (by update_config).
bool stored(Config& c) {
  c.store_business_cursor();
  return true;
}

// The compare-and-set on the record, under the lock.
bool move_from(Config& c, std::int64_t expected, std::int64_t desired) {
  if (!c.sync_seq || *c.sync_seq != expected || expected >= desired) return false;
  c.sync_seq = desired;
  return stored(c);
}

}  // namespace

bool advance_sync_seq(std::int64_t seq) {
  bool changed = false;
  update_config([&](Config& c) {
    if (c.sync_seq && *c.sync_seq >= seq) return false;
    c.sync_seq = seq;
    changed = true;
    return stored(c);
  });
  return changed;
}

bool compare_and_set_sync_seq(std::int64_t expected, std::int64_t desired) {
  bool moved = false;
  update_config([&](Config& c) { return moved = move_from(c, expected, desired); });
  return moved;
}

bool compare_and_set_sync_seq_unsaved(std::int64_t expected, std::int64_t desired) {
  bool moved = false;
  update_config_unsaved([&](Config& c) { return moved = move_from(c, expected, desired); });
  return moved;
}

void reset_bootstrap_from_seq(std::int64_t seq) {
  update_config([&](Config& c) {
    if (!c.sync_seq || *c.sync_seq < seq) c.sync_seq = seq;
    c.bootstrapped = false;
    return stored(c);
  });
}

std::optional<std::int64_t> seq_rewind_ceiling() { return config_snapshot().seq_rewind_ceiling; }

SeqRewindOutcome start_seq_rewind(std::optional<std::int64_t> floor) {
  SeqRewindOutcome outcome;
  update_config([&](Config& c) {
    if (c.seq_rewind_done == true) return false;
    c.seq_rewind_done = true;
    if (c.sync_seq) {
      const std::int64_t cursor = *c.sync_seq;
      std::int64_t target = std::max(floor.value_or(0), minus_window(cursor));
      target = std::max<std::int64_t>(target, 0);
      // Never raises the cursor; for a negative cursor this leaves it as it is.
      target = std::min(target, cursor);
      c.seq_rewind_ceiling = cursor;
      c.sync_seq = target;
      outcome = SeqRewindOutcome{.applied = true, .ceiling = cursor, .new_cursor = target};
    }
    return stored(c);
  });
  return outcome;
}

SeqRewindOutcome retry_seq_rewind(std::optional<std::int64_t> floor) {
  SeqRewindOutcome outcome;
  update_config([&](Config& c) {
    if (c.seq_rewind_retry != true) return false;
    c.seq_rewind_retry = false;
    if (c.sync_seq && c.seq_rewind_ceiling) {
      const std::int64_t cursor = *c.sync_seq;
      const std::int64_t old_ceiling = *c.seq_rewind_ceiling;
      const std::int64_t ceiling = std::max(cursor, old_ceiling);
      // The window is measured from the old ceiling, not the new one.
      std::int64_t target = std::max(floor.value_or(0), minus_window(old_ceiling));
      target = std::max<std::int64_t>(target, 0);
      target = std::min(target, old_ceiling);
      // Within 0..cursor; a negative cursor (an empty range) stays as it is.
      if (target < 0) target = 0;
      if (target > cursor) target = cursor;
      c.seq_rewind_ceiling = ceiling;
      c.sync_seq = target;
      outcome = SeqRewindOutcome{.applied = true, .ceiling = ceiling, .new_cursor = target};
    }
    return stored(c);
  });
  return outcome;
}

void mark_seq_rewind_retry() {
  update_config([](Config& c) {
    if (c.seq_rewind_done != true || !c.seq_rewind_ceiling || c.seq_rewind_retry == true) return false;
    c.seq_rewind_retry = true;
    return stored(c);
  });
}

void set_resync_prune_pending(bool pending) {
  update_config([&](Config& c) {
    c.resync_prune_pending = pending;
    return stored(c);
  });
}

}  // namespace belmo::config
