/*
 * Reads and writes the sales of the hot database for the rest of the program. A method leases a
 * pooled connection, runs its statements through db::sale_rows, and on failure goes through
 * report_db_failure, which logs the error and makes the value to return. Lists are read in two
 * steps, headers and then their lines by sale id, and joined in memory. Day and month bounds are
 * turned into the UTC text of 03:00 local before they reach a query, because stored times are
 * compared as text. Writes that need a transaction open an immediate one and commit it before they
 * report success.
 */
#include "modules/sales/repository.hpp"

#include "db/sale_item_totals.hpp"
#include "db/sale_order_rows.hpp"
#include "db/sale_rows.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "util/business_day.hpp"
#include "util/clock.hpp"
#include "util/local_zone.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <limits>

namespace belmo::sales {

namespace {

using records::Sale;
using records::SaleItem;

// How many sale ids one query for lines covers: 1200 ids are read as 500, 500 and 200.
constexpr std::size_t ITEM_BATCH = 500;

// Both arguments are taken by value, so a caller that moves them in joins header and lines without
// copying their texts.
Sale sale_of(Sale row, std::vector<SaleItem> items) {
  row.items = std::move(items);
  return row;
}

// The items of db::sale_item_with_total, their texts moved out of the rows
// (a sale read back whole owns its rows).
std::vector<SaleItem> items_with_totals(std::vector<db::SaleItemRow>&& rows) {
  // The line total is worked out again from unit price and quantity through records::line_total,
  // the rest is taken from the row. The rows are left moved-from, which is why the parameter is an
  // rvalue.
  std::vector<SaleItem> out;
  out.reserve(rows.size());
  for (db::SaleItemRow& row : rows) {
    out.push_back(SaleItem{
        .id = std::move(row.id),
        .product_id = std::move(row.product_id),
        .product_name = std::move(row.product_name),
        .product_unit_price = row.product_unit_price,
        .total_price = records::line_total(row.product_unit_price, row.quantity),
        .quantity = row.quantity,
        .sale_id = std::move(row.sale_id),
        .status = row.status,
    });
  }
  return out;
}

// ["a", "b"]: the id list as the log lines write it.
std::string id_list_text(const std::vector<std::string>& ids) {
  // Used for failure reports, never for a statement. An empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    out += ids[i];
    out += '"';
  }
  out += ']';
  return out;
}

// "2024-05-01 12:34:56.789 UTC".
std::string instant_display(util::Instant t) {
  // The offset is fixed at zero, so the text ends in the six characters "+00:00", which are cut
  // before " UTC" is added. "2024-05-01T12:34:56.789+00:00" becomes "2024-05-01 12:34:56.789 UTC".
  std::string text = util::format_rfc3339(t, std::chrono::seconds(0), util::Fraction::Shortest);
  if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
  if (text.size() > 6) text.resize(text.size() - 6);  // "+00:00"
  return text + " UTC";
}

// The instant of 03:00 local on `date`: the earlier one when the clock
// repeats it, and the same wall time read at the day's earlier offset when
// the clock skips it.
util::Instant local_three_am(std::chrono::year_month_day date) {
  // A count of zero means that 03:00 does not exist on that date, and the lines below then build
  // the instant by hand.
  const auto wall = util::LocalZone::resolve(date, std::chrono::hours(3));
  if (wall.count > 0) return wall.earliest();
  const util::Instant naive = util::utc_instant_of(std::chrono::sys_days(date), std::chrono::hours(3));
  // The offset is looked up twelve hours before the naive instant so that it is the one in force
  // before the clock jumps. With an offset of -5 hours, 03:00 read as UTC is moved forward by five
  // hours and gives 08:00 UTC.
  const std::chrono::seconds offset = util::LocalZone::offset_at(util::shifted(naive, -std::chrono::hours(12)));
  return util::shifted(naive, -offset);
}

// What a failed list read reports about itself. One value serves the header query and the lease,
// and its operation also names the line query.
struct SalesRead {
  std::string operation;  // source of the log entry
  std::string lead;       // "Get all sales has error: "
  std::optional<std::string> data;
};

// Reads the sales `read` gives on a pooled connection, and their items.
template <class Read>
Result<std::vector<Sale>> read_sales(const db::SharedPool& pool, const SalesRead& what, Read&& read) {
  // The lease lives until the end of the function, so the headers and their lines are read on the
  // same connection.
  auto lease = pool->acquire();
  if (!lease)
    return report_db_failure(db::ErrorOperation::Select, what.lead, what.operation, "sales", what.data, lease.error());
  auto rows = read(lease->connection());
  if (!rows)
    return report_db_failure(db::ErrorOperation::Select, what.lead, what.operation, "sales", what.data, rows.error());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) ids.push_back(row.id);
  // The lines are fetched for the whole list at once, in batches, instead of with one query per
  // sale.
  auto items = TRY(load_sale_items(lease->connection(), what.operation, ids));
  std::vector<Sale> sales;
  sales.reserve(rows->size());
  for (auto& row : *rows) {
    std::vector<SaleItem> own;
    // A sale with no lines has no entry in the map and keeps an empty list. The lines are moved
    // out, so an id is expected once among the rows. The order of the sales is the query's.
    if (auto it = items.find(row.id); it != items.end()) own = std::move(it->second);
    sales.push_back(sale_of(std::move(row), std::move(own)));
  }
  return sales;
}

}  // namespace

