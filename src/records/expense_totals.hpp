// Expense totals of a period: `ExpenseAmountRow` (one row of the period
// summary's expense queries), `ExpenseTotals` and `CategoryTotal` (the sum of
// the counted expenses and their sums per category, the member "expenses" of
// the period summaries). Plain values and pure functions: any thread; the row
// decoder runs on the thread that owns the row's statement.
#pragma once

#include "json/describe.hpp"
#include "util/try.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::records {

struct ExpenseAmountRow {
  std::int64_t amount = 0;
  std::string date;      // as stored
  std::string category;  // as stored

  friend bool operator==(const ExpenseAmountRow&, const ExpenseAmountRow&) = default;
};

struct CategoryTotal {
  std::string category;
  std::int64_t total = 0;

  friend bool operator==(const CategoryTotal&, const CategoryTotal&) = default;
};

// "total" is the sum of the entries' totals; one entry per category (told
// apart byte for byte), ordered by total from highest to lowest, equal totals
// in the order their categories first appeared. Written with both keys.
struct ExpenseTotals {
  std::int64_t total = 0;
  std::vector<CategoryTotal> by_category;

  friend bool operator==(const ExpenseTotals&, const ExpenseTotals&) = default;
};

const json::RecordDesc& json_record_of(const CategoryTotal*);
const json::RecordDesc& json_record_of(const ExpenseTotals*);

// Totals of the rows that count, in query order. Amounts are summed exactly;
// a sum beyond the signed 64-bit range is held at the nearest end of it.
ExpenseTotals expense_totals_of(std::span<const ExpenseAmountRow> counted);

// {"total":0,"byCategory":[]} for a period without counted expenses.
std::string expense_totals_to_json(const ExpenseTotals& totals);
std::string category_total_to_json(const CategoryTotal& total);

// Builds one row from a result row of the SQLite access layer (db::Row or
// anything with its `decode<T>(name)`), taking "amount", "date" and
// "category" in this order; the first column that is absent or does not
// decode fails the row with the access layer's error.
template <class Row>
auto expense_amount_from_row(const Row& row)
    -> std::expected<ExpenseAmountRow, typename decltype(row.template decode<std::int64_t>("amount"))::error_type> {
  ExpenseAmountRow out;
  auto amount = TRY(row.template decode<std::int64_t>("amount"));
  out.amount = amount;
  auto date = TRY(row.template decode<std::string>("date"));
  out.date = std::move(date);
  auto category = TRY(row.template decode<std::string>("category"));
  out.category = std::move(category);
  return out;
}

}  // namespace belmo::records
