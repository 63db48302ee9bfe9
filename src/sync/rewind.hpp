// Creates inside a rewound sequence window. While a pull re-reads a window
// of sequence numbers after a rewind of its cursor, the local data is taken
// as up to date: an in-window event takes effect only when it would create
// a product, order, supplier or expense that is missing here and that the
// server, read by id, confirms is still alive, and then from the server's
// current record. An entity the server cannot read by id yet leaves the
// event unapplied and flags the rewind to be retried.
//
// Process-wide memory (each part behind its own lock, held only for one
// lookup or assignment): the verdicts of entities judged gone or not
// readable by id (REWIND_VERDICTS, emptied by the pull before it retries a
// rewind), and the instants of the last unanswered and of the last failed
// confirmation, which spare the window 60 s and 15 s of further reads.
//
// Blocking; runs in the task of a sync pass, inside its business scope, one
// event at a time. It writes nothing to the local database.
#pragma once

#include "records/sync_event.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace belmo::sync {

struct RewindDecision {
  enum class Kind { SkipAsApplied, LeaveUnapplied, ApplyReplacement };
  Kind kind = Kind::SkipAsApplied;
  std::optional<records::Event> replacement;  // ApplyReplacement only
};

// What the server's confirmation of one entity said.
enum class RewindVerdict : std::uint8_t { Alive = 0, Gone = 1, Unreachable = 2, Failed = 3, ReadByIdMissing = 4 };

// The time limit of one confirmation read.
inline constexpr std::chrono::seconds kRewindConfirmLimit{3};

RewindDecision confirm_rewound_create(const records::Event& event);

// Forgets every remembered verdict; the pull calls it just before it moves
// the cursor back for a retried rewind.
void clear_rewind_verdicts();

namespace testing {
// Forgets the verdicts and both instants, and restores the clock.
void reset_rewind_state();
// Replaces the monotonic clock the two gates read; empty restores it.
void set_rewind_clock(std::function<std::chrono::steady_clock::time_point()> clock);
}  // namespace testing

}  // namespace belmo::sync