// ---- failure reporting ----

void log_db_error(db::ErrorOperation kind, std::string_view message, std::string_view operation,
                  std::optional<std::string_view> entity, std::optional<std::string_view> data,
                  std::optional<std::string_view> details) {
  std::optional<std::string> joined;
  // Details come first and data second, joined as "details · datos: data". With only one of them
  // given, that one stands alone, and with neither the field stays empty.
  if (details && data) joined = fmt::format("{} · datos: {}", *details, *data);
  else if (data) joined = fmt::format("datos: {}", *data);
  else if (details) joined = std::string(*details);
  db::ErrorContext context;
  context.source = std::string(operation);
  if (entity) context.entity = std::string(*entity);
  context.details = std::move(joined);
  db::log_error(db::ErrorCategory::Database, db::ErrorSeverity::Error, kind, std::string(message), std::move(context));
}

// Logs the failure and gives back the error to return, so a caller does both in one return
// statement. The log entry and the returned error are built from the same lead and the same error
// text.
std::unexpected<CommandError> report_db_failure(db::ErrorOperation kind, std::string_view lead,
                                                std::string_view operation, std::optional<std::string_view> entity,
                                                std::optional<std::string_view> data, const db::DbError& error) {
  const std::string details = error.pool_text();
  log_db_error(kind, fmt::format("{}{}", lead, details), operation, entity, data, details);
  return http::db_failure(lead, details);
}

// Gives the text bound at which the business day of `t` begins, 03:00 local written in UTC. For
// the business day 2024-05-01 at an offset of -5 hours that is 08:00 UTC of that date.
std::string business_day_start_text(util::Instant t) {
  const auto day = util::parse_day(util::business_day_of(t));
  if (!day) return util::to_rfc3339(t);  // business_day_of always writes a day
  return util::to_rfc3339(local_three_am(*day));
}

// ---- items ----

Result<std::unordered_map<std::string, std::vector<SaleItem>>> load_sale_items(
    db::Connection& connection, std::string_view operation, const std::vector<std::string>& sale_ids) {
  // Keyed by sale id. A sale without lines gets no key, so callers must look it up with find and
  // not assume an entry.
  std::unordered_map<std::string, std::vector<SaleItem>> out;
  for (std::size_t first = 0; first < sale_ids.size(); first += ITEM_BATCH) {
    // The last batch takes what is left. An empty id list never enters the loop, so no query runs
    // and the map comes back empty.
    const std::size_t count = std::min(ITEM_BATCH, sale_ids.size() - first);
    auto rows = db::sale_rows::lines_of_sales(connection, sale_ids, first, count);
    if (!rows) {
      return report_db_failure(db::ErrorOperation::Select, "Get all sale items has error: ", operation, "sale_items",
                               fmt::format("sale_ids: {} id(s)", count), rows.error());
    }
    // Appending keeps the lines of a sale in the order the query gave them.
    for (const auto& row : *rows) out[row.sale_id].push_back(db::sale_item_with_total(row));
  }
  return out;
}

// ---- reads ----

Result<std::vector<Sale>> SaleRepository::get_all(util::Instant from) const {
  util::log::plain("from_date {}", instant_display(from));
  // The instant is widened to the start of its business day, so a time in the middle of a day
  // still brings that day's earlier sales.
  const std::string bound = business_day_start_text(from);
  util::log::plain("date_string {}", bound);
  return read_sales(pool_, {"get_all", "Get all sales has error: ", "date_string: " + bound},
                    [&](db::Connection& c) { return db::sale_rows::sales_since(c, bound); });
}

