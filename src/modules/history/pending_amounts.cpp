/*
 * Works out what the queued uploads would still change in a period's sums.
 * get_pending_period_amounts opens the period, collects the queued create and void ids, and lets
 * pending_sales_totals sign each distinct sale through a SalesTally; expenses go a separate way,
 * through rows already limited to queued creates. The first failed step ends the command with its
 * error.
 */
#include "modules/history/pending_amounts.hpp"

#include "outbox/rows.hpp"
#include "http/db_failure.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace belmo::history {
namespace {

// The backend's refusal of a sale id it already holds with other content.
constexpr std::string_view kSaleAlreadyHeld = "Ya existe una venta con ese id y contenido distinto";

constexpr std::string_view kQueueLead = "Resumen del periodo — cola de subida: ";

}  // namespace

PeriodResult<IdSet> pending_upload_ids(const db::SharedPool& pool, std::string_view entity, std::string_view op) {
  auto lease = pool->acquire();
  if (!lease) return http::db_failure(kQueueLead, lease.error());
  // The wildcards let the refusal match anywhere inside a longer stored error text.
  const std::string pattern = "%" + std::string(kSaleAlreadyHeld) + "%";
  auto ids = outbox::queued_entity_ids(lease->connection(), entity, op, pattern);
  if (!ids) return http::db_failure(kQueueLead, ids.error());
  return IdSet(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

PendingSalesTotals pending_sales_totals(std::string_view from_day, std::string_view to_day,
                                        std::span<const PeriodSaleRow> hot, std::span<const PeriodSaleRow> archived,
                                        const IdSet& creates, const IdSet& voids) {
  SalesTally tally;
  std::int64_t pending = 0;
  for_each_distinct_sale(hot, archived, [&](const PeriodSaleRow& row) {
    // A sale queued both ways was created and voided before its upload: it
    // is taken as a create, so it counts once when active and never when
    // voided.
    const bool adds = creates.contains(row.id);
    const bool voided = is_voided_status(row.status);
    // A queued void matters only once the row itself is voided; an active sale without a queued
    // create is passed over.
    if (!adds && !(voids.contains(row.id) && voided)) return;
    const auto day = sale_business_day(row);
    if (!day || *day < from_day || *day > to_day) return;
    if (adds) {
      if (voided) return;
      tally.add_sale(row.total, payment_key(row.payment_method), +1);
      ++pending;
    } else {
      // An active queued create of 500 and a queued void of 800 under one method give a total of
      // -300 and a sale count of 0, while pending stays 1.
      tally.add_sale(row.total, payment_key(row.payment_method), -1);
    }
  });
  return PendingSalesTotals{tally.totals(), pending};
}

PeriodResult<records::PendingPeriodAmounts> get_pending_period_amounts(std::string_view from, std::string_view to) {
  auto frame = TRY(open_period(from, to));
  auto creates = TRY(pending_upload_ids(frame.main, records::kinds::sale, "create"));
  auto voids = TRY(pending_upload_ids(frame.main, records::kinds::sale, "delete"));

  records::PendingPeriodAmounts amounts;
  // With no sale queued either way, neither sales table is read and the sales sums keep their
  // defaults.
  if (!creates.empty() || !voids.empty()) {
    auto hot = TRY(period_hot_sales(frame.main, frame.lo, frame.hi));
    auto archived = TRY(period_archived_sales(frame.history, frame.lo, frame.hi));
    auto pending = pending_sales_totals(frame.from_day, frame.to_day, hot, archived, creates, voids);
    amounts.sales = std::move(pending.sales);
    amounts.pending_sale_count = pending.pending_sale_count;
  }

  auto rows = TRY(period_expense_rows(frame.main, frame.lo, frame.hi, ExpenseSelection::QueuedCreate));
  std::vector<records::ExpenseAmountRow> kept;
  for (auto& row : rows) {
    // A date that cannot be read is taken as outside the period, so such a row enters neither the
    // count nor the totals.
    if (expense_in_period(frame.from, frame.to, row.date).value_or(false)) kept.push_back(std::move(row));
  }
  amounts.pending_expense_count = static_cast<std::int64_t>(kept.size());
  amounts.expenses = period_expense_totals(frame.from, frame.to, kept);
  return amounts;
}

}  // namespace belmo::history
