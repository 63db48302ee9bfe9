/*
 * Reads old history rows and their lines into HistorySale records, and flags rows as deleted.
 * get_history_rows runs one query for the rows, maps each through history_row_of, then runs a
 * further query per sale for its lines; the first error ends the call.
 */
#include "modules/history/legacy_table.hpp"

#include "modules/sales/settlement.hpp"
#include "records/conversions.hpp"
#include "util/try.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::history {
namespace {

constexpr std::string_view kDayRows = "SELECT * FROM history WHERE created_at LIKE ? ORDER BY created_at DESC";
constexpr std::string_view kMarkDeleted = "UPDATE history SET is_deleted = 1 WHERE id = ?";

// SELECT * leaves the column order to the table, so the three cells taken together here must stay
// its first three columns.
std::expected<records::HistorySale, db::DbError> history_row_of(const db::Row& row) {
  auto cells = TRY(row.get_all<std::string, std::string, std::int64_t>());
  auto& [id, created_at, is_deleted] = cells;
  records::HistorySale sale;
  sale.id = std::move(id);
  sale.created_at = std::move(created_at);
  sale.is_deleted = is_deleted != 0;
  // Older tills left the method empty or wrote it in other forms: 0 then.
  auto method = row.get<std::optional<std::uint64_t>>(4);
  // A failed read and a NULL both end as 0, so a bad method does not fail the whole list as a bad
  // id does.
  sale.payment_method = method ? method->value_or(0) : 0;
  return sale;
}

}  // namespace

std::expected<std::vector<records::HistorySale>, db::DbError> get_history_rows(db::Connection& c,
                                                                               std::string_view date) {
  const std::string pattern = std::string(date) + "%";
  auto rows = TRY(c.query_all(kDayRows, history_row_of, pattern));
  for (records::HistorySale& sale : rows) {
    auto lines = TRY(sales::find_sales_by_history_id(c, *sale.id));
    sale.movements = records::history_item_from_legacy_sale(lines);
  }
  return rows;
}

std::expected<void, db::DbError> delete_history_row(db::Connection& c, std::string_view id) {
  TRY(c.execute_with(kMarkDeleted, id));
  return {};
}

}  // namespace belmo::history