Result<std::vector<Sale>> SaleRepository::get_old(util::Instant before) const {
  util::log::plain("from_date {}", instant_display(before));
  // Goes through the same helper as get_all, so for one instant both methods cut at the same text
  // bound, one reading from it and the other before it.
  const std::string bound = business_day_start_text(before);
  util::log::plain("to_date_string {}", bound);
  return read_sales(pool_, {"get_old", "Get all sales has error: ", "to_date_string: " + bound},
                    [&](db::Connection& c) { return db::sale_rows::sales_before(c, bound); });
}

Result<std::vector<Sale>> SaleRepository::get_by_range(util::Instant from, util::Instant to) const {
  // The two instants are used as given and not moved to the start of a business day; only their
  // form is changed to match the stored text.
  const std::string from_text = util::to_rfc3339(from);
  const std::string to_text = util::to_rfc3339(to);
  return read_sales(
      pool_, {"get_by_range", "Get sales by range has error: ", fmt::format("from: {}, to: {}", from_text, to_text)},
      [&](db::Connection& c) { return db::sale_rows::sales_in_range(c, from_text, to_text); });
}

Result<Sale> SaleRepository::get_by_id(std::string_view sale_id) const {
  auto lease = pool_->acquire();
  if (!lease) {
    return report_db_failure(db::ErrorOperation::Select, "Get sale by id has error: ", "get_by_id", "sales",
                             fmt::format("sale_id: {}", sale_id), lease.error());
  }
  // The lease is held here while the read itself works on the connection it is given, which lets
  // insert_sale run the same read on its writer connection.
  return get_by_id_on(lease->connection(), sale_id);
}

// Failures are reported under "get_by_id" whichever caller supplied the connection. The header is
// read first, and a failure there returns before the lines are asked for.
Result<Sale> SaleRepository::get_by_id_on(db::Connection& connection, std::string_view sale_id) const {
  const std::string data = fmt::format("sale_id: {}", sale_id);
  auto row = db::sale_rows::sale_by_id(connection, sale_id);
  if (!row)
    return report_db_failure(db::ErrorOperation::Select, "Get sale by id has error: ", "get_by_id", "sales", data,
                             row.error());
  auto items = db::sale_rows::lines_of(connection, sale_id);
  if (!items) {
    return report_db_failure(db::ErrorOperation::Select, "Get sale item by id has error: ", "get_by_id", "sale_items",
                             data, items.error());
  }
  return sale_of(std::move(*row), items_with_totals(std::move(*items)));
}

// Reads the same as get_by_id_on but drops the error. insert_sale calls it inside its open
// transaction, where a failed read-back must not fail the sale: on an empty answer it commits and
// then reads again through get_by_id_on, which does report.
std::optional<Sale> read_sale_unreported(db::Connection& connection, std::string_view sale_id) {
  auto row = db::sale_rows::sale_by_id(connection, sale_id);
  if (!row) return std::nullopt;
  auto items = db::sale_rows::lines_of(connection, sale_id);
  if (!items) return std::nullopt;
  return sale_of(std::move(*row), items_with_totals(std::move(*items)));
}

