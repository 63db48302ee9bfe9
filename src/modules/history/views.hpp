// What the history screens read: a month's day totals, one day's stored
// summary, the day view (the day's sales from sales.sqlite, or from the
// backend when the day was compacted, with the credit-note state of its
// voided invoiced sales refreshed) and the remote day probe (the backend's
// count of a day beside the local one, changing nothing).
//
// The date argument of these views names an instant: an RFC 3339 date-time
// with an offset ("T", "t" or a blank between date and time; "Z", "UTC" in
// any case or a numeric offset). The day key of the summary, the day view's
// status and the probe is that instant's plain local date (no 03:00 shift);
// the backend is asked for the day at 12:00:00 UTC of that key.
//
// Blocking; call from a task thread. No state of their own: the credit-note
// memories they touch are the sales module's.
#pragma once

#include "modules/history/repository.hpp"
#include "records/history_records.hpp"
#include "records/sale_record.hpp"
#include "util/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace belmo::history {

inline constexpr std::string_view kInvalidDateFormat = "Invalid date format";

// The instant the date argument names; none when the text is no date-time.
std::optional<util::Instant> read_history_date(std::string_view text);

// 12:00:00 UTC of a "%Y-%m-%d" day key. A day that does not read prints
// "Día contable inválido '…': …" in red and gives Unknown.
Result<util::Instant> business_day_noon(std::string_view day);

// The stored summary of the local date of `at`, none when it has no row.
Result<std::optional<records::DailySummary>> daily_summary(SaleHistoryRepository& repository, util::Instant at);

// The sales of the business day of `at`, newest first. An empty local day
// whose status is "compacted" is asked from the backend (a failure there is
// logged and gives an empty list, never an error). Only the history's own
// reads fail the view.
Result<std::vector<records::Sale>> sales_by_day(SaleHistoryRepository& repository, util::Instant at);

// The same view as the reply's text: what `json::to_json_array_text` gives
// for the list `sales_by_day` answers, written from the rows, with the
// credit-note refresh applied to it. The list itself (for `reply_list`) when
// the day is empty locally (it may be the backend's), when the history does
// not give it as text, or when a refreshed state is not UTF-8.
using DayList = std::variant<std::string, std::vector<records::Sale>>;
Result<DayList> sales_by_day_listed(SaleHistoryRepository& repository, util::Instant at);

// The backend's day beside the local one. A failed backend request is
// reported inside the record; only the local reads fail the probe.
Result<records::RemoteDayProbe> probe_remote_day(SaleHistoryRepository& repository, util::Instant at);

}  // namespace belmo::history
