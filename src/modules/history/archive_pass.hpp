// The archiving pass: keeps the hot sales table of the open business's
// database.sqlite down to the current business day (03:00 local onwards). It
// makes sure every old sale the server lacks is queued for upload, copies the
// old sales into the history (sales.sqlite) day by day with their invoiced
// hint and voided status, brings each touched day's totals up to date, and
// only then deletes the moved rows from the hot table. On its way it prunes
// old rows of sale_stock_effects.
//
// At most 1000 sales per pass, newest first; a backlog goes over later
// passes. Nothing is kept between passes and every write may be repeated, so
// a pass that stops halfway is completed by the next one: a sale is for a
// while in both databases, never in neither.
//
// Callers hold the read side of the business-switch lock for the whole pass
// (the start-up archive and the hourly maintenance, which the set-up hands
// it to). Blocking; run it on a blocking thread of the pool.
#pragma once

#include "db/pool.hpp"
#include "modules/history/repository.hpp"
#include "records/sale_record.hpp"
#include "util/time.hpp"

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::history {

using SaleIdSet = std::set<std::string, std::less<>>;
// Business day ("%Y-%m-%d") → its sales, in ascending day order.
using DayGroups = std::map<std::string, std::vector<records::Sale>>;

// One pass over the open business. Its failures are already printed; callers
// only report that the pass failed.
Result<void> archive_old_sales();

// The instant the business day holding `t` began (03:00 local), as the hot
// table's reads bound it. Idempotent.
util::Instant business_day_start(util::Instant t);

// Groups the sales by the business day of their created_at; a created_at that
// is not RFC 3339 goes under `fallback_day` after a red line.
DayGroups group_by_business_day(std::vector<records::Sale> sales, std::string_view fallback_day);

// An active sale, not another till's order charge, neither synced nor queued.
bool needs_enqueue_before_archive(const records::Sale& sale, const SaleIdSet& synced, const SaleIdSet& queued,
                                  const SaleIdSet& own_orders);

// Deletes effects restored more than 60 days ago and any written more than 180
// days ago; prints what it did, never fails.
void prune_sale_stock_effects(const db::SharedPool& main);

// Queues, as sale creates, the old sales that need it. Gives the ids of those
// that needed it but could not be queued: they must stay in the hot table.
Result<SaleIdSet> enqueue_unsynced_before_archive(const db::SharedPool& main,
                                                  const std::vector<records::Sale>& sales);

// Sets invoiced_hint in the history copy of every sale whose hot row has it.
Result<void> copy_invoiced_hints(const db::SharedPool& main, const db::SharedPool& history,
                                 const std::vector<std::string>& sale_ids);


}  // namespace belmo::history