Result<std::vector<Sale>> SaleRepository::get_by_month(util::Instant month) const {
  // The month is that of the local calendar date. At an offset of -5 hours, 2024-05-01 02:00 UTC
  // is still April 30 locally, so April is read.
  const auto local = util::LocalZone::local_of(month);
  const std::chrono::year_month_day first{local.date.year(), local.date.month(), std::chrono::day(1)};
  // December has to roll the year by hand: the month after 2024-12 is 2025-01.
  const auto next_month = first.month() == std::chrono::December
                              ? std::chrono::year_month_day{first.year() + std::chrono::years(1),
                                                            std::chrono::January, std::chrono::day(1)}
                              : std::chrono::year_month_day{first.year(), first.month() + std::chrono::months(1),
                                                            std::chrono::day(1)};
  // The bounds are bound in the stored (UTC) form so that the text
  // comparison with created_at compares instants; the window ends where the
  // next month's first business day starts, so its last second is counted.
  const std::string start = util::to_rfc3339(local_three_am(first));
  // At a steady offset of -5 hours, May 2024 runs from 2024-05-01 08:00 UTC to 2024-06-01 08:00
  // UTC.
  const std::string end = util::to_rfc3339(local_three_am(next_month));
  constexpr std::string_view kLead = "Get all sales has error: ";
  auto lease = pool_->acquire();
  if (!lease)
    return report_db_failure(db::ErrorOperation::Select, kLead, "get_by_month", "sales", std::nullopt, lease.error());
  auto rows = db::sale_rows::day_totals(lease->connection(), start, end);
  if (!rows)
    return report_db_failure(db::ErrorOperation::Select, kLead, "get_by_month", "sales", std::nullopt, rows.error());
  std::vector<Sale> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint32_t>::max());
    const double value = row.daily_total;
    // The range is checked before the cast because converting a double outside the 32-bit range is
    // undefined. The negated comparison also sends NaN to 0, as it does negatives. A total of
    // 1250.75 becomes 1250, and anything from 4294967295 up is held at that value.
    const std::uint32_t total = !(value > 0) ? 0u : value >= kMax ? std::numeric_limits<std::uint32_t>::max()
                                                                 : static_cast<std::uint32_t>(std::trunc(value));
    // A day's total travels as a made-up sale with a single line of quantity 1, so that unit price
    // and line total are both the day's total. Its created_at holds the local day and its ids are
    // empty, so it cannot be looked up or updated as a stored sale.
    Sale day;
    day.id = "";
    day.created_at = row.local_day;
    day.status = 1;
    day.payment_method = 1;
    day.order_number = "";
    day.note = "";
    day.destination = records::Destination::Llevar;
    day.items.push_back(SaleItem{.id = "",
                                 .product_id = "",
                                 .product_name = "",
                                 .product_unit_price = total,
                                 .total_price = total,
                                 .quantity = 1,
                                 .sale_id = "",
                                 .status = 1});
    out.push_back(std::move(day));
  }
  return out;
}

Result<std::vector<std::string>> SaleRepository::get_synced_ids(const std::vector<std::string>& sale_ids) const {
  // Nothing asked, nothing to find: the answer is given without taking a connection from the pool.
  if (sale_ids.empty()) return std::vector<std::string>{};
  const std::string data = "sale_ids: " + id_list_text(sale_ids);
  constexpr std::string_view kLead = "Get synced sale ids error: ";
  auto lease = pool_->acquire();
  if (!lease)
    return report_db_failure(db::ErrorOperation::Select, kLead, "get_synced_ids", "sales", data, lease.error());
  auto ids = db::sale_rows::synced_among(lease->connection(), sale_ids);
  if (!ids) return report_db_failure(db::ErrorOperation::Select, kLead, "get_synced_ids", "sales", data, ids.error());
  return std::move(*ids);
}

// ---- writes ----

Result<Sale> SaleRepository::create(const records::SaleCreate& sale, bool is_local, DrainWake wake,
                                    std::optional<std::string>* text, bool* first_send_stamped) const {
  // A plain create neither checks that the ingredients exist nor leaves any out of the deduction.
  // The last two arguments are passed on untouched, so insert_sale fills them for the caller.
  const SkippedByCount none;
  return insert_sale(sale, is_local, false, none, wake, text, first_send_stamped);
}

