// The pending period amounts ("get_pending_period_amounts"): how much of a
// period's sales and expenses still waits in the outbox. A sale whose create
// is queued adds; a voided sale whose void is queued (and whose create is
// not) subtracts, so the sums may be negative; an expense whose create is
// queued adds. A dead row counts as queued, except a sale create the backend
// refused because it already holds a different sale under that id.
//
// Built on the period summary's frame (period.hpp): same bounds, window,
// statements, business-day rule and held sums. Blocking; any thread; the
// outbox is read before the sales, with no transaction. Failures print
// "Resumen del periodo — {what}: {error}" in red and are
// CommandError::Unknown.
#pragma once

#include "modules/history/period.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

namespace belmo::history {

using IdSet = std::unordered_set<std::string>;

// The entity ids of the outbox rows of (entity, op), dead ones included
// unless their error is the backend's "Ya existe una venta con ese id y
// contenido distinto".
PeriodResult<IdSet> pending_upload_ids(const db::SharedPool& pool, std::string_view entity, std::string_view op);

struct PendingSalesTotals {
  records::SalesTotals sales;
  std::int64_t pending_sale_count = 0;  // the active queued creates counted
};

// The signed sums of the distinct hot and archived sales of business days
// from from_day to to_day: an active sale in `creates` adds, a voided sale in
// `voids` but not in `creates` subtracts; any other sale, and one whose
// created_at is unreadable, is left out without a line.
PendingSalesTotals pending_sales_totals(std::string_view from_day, std::string_view to_day,
                                        std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                                        const IdSet& creates, const IdSet& voids);

// The command body.
PeriodResult<records::PendingPeriodAmounts> get_pending_period_amounts(std::string_view from, std::string_view to);

}  // namespace belmo::history
