/*
 * Adds up expense rows into one grand total and one total per category, and writes the results as
 * JSON. Rows are gathered in a single pass into wide sums, then sorted, and only then narrowed to
 * 64 bits.
 */
#include "records/expense_totals.hpp"

#include "json/write.hpp"
#include "util/wide_sum.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <unordered_map>

namespace belmo::records {

const json::RecordDesc& json_record_of(const CategoryTotal*) {
  using namespace belmo::json;
  static const RecordDesc desc{"CategoryTotal",
                               {
                                   field<&CategoryTotal::category>("category", "category"),
                                   field<&CategoryTotal::total>("total", "total"),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const ExpenseTotals*) {
  using namespace belmo::json;
  static const RecordDesc desc{"ExpenseTotals",
                               {
                                   field<&ExpenseTotals::total>("total", "total"),
                                   field<&ExpenseTotals::by_category>("byCategory", "by_category"),
                               }};
  return desc;
}

using Wide = util::WideSum;

// Rows A 5, B 20, A 10 give a total of 35 and the entries B 20, A 15.
ExpenseTotals expense_totals_of(std::span<const ExpenseAmountRow> counted) {
  struct Sum {
    // Borrowed from the input rows, like the map's keys, until the output copies it.
    std::string_view category;
    Wide total;
  };
  std::vector<Sum> sums;  // in order of first appearance
  std::unordered_map<std::string_view, std::size_t> index;
  Wide total = 0;
  for (const ExpenseAmountRow& row : counted) {
    total += row.amount;
    // sums.size() is the slot a new category takes in the push_back below.
    auto [it, fresh] = index.try_emplace(row.category, sums.size());
    if (fresh) sums.push_back({row.category, row.amount});
    else sums[it->second].total += row.amount;
  }
  // Stable, so ties keep first appearance. The slots in `index` no longer match afterwards.
  std::stable_sort(sums.begin(), sums.end(), [](const Sum& a, const Sum& b) { return a.total > b.total; });

  ExpenseTotals out;
  // Narrowing comes last, so a running sum may leave the 64-bit range and return without loss.
  out.total = util::held_to_i64(total);
  out.by_category.reserve(sums.size());
  for (const Sum& s : sums) out.by_category.push_back({std::string(s.category), util::held_to_i64(s.total)});
  return out;
}

std::string expense_totals_to_json(const ExpenseTotals& totals) { return json::to_json_text(totals); }

std::string category_total_to_json(const CategoryTotal& total) { return json::to_json_text(total); }

}  // namespace belmo::records
