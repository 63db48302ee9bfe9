// What the sync runner learns from the sequence headers of every backend
// reply, and the delayed pull that the anti-bounce window of a pull pass
// schedules.
//
// - `note_write_seq` is the API client's write-sequence listener (start-up
//   hands it to install_sequence_capability_listener): when the events of a
//   reply directly follow the open business's `sync_seq`, they are this
//   till's own write and the cursor moves over them (unless a remote change
//   is noted: then a pull reads them, see own_changes.hpp); when the reply is beyond
//   the cursor in any other way, another till wrote and the drain loop is
//   asked for a pull (PULL_REQUESTED, the drain signal, "sync-queue-changed").
//   The moves over its own writes save the settings at most once in
//   kOwnWriteSaveInterval; one in between is saved with the next save.
// - PULL_SCHEDULED: true while one delayed pull sleeps; at most one is
//   pending at any time.
//
// Any thread, no lock of its own: the cursor is read and moved under the
// settings lock inside the config layer; the flags are single atomics. The
// delayed pull sleeps on a blocking thread of the task pool, holding nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace belmo::sync {

// One reply's "x-sync-seq" and, when both were numbers, the range
// ("x-sync-seq-first", "x-sync-seq-count") of the events it wrote.
void note_write_seq(std::int64_t seq, std::optional<std::pair<std::int64_t, std::int64_t>> written);

// PULL_SCHEDULED.
std::atomic<bool>& pull_scheduled();

// A pull pass of the open business: success, or the text of its failure.
using PullPass = std::function<std::expected<void, std::string>()>;

// The moves of the cursor over this till's own writes save the settings file
// at most once in this time; the others are saved with the next save.
inline constexpr std::chrono::milliseconds kOwnWriteSaveInterval{1000};

// Extra wait after the anti-bounce window so the delayed pass falls just
// outside it.
inline constexpr std::chrono::milliseconds kDelayedPullMargin{50};

// Schedules one delayed pull that runs `pass` after `rest` (the rest of the
// window) plus the margin; does nothing while one is already pending.
void schedule_pull_after_window(std::chrono::milliseconds rest, PullPass pass);

// The body of the delayed pull: sleeps `rest` plus the margin, clears
// PULL_SCHEDULED, runs `pass` and reports its failure on the error stream.
// Blocks the calling thread.
void pull_after_debounce(std::chrono::milliseconds rest, const PullPass& pass);

namespace testing {
// PULL_SCHEDULED back to false and no move over own writes saved yet, as at
// process start. Tests only, once every delayed pull they scheduled has
// ended.
void reset_sequence_observation();
}  // namespace testing

}  // namespace belmo::sync
