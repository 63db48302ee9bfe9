// The daily check of recent business days against the backend.
//
// - `reconcile_day` compares one business day of this till's sales (the hot
//   table and the history together) with the backend's ("sales/reconcile"),
//   voids here what the backend voided, queues again what it never received,
//   records the outcome in the day's daily_totals row and reports a day that
//   does not match in the error log.
// - `reconcile_recent_days` rebuilds the compacted days a later void marked,
//   then reconciles each of the last `days` business days that is neither
//   verified nor compacted.
// - `daily_reconciliation_pass`, the daily step of the hourly maintenance
//   cycle: once per business day, and only until a pass leaves no day
//   unresolved, it runs the above for seven days, then the compaction of old
//   verified days, and stores the day in last_reconcile_day.
//
// They run on the maintenance task, inside the session's business scope and
// under the read side of the business-switch lock, and block it; one day, one
// request, one statement at a time. They never fail: everything goes to the
// console or the error log.
#pragma once

#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace belmo::live {

struct ReconcileSummary {
  unsigned reviewed = 0;    // the backend answered and the answer was applied
  unsigned unresolved = 0;  // status unreadable, or a failure worth retrying this day
  unsigned rejected = 0;    // the backend refused the reconciliation

  friend bool operator==(const ReconcileSummary&, const ReconcileSummary&) = default;
};

// Success when the backend answered and its answer was applied and recorded,
// whether the day matched or not; the error of the window, the local reads or
// the request otherwise (a failed request is also stamped on the day's row).
std::expected<void, http::CommandError> reconcile_day(std::string_view day);

ReconcileSummary reconcile_recent_days(unsigned days);

void daily_reconciliation_pass();

// The backend's total as stored in server_total: rounded half away from
// zero, held at the ends of the 64-bit range, 0 for not-a-number.
std::int64_t stored_server_total(double total);

}  // namespace belmo::live
