// The one owner of the `sales` and `sale_items` rows, in both files that hold
// them: database.sqlite (the open business's recent sales, `SaleStore::Main`)
// and sales.sqlite (the archived ones, `SaleStore::Archive`). Every statement
// on those two tables is written here.
//
// The sale statements are made from the column table
// (`records::sale_columns()`): an insert writes the columns its file states
// and binds each one by name (":<column>") with the value the table takes
// from the sale; the reads of whole sales select the decoded columns, and the
// remote update writes the columns the table marks for it. A new column
// therefore takes its entry in the table, its field in the record and its
// schema step in each file; the decoder's switch (db/sale_order_rows.cpp)
// asks for its case.
//
// Each function runs on the caller's connection (and inside the caller's
// transaction, when it holds one) and gives the database's error as it
// came; reporting it is the caller's. Any thread, on the thread that owns
// the connection.
#pragma once

#include "db/db_error.hpp"
#include "db/sale_order_rows.hpp"
#include "records/sale_record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace belmo::db {
class Connection;
}  // namespace belmo::db

namespace belmo::records {
struct HeldIn;
struct LegacySaleLine;
}  // namespace belmo::records

namespace belmo::db::sale_rows {

template <class T>
using Result = std::expected<T, DbError>;

// ---- statements made from the column table ----

// "SELECT <decoded columns> FROM sales <rest>" for `store`'s file.
std::string select_sales_sql(records::SaleStore store, std::string_view rest);

// The insert of a sale row. Main: "INSERT INTO sales" of the columns a new
// sale states, the rest left to their defaults (a sale whose id exists
// fails, "UNIQUE constraint failed: sales.id"). Archive: "INSERT OR IGNORE
// INTO sales" of every decoded column, an archived sale being kept as it
// was. Both write created_at as the sale gives it and, beside it, the copy
// the windows of days compare (created_at_utc, util::comparable_rfc3339).
// Values are named after their columns.
std::string_view insert_sql(records::SaleStore store);

// The backend's copy of a sale written over database.sqlite's row: the
// columns the table marks for a remote update; a voided sale stays voided.
std::string_view remote_update_sql();

// ---- writes of both files ----

// Inserts the sale's row (see insert_sql); gives the rows inserted (0 for an
// archived sale already kept).
Result<std::int64_t> insert(Connection& c, records::SaleStore store, const records::StoredSale& sale);

// Inserts a new sale's lines into database.sqlite (their status takes its
// default).
Result<void> insert_lines(Connection& c, const std::vector<records::SaleItem>& items);

// Inserts an archived sale's lines into sales.sqlite, with their totals.
Result<void> insert_archived_lines(Connection& c, const std::vector<records::SaleItem>& items);

// ---- database.sqlite ----

// Whole sales (without their lines): created since `bound`, newest first;
// created before `bound` (compared to the second), newest first, at most
// 1000; created in [from, to), compared as instants, oldest first.
Result<std::vector<records::Sale>> sales_since(Connection& c, std::string_view bound);
Result<std::vector<records::Sale>> sales_before(Connection& c, std::string_view bound);
Result<std::vector<records::Sale>> sales_in_range(Connection& c, std::string_view from, std::string_view to);
// One sale without its lines; no row is the no-rows error.
Result<records::Sale> sale_by_id(Connection& c, std::string_view sale_id);
// The lines of one sale, and those of `count` sales from `first` of `ids`.
Result<std::vector<SaleItemRow>> lines_of(Connection& c, std::string_view sale_id);
// Whether sale_by_id and lines_of of `sale.id` would give `sale` itself
// (its lines in the same order, each with its total), read in one
// statement that gives the cells of both reads, and compared cell by cell
// where they stand: a sale just written is confirmed without building a
// copy of it. False for any cell
// that would decode otherwise or fail to decode; the reads then tell.
Result<bool> reads_back_as(Connection& c, const records::Sale& sale);
Result<std::vector<SaleItemRow>> lines_of_sales(Connection& c, const std::vector<std::string>& ids,
                                                std::size_t first, std::size_t count);
// The day totals of the active sales created in [start, end), newest first.
Result<std::vector<DailyTotalRow>> day_totals(Connection& c, std::string_view start, std::string_view end);
// Those of `ids` whose sale has been stamped synced.
Result<std::vector<std::string>> synced_among(Connection& c, const std::vector<std::string>& ids);
// Removes the sales (their lines go with them).
Result<void> remove(Connection& c, const std::vector<std::string>& ids);
// The remote update of `sale` (see remote_update_sql); gives the rows changed.
Result<std::int64_t> apply_remote_update(Connection& c, const records::Sale& sale);
// Stamps synced_at with `at`: one sale, or those of a JSON array of ids.
Result<std::int64_t> mark_synced(Connection& c, std::string_view sale_id, std::string_view at);
Result<std::int64_t> mark_synced_json(Connection& c, std::string_view ids_json, std::string_view at);
// The payment method of a sale (NULL none), none without a row.
Result<std::optional<std::optional<std::int64_t>>> payment_method_of(Connection& c, std::string_view sale_id);
// Sets the payment method when one is given; the stored one stays otherwise.
Result<std::int64_t> set_payment_method_if_given(Connection& c, std::string_view sale_id,
                                                 std::optional<std::int64_t> method);

// A line as the marker comparison sees it: product, quantity, unit price
// (NULL read as 0).
using LineKey = std::tuple<std::string, std::int64_t, std::int64_t>;
Result<std::vector<LineKey>> line_keys(Connection& c, std::string_view sale_id);
// Removes every line of a sale.
Result<std::int64_t> remove_lines(Connection& c, std::string_view sale_id);

// Whether `table` is one of a sale's tables (sales, sale_items), whose
// statements are all written here.
bool is_sale_table(std::string_view table);
// A column of a sale's rows that holds another kind's id, as the kinds'
// table declares it (`records::held_in`), renamed from the local id to the
// server's once that record adopts it; gives the rows changed. A column no
// sale row holds an id in is a misuse error, and changes nothing.
Result<std::int64_t> rename_held_id(Connection& c, const records::HeldIn& column, std::string_view local_id,
                                    std::string_view server_id);

// Whether the sale is stored and active.
Result<bool> is_active(Connection& c, std::string_view sale_id);
// The sale's creation time, "" when NULL; no row is the no-rows error.
Result<std::string> created_at_of(Connection& c, std::string_view sale_id);
// What the sale's lines take by the recipes stored here: ingredient id and
// quantity, one row per ingredient.
Result<std::vector<std::pair<std::string, double>>> recipe_use(Connection& c, std::string_view sale_id);

// A sale with its local stock effect, as a stock count weighs it.
struct SaleWithLocalEffect {
  std::string id;
  std::optional<std::string> created_at;
  std::optional<std::string> synced_at;
  std::string lines;
  std::optional<std::string> restored_at;
  std::optional<std::string> outcome;
  std::optional<std::string> first_sent_at;
};
Result<std::vector<SaleWithLocalEffect>> sales_with_local_effect(Connection& c);

// The lines of a legacy history entry in a database not yet migrated to
// sales / sale_items (whose `sales` table held the lines).
Result<std::vector<records::LegacySaleLine>> legacy_lines_of(Connection& c, std::string_view history_id);
Result<records::LegacySaleLine> legacy_line_from_row(const Row& row);

// ---- sales.sqlite ----

// The archived sales created in [from, to), newest first, with their stored
// totals, and the lines of those sales.
Result<std::vector<SaleWithTotalRow>> archived_between(Connection& c, std::string_view from, std::string_view to);
Result<std::vector<SaleItemRow>> archived_lines_between(Connection& c, std::string_view from, std::string_view to);
// The day totals of the active archived sales created in [?1, ?2), newest
// first, as columns local_day and daily_total. With the fixed offset, ?3 is
// the shift ("<seconds> seconds") that gives each row its business day;
// without it, each row's local time is SQLite's 'localtime' less 3 hours.
std::string_view archived_day_totals_sql(bool fixed_offset);

// ---- the period summary ----

// The sales created in [?1, ?2) of `store`'s file as columns id, created_at,
// status, payment_method and total (the sum of the lines in database.sqlite,
// the stored total in sales.sqlite), both INTEGER.
std::string_view period_sales_sql(records::SaleStore store);

// ---- either file ----

// Removes one sale's row; gives the rows removed (its lines go with
// remove_lines).
Result<std::int64_t> remove_one(Connection& c, std::string_view sale_id);

// The sale's count of rows (0 or 1).
Result<std::int64_t> count(Connection& c, std::string_view sale_id);
Result<bool> exists(Connection& c, std::string_view sale_id);
// Its status, none without a row.
Result<std::optional<std::int64_t>> status_of(Connection& c, std::string_view sale_id);
// Its status and creation time (NULL none), none without a row.
struct StatusAndTime {
  std::int64_t status = 0;
  std::optional<std::string> created_at;
};
Result<std::optional<StatusAndTime>> status_and_time(Connection& c, std::string_view sale_id);
// The creation time of a sale voided here (status 0), none otherwise.
Result<std::optional<std::string>> voided_created_at(Connection& c, std::string_view sale_id);
// A void: only an active sale turns voided here, so a sale voided by the
// backend (2) keeps its status; gives the rows changed.
Result<std::int64_t> void_active(Connection& c, std::string_view sale_id);
// A refused void undone: only a sale voided here becomes active again.
Result<std::int64_t> reactivate(Connection& c, std::string_view sale_id);
// What the upload of a void asks of the sale: every column may be NULL.
struct VoidFacts {
  std::optional<std::int64_t> status;
  std::optional<std::string> created_at;
  std::optional<std::string> electronic_invoice_id;
  std::optional<std::int64_t> invoiced_hint;
};
Result<std::optional<VoidFacts>> void_facts(Connection& c, std::string_view sale_id);
// Sets the status of an active sale.
Result<std::int64_t> set_status_if_active(Connection& c, std::string_view sale_id, std::int64_t status);
// The sale's invoiced_hint (none without a row).
Result<std::optional<std::int64_t>> invoiced_hint(Connection& c, std::string_view sale_id);
// Sets invoiced_hint.
Result<std::int64_t> mark_invoiced_hint(Connection& c, std::string_view sale_id);
// Marks the sale invoiced, with its invoice id when one is given.
Result<std::int64_t> mark_invoiced(Connection& c, std::string_view sale_id,
                                   const std::optional<std::string>& invoice_id);
// Whether any sale of the file is invoiced (an invoice id or the hint).
Result<bool> any_invoiced(Connection& c);
// Stores the invoice id on the sale.
Result<std::int64_t> set_invoice(Connection& c, std::string_view sale_id, std::string_view invoice_id);
// Stores a credit-note state on the sale.
Result<std::int64_t> set_credit_note(Connection& c, std::string_view sale_id,
                                     const std::optional<std::string>& status,
                                     const std::optional<std::string>& error);

}  // namespace belmo::db::sale_rows
