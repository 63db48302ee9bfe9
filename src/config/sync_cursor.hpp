// The sync cursor of the open business in the settings: advancing and
// compare-and-set of `sync_seq`, the reset for a demanded full download, and
// the one-time rewind with its retries. Each operation is one holding of the
// settings lock (test and change are atomic) and, when it changes a cursor
// key, refreshes the open business's copy in `business_sync_cursors` and
// saves before releasing it (the one "unsaved" operation leaves the save to
// the next one). Any thread; never fails (a failed save is only
// reported on the error stream).
#pragma once

#include <cstdint>
#include <optional>

namespace belmo::config {

// How far a rewind reaches back: from `sync_seq` for the first rewind, from
// the previous ceiling for a further one.
inline constexpr std::int64_t kSeqRewindWindow = 2000;

struct SeqRewindOutcome {
  bool applied = false;
  std::int64_t ceiling = 0;     // the new `seq_rewind_ceiling` (when applied)
  std::int64_t new_cursor = 0;  // the new `sync_seq` (when applied)

  bool operator==(const SeqRewindOutcome&) const = default;
};

// Raises `sync_seq` to `seq`; true when it changed (none counts as lower).
bool advance_sync_seq(std::int64_t seq);

// Moves `sync_seq` from `expected` to `desired` when it holds exactly
// `expected` and `expected < desired`; a cursor that is none never moves.
bool compare_and_set_sync_seq(std::int64_t expected, std::int64_t desired);

// The same move, left for the next save (update_config_unsaved): for the
// moves over this till's own writes, whose loss only has the next pull fetch
// them again and skip them as its own.
bool compare_and_set_sync_seq_unsaved(std::int64_t expected, std::int64_t desired);

// `sync_seq` raised to at least `seq`, `bootstrapped` false; always saves.
void reset_bootstrap_from_seq(std::int64_t seq);

std::optional<std::int64_t> seq_rewind_ceiling();

// The one-time rewind: unless already done, marks it done and, when a
// cursor exists, moves it back by the window (not below `floor`, not below
// 0, never up) and records the old cursor as the ceiling.
SeqRewindOutcome start_seq_rewind(std::optional<std::int64_t> floor);

// A further rewind, only when one was requested with
// `mark_seq_rewind_retry`: clears the request and, when a cursor and a
// ceiling exist, raises the ceiling to the cursor and moves the cursor to
// the window below the old ceiling.
SeqRewindOutcome retry_seq_rewind(std::optional<std::int64_t> floor);

// Requests a further rewind once a rewind with a ceiling was done.
void mark_seq_rewind_retry();

// Always saves, also when the value does not change.
void set_resync_prune_pending(bool pending);

}  // namespace belmo::config
