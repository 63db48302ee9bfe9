// What the application of one remote event ends in, and the task-local flag
// that keeps an application from printing. Shared by the pipeline, the
// ledger, the appliers and the sync runner that counts the outcomes.
//
// Plain data and task-local flags: any thread; the flag belongs to the task
// that sets it.
#pragma once

#include "runtime/task_local.hpp"

#include <cstdint>
#include <string_view>

namespace belmo::sync {

enum class ApplyOutcome : std::uint8_t {
  Applied = 0,    // the change is now in the local data (recorded)
  Skipped = 1,    // nothing to apply (recorded, except after a rewind's "leave unapplied")
  Deferred = 2,   // held back behind local edits (recorded)
  Parked = 3,     // failed; kept in parked_events for a later pass
  NotParked = 4,  // failed, and parking it failed too: the page stops here
};

std::string_view outcome_name(ApplyOutcome outcome);

// PRINTS_SUPPRESSED: while set in a task, the order appliers and the
// deferral print no kitchen or delivery ticket. Absent counts as false.
inline runtime::TaskLocal<bool> kPrintsSuppressed;

// Whether the running task has PRINTS_SUPPRESSED set.
bool prints_suppressed();

// Runs `work` with PRINTS_SUPPRESSED set to `suppress` (when false, the flag
// is left as it is).
template <class F>
decltype(auto) with_prints_suppressed(bool suppress, F&& work) {
  if (!suppress) return std::forward<F>(work)();
  runtime::TaskLocal<bool>::Guard guard(kPrintsSuppressed, true);
  return std::forward<F>(work)();
}

}  // namespace belmo::sync
