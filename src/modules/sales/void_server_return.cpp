#include "modules/sales/void_server_return.hpp"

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
                                            std::string_view ingredient_id, double quantity, std::string_view now) {
  auto added = TRY(tx.execute_with(
      "INSERT OR IGNORE INTO stock_movements\n    (id, ingredient_id, type, quantity, unit_cost, ref_type, ref_id, "
      "note, created_at, sync_state)\n    VALUES (?, ?, 'IN', ?, NULL, 'sale_void', ?, ?, ?, 'PENDING')",
      fmt::format("void_{}_{}", sale_id, ingredient_id), ingredient_id, kardex_quantity_text(quantity), sale_id,
      std::string_view("Anulación de venta"), now));
  if (added == 0 || quantity == 0) return {};
  TRY(tx.execute_with("UPDATE ingredients SET stock = stock + ? WHERE id = ?", quantity, ingredient_id));
  return {};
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
                                                       std::string_view now, bool sale_known) {
  auto source = TRY(tx.query_optional(
      "SELECT source FROM sale_stock_effects WHERE sale_id = ?", [](const db::Row& row) { return row.text(0); },
      sale_id));

  if (source) {
    const std::string& kind = *source;
    if (kind == "legacy") return {};
    if (kind == "awaiting_server") {
      TRY(tx.execute_with(
          "UPDATE sale_stock_effects SET source = 'server', restored_at = ?, outcome = 'restored'\n              WHERE "
          "sale_id = ? AND source = ?",
          now, sale_id, std::string_view("awaiting_server")));
      return apply_line(tx, sale_id, ingredient_id, quantity, now);
    }
    if (kind == "local") {
      TRY(return_local_snapshot(tx, sale_id, now));
      auto listed = TRY(tx.query_one(
          "SELECT server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
          [](const db::Row& row) { return row.text(0); }, sale_id));
      auto parsed = json::parse_bounded(listed);
      bool on_server = false;
      if (!parsed.is_discarded() && parsed.is_array()) {
        for (const auto& item : parsed) on_server = on_server || (item.is_string() && item.get<std::string>() == ingredient_id);
      }
      if (on_server) return apply_line(tx, sale_id, ingredient_id, quantity, now);
      return {};
    }
    return apply_line(tx, sale_id, ingredient_id, quantity, now);
  }

  if (sale_known) {
    auto rows = TRY(tx.query_all(
        "SELECT ingredient_id, CAST(quantity AS TEXT) FROM stock_movements\n          WHERE ref_type = 'sale' AND id = "
        "'sale_' || ?1 || '_' || ingredient_id",
        [](const db::Row& row) { return std::pair{row.text(0), row.text(1)}; },
        sale_id));
    std::map<std::string, double> deducted;
    for (const auto& [ingredient, text] : rows) {
      const double value = util::number_or_zero(text);
      if (value < 0) deducted[ingredient] += -value;
    }
    if (!deducted.empty()) {
      TRY(
          tx.execute_with("INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, "
                          "server_ingredients)\n          "
                          "       VALUES (?, ?, 'local', ?, '[]')",
                          sale_id, effect_lines_json(deducted), now));
      TRY(return_local_snapshot(tx, sale_id, now));
      return {};
    }
  }

  TRY(tx.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, outcome, "
      "server_ingredients)\n             VALUES (?, '{}', 'server', ?, ?, 'restored', '[]')",
      sale_id, now, now));
  return apply_line(tx, sale_id, ingredient_id, quantity, now);
}

}  // namespace belmo::sales
