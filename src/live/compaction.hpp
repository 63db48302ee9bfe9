// The compaction of verified days: once the backend confirmed a day and the
// day is more than 90 days old, its sales and items leave the history store
// (sales.sqlite) and only its daily_totals row stays, marked 'compacted'
// with its figures as they were. Run by the daily reconciliation pass after
// a pass that left no day unresolved.
//
// Blocking; runs on the maintenance task inside its business scope. Each
// day's deletions and status change form one transaction of the history.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <expected>

namespace belmo::live {

struct CompactionSummary {
  std::uint64_t days = 0;    // days compacted
  std::uint64_t sales = 0;   // sales deleted from the history, over all days
  std::uint64_t failed = 0;  // days skipped after an error (each printed in red)

  friend bool operator==(const CompactionSummary&, const CompactionSummary&) = default;
};

// Fails only when the history cannot be opened or the verified days cannot
// be listed; nothing was changed then.
std::expected<CompactionSummary, http::CommandError> compact_verified_days();

}  // namespace belmo::live
