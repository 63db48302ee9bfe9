/*
 * Applies one line of the backend's stock return without giving back what this side has already
 * returned. The sale's row in sale_stock_effects decides how: its source says whether to ignore
 * the line, write it, or first return the local snapshot. A known sale without such a row gets one
 * rebuilt from its stock movements; failing that, a row is stored that marks the return as the
 * server's. Every step runs on the caller's transaction, so a failure part way must make the
 * caller abandon it.
 */
#include "modules/sales/void_server_return.hpp"

#include "db/sale_effects.hpp"
#include "db/stock_ledger.hpp"
#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "modules/sales/void_stock.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>

namespace belmo::sales {
namespace {

std::expected<void, db::DbError> apply_line(db::Connection& tx, std::string_view sale_id,
                                            std::string_view ingredient_id, double quantity, std::string_view now,
                                            std::optional<std::int64_t> seq) {
  TRY(db::stock::record_kardex_row(tx, void_return_row(sale_id, ingredient_id, quantity, now, seq)));
  return {};
}

// The return rows already here take the place of the server's return.
std::expected<void, db::DbError> place_returns(db::Connection& tx, std::string_view sale_id,
                                               std::optional<std::int64_t> seq) {
  // Without a sequence number the rows keep the place they have.
  if (!seq) return {};
  return db::stock::place_kardex_rows_of(tx, "sale_void", sale_id, *seq);
}

}  // namespace

std::string effect_lines_json(const std::map<std::string, double>& lines) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [ingredient, quantity] : lines) {
    object[ingredient] = std::isfinite(quantity) ? nlohmann::json(quantity) : nlohmann::json(nullptr);
  }
  return json::dump_compact(object);
}

std::expected<void, db::DbError> apply_void_stock_line(db::Connection& tx, std::string_view sale_id,
                                                       std::string_view ingredient_id, double quantity,
                                                       std::string_view now, bool sale_known,
                                                       std::optional<std::int64_t> seq) {
  auto source = TRY(tx.query_optional(
      "SELECT source FROM sale_stock_effects WHERE sale_id = ?", [](const db::Row& row) { return row.text(0); },
      sale_id));

  if (source) {
    const std::string& kind = *source;
    // The line is dropped for this source: nothing is written and the caller sees success.
    if (kind == "legacy") return {};
    if (kind == "awaiting_server") {
      // The wait ends with the first line that arrives, and that line is written as an ordinary
      // return.
      TRY(db::sale_effects::close_awaiting_server_restored(tx, sale_id, now));
      return apply_line(tx, sale_id, ingredient_id, quantity, now, seq);
    }
    if (kind == "local") {
      // An open snapshot gives back all its ingredients on the first line. With lines
      // {"a":2,"b":1}, a line for "a" returns both; the later line for "b" finds the snapshot
      // closed and this call does nothing.
      TRY(return_local_snapshot(tx, sale_id, now));
      TRY(place_returns(tx, sale_id, seq));
      auto listed = TRY(tx.query_one(
          "SELECT server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
          [](const db::Row& row) { return row.text(0); }, sale_id));
      auto parsed = json::parse_bounded(listed);
      bool on_server = false;
      if (!parsed.is_discarded() && parsed.is_array()) {
        for (const auto& item : parsed) on_server = on_server || (item.is_string() && item.get<std::string>() == ingredient_id);
      }
      // Only an ingredient listed in server_ingredients gets a row of its own here; another one is
      // left to the snapshot's return. A list that cannot be parsed counts as empty.
      if (on_server) return apply_line(tx, sale_id, ingredient_id, quantity, now, seq);
      return {};
    }
    return apply_line(tx, sale_id, ingredient_id, quantity, now, seq);
  }

  if (sale_known) {
    // Rebuilds what the sale took from its own movements, whose ids have the form
    // sale_<sale>_<ingredient>. The quantity is read as text and turned into a number afterwards.
    auto rows = TRY(tx.query_all(
        "SELECT ingredient_id, CAST(quantity AS TEXT) FROM stock_movements\n          WHERE ref_type = 'sale' AND id = "
        "'sale_' || ?1 || '_' || ingredient_id",
        [](const db::Row& row) { return std::pair{row.text(0), row.text(1)}; },
        sale_id));
    std::map<std::string, double> deducted;
    for (const auto& [ingredient, text] : rows) {
      const double value = util::number_or_zero(text);
      // Deductions are stored as negative numbers and snapshot lines as positive ones: "-1.5" adds
      // 1.5. Zero and positive movements are left out.
      if (value < 0) deducted[ingredient] += -value;
    }
    if (!deducted.empty()) {
      // The order matters: the snapshot must be stored before it can be claimed and returned, and
      // the return rows must exist before they can be placed.
      TRY(db::sale_effects::insert_from_kardex(tx, sale_id, effect_lines_json(deducted), now));
      TRY(return_local_snapshot(tx, sale_id, now));
      TRY(place_returns(tx, sale_id, seq));
      return {};
    }
  }

  // Nothing local is left to return, so the stored row records the server as the one that restored
  // the stock. Later lines of the sale then find a row and skip the rebuild.
  TRY(db::sale_effects::insert_server_restored(tx, sale_id, now));
  return apply_line(tx, sale_id, ingredient_id, quantity, now, seq);
}

}  // namespace belmo::sales
