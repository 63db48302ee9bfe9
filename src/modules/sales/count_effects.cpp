#include "modules/sales/count_effects.hpp"

#include "db/sale_effects.hpp"
#include "db/sale_rows.hpp"

#include "db/stock_ledger.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "modules/sales/void_server_return.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace belmo::sales {
namespace {

std::map<std::string, double> lines_or_empty(const std::string& text, bool& readable) {
  std::map<std::string, double> lines;
  readable = false;
  auto parsed = json::parse_bounded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  for (const auto& [key, value] : parsed.items()) {
    if (!value.is_number()) return {};
    lines.emplace(key, value.get<double>());
  }
  readable = true;
  return lines;
}

std::optional<util::Instant> read_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_rfc3339(util::trim_white_space(*text));
  if (!parsed) return std::nullopt;
  return *parsed;
}

double round6(double value) { return std::round(value * 1e6) / 1e6; }

}  // namespace

std::expected<bool, db::DbError> skip_counted_ingredients(db::Connection& tx, std::string_view sale_id,
                                                          const std::vector<std::string>& ingredient_ids) {
  auto row = TRY(tx.query_optional(
      "SELECT lines, server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
      [](const db::Row& r) { return std::pair{r.text(0), r.text(1)}; },
      sale_id));
  if (!row) return false;
  bool readable = false;
  auto lines = lines_or_empty(row->first, readable);
  std::vector<std::string> server;
  auto parsed = json::parse_bounded(row->second);
  if (!parsed.is_discarded() && parsed.is_array()) {
    for (const auto& item : parsed) {
      if (!item.is_string()) {
        server.clear();
        break;
      }
      server.push_back(item.get<std::string>());
    }
  }
  const std::size_t lines_before = lines.size(), server_before = server.size();
  // What the sale no longer deducts, for the stock to follow.
  std::map<std::string, double> given_back;
  for (const auto& ingredient : ingredient_ids) {
    if (auto line = lines.find(ingredient); line != lines.end()) {
      given_back[ingredient] -= line->second;
      lines.erase(line);
    }
    std::erase(server, ingredient);
  }
  if (lines.size() == lines_before && server.size() == server_before) return false;
  const std::string server_text = json::dump_compact(nlohmann::json(server));
  TRY(db::sale_effects::set_lines_and_server_ingredients(tx, sale_id, effect_lines_json(lines), server_text));
  TRY(db::stock::move_by_sale_lines(tx, sale_id, given_back));
  return true;
}

std::expected<CountSalesOutcome, db::DbError> apply_count_to_local_sales(db::Connection& tx,
                                                                         std::string_view ingredient_id,
                                                                         const StockCountInfo& count,
                                                                         std::chrono::milliseconds skew) {
  CountSalesOutcome outcome;
  TRY(db::sale_effects::forget_pending_rededucts_of_ingredient(tx, ingredient_id));
  if (!count.counted_at) return outcome;
  auto sales = TRY(db::sale_rows::sales_with_local_effect(tx));
  const std::string ingredient(ingredient_id);
  double total = 0;
  for (const db::sale_rows::SaleWithLocalEffect& sale : sales) {
    bool readable = false;
    const auto lines = lines_or_empty(sale.lines, readable);
    auto entry = lines.find(ingredient);
    if (!readable || entry == lines.end() || entry->second == 0) continue;
    const double q = entry->second;
    const bool active = !sale.restored_at || sale.restored_at->empty() || sale.outcome == "kept";
    auto created = read_time(sale.created_at);
    if (!created) continue;
    // Asked only of the sales the count concerns, on the caller's
    // transaction, so the answer holds for every write below.
    const bool pending = TRY(outbox::has_live_row_of(tx, records::kinds::sale, sale.id, "create"));
    const util::Instant created_server = util::shifted(*created, skew);
    std::optional<util::Instant> synced = read_time(sale.synced_at), first_sent = read_time(sale.first_sent_at);
    if (synced) *synced = util::shifted(*synced, skew);
    if (first_sent) *first_sent = util::shifted(*first_sent, skew);

    if (created_server < *count.counted_at) {
      if (!pending) continue;
      // The count saw its goods gone: the stock leaves the sale out while
      // the server has not placed it (db/stock_ledger.hpp). Its lines stay
      // until the server says what it skipped: a sale whose reply was lost
      // may be on the server already, taken before the count, and its void
      // then gives back what it took.
      ++outcome.sales_absorbed;
      continue;
    }
    // A sale the server may have had before the count is deducted after it
    // until the server places it: the stock follows the place it gets.
    (void)first_sent;
    if (!active) continue;
    const bool rededuct =
        pending ||
        (count.has_effective_stock && synced && count.received_at && *synced >= *count.received_at) ||
        (!count.has_effective_stock && (!synced || *synced >= *count.counted_at));
    if (rededuct) {
      total += q;
      ++outcome.sales_rededucted;
    }
  }
  // The stock itself is stated from the count and what follows it in the
  // server's order (db/stock_ledger.hpp): these figures only report it.
  total = round6(total);
  outcome.quantity_rededucted = total;
  return outcome;
}

}  // namespace belmo::sales