Result<void> SaleRepository::finish_sales(const std::vector<std::string>& sale_ids) const {
  // With no ids there is nothing to remove, and the method succeeds without a lease or a
  // transaction.
  if (sale_ids.empty()) return {};
  constexpr std::string_view kBegin = "[DB ERROR] Failed to begin transaction: ";
  auto lease = pool_->acquire();
  if (!lease) {
    return report_db_failure(db::ErrorOperation::Transaction, kBegin, "finish_sales", std::nullopt, std::nullopt,
                             lease.error());
  }
  db::Connection& connection = lease->connection();
  // A batch a transaction, with the writers that wait let in between: a
  // day's sales and their lines are thousands of rows, and a sale should not
  // wait for all of them. Every sale given here is already in the history,
  // so a pass stopped between two batches leaves only sales that are in
  // both places; the next pass finds them in the hot table again, copies
  // them over their copies and removes them.
  for (std::size_t first = 0; first < sale_ids.size(); first += FINISH_SALES_BATCH) {
    // Called between batches only, after the previous commit and before the next begin, when this
    // connection holds no open transaction that would keep other writers out.
    if (first > 0) connection.let_waiting_writers_in();
    const std::size_t count = std::min(FINISH_SALES_BATCH, sale_ids.size() - first);
    const std::vector<std::string> batch(sale_ids.begin() + static_cast<std::ptrdiff_t>(first),
                                         sale_ids.begin() + static_cast<std::ptrdiff_t>(first + count));
    // An immediate transaction takes SQLite's write lock at its start, so waiting for another
    // writer happens here and not halfway through the deletes.
    auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!tx) {
      return report_db_failure(db::ErrorOperation::Transaction, kBegin, "finish_sales", std::nullopt, std::nullopt,
                               tx.error());
    }
    auto deleted = db::sale_rows::remove(connection, batch);
    // Returning here drops the open transaction, which undoes this batch alone. Batches committed
    // before it stay removed, so an error does not mean that nothing was deleted.
    if (!deleted) {
      // The list is built only on failure, and it names the ids of the failing batch, not all
      // those given.
      const std::string list = id_list_text(batch);
      return report_db_failure(db::ErrorOperation::Delete,
                               fmt::format("[DB ERROR] Failed to delete sales {}: ", list), "finish_sales", "sales",
                               "sale_ids: " + list, deleted.error());
    }
    if (auto done = tx->commit(); !done) {
      return report_db_failure(db::ErrorOperation::Transaction,
                               "[DB ERROR] Failed to commit transaction: ", "finish_sales", std::nullopt, std::nullopt,
                               done.error());
    }
  }
  return {};
}

Result<void> SaleRepository::update_sale(std::string_view sale_id, const Sale& sale) const {
  const std::string data = fmt::format("sale_id: {}", sale_id);
  auto lease = pool_->acquire();
  if (!lease) {
    return report_db_failure(db::ErrorOperation::Transaction, "Transaction begin error: ", "update_sale", std::nullopt,
                             std::nullopt, lease.error());
  }
  // The transaction is dropped without a commit on the error returns below, so a failed update
  // leaves the row as it was.
  auto tx = db::Transaction::begin(lease->connection(), db::TransactionKind::Immediate);
  if (!tx) {
    return report_db_failure(db::ErrorOperation::Transaction, "Transaction begin error: ", "update_sale", std::nullopt,
                             std::nullopt, tx.error());
  }
  // The row of `sale_id` takes the backend's copy.
  Sale update = sale;
  // The id given by the caller picks the row, even if the sale carries another one. The change is
  // made on a copy because `sale` is const.
  update.id = std::string(sale_id);
  auto updated = db::sale_rows::apply_remote_update(lease->connection(), update);
  if (!updated) {
    return report_db_failure(db::ErrorOperation::Update, "Update sale error: ", "update_sale", "sales", data,
                             updated.error());
  }
  // Success is reported only after the commit, since a statement that went through can still be
  // lost when the commit fails.
  if (auto done = tx->commit(); !done) {
    return report_db_failure(db::ErrorOperation::Transaction, "Transaction commit error: ", "update_sale", std::nullopt,
                             std::nullopt, done.error());
  }
  return {};
}

Result<void> SaleRepository::mark_synced(std::string_view sale_id) const {
  const std::string data = fmt::format("sale_id: {}", sale_id);
  constexpr std::string_view kLead = "Marking sale as synced error: ";
  auto lease = pool_->acquire();
  if (!lease) return report_db_failure(db::ErrorOperation::Update, kLead, "mark_synced", "sales", data, lease.error());
  // The stamp is this machine's time at the call, in the same UTC text form as the other stored
  // times. It is one statement, so no transaction is opened around it.
  auto done = db::sale_rows::mark_synced(lease->connection(), sale_id, util::to_rfc3339(util::now()));
  if (!done) return report_db_failure(db::ErrorOperation::Update, kLead, "mark_synced", "sales", data, done.error());
  return {};
}

// ---- services ----

Result<Sale> store_sale(const SaleRepository& repository, const records::SaleCreate& sale, bool is_local,
                        bool check_ingredients, const SkippedByCount& skipped_by_count) {
  // The wake, the text and the first-send flag are left at insert_sale's defaults, so a caller
  // that makes its own push should use the repository directly to choose them.
  return repository.insert_sale(sale, is_local, check_ingredients, skipped_by_count);
}

// Lets a caller mark a sale through a free function, as store_sale does for storing. The
// repository's error comes back unchanged and is already logged.
Result<void> mark_sale_synced(const SaleRepository& repository, std::string_view sale_id) {
  return repository.mark_synced(sale_id);
}

}  // namespace belmo::sales
