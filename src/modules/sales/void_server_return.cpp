#include "modules/sales/void_server_return.hpp"

#include "json/bounded.hpp"
#include "json/dump.hpp"
#include "modules/sales/void_stock.hpp"
#include "util/text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <optional>

namespace belmo::sales {
namespace {

std::expected<void, db::DbError> apply_line(db::Connection& tx, std::string_view sale_id,
                                            std::string_view ingredient_id, double quantity, std::string_view now) {
  auto added = tx.execute_with(
      "INSERT OR IGNORE INTO stock_movements\n    (id, ingredient_id, type, quantity, unit_cost, ref_type, ref_id, "
      "note, created_at, sync_state)\n    VALUES (?, ?, 'IN', ?, NULL, 'sale_void', ?, ?, ?, 'PENDING')",
      fmt::format("void_{}_{}", sale_id, ingredient_id), ingredient_id, kardex_quantity_text(quantity), sale_id,
      std::string_view("Anulación de venta"), now);
  if (!added) return std::unexpected(std::move(added.error()));
  if (*added == 0 || quantity == 0) return {};
  auto stock = tx.execute_with("UPDATE ingredients SET stock = stock + ? WHERE id = ?", quantity, ingredient_id);
  if (!stock) return std::unexpected(std::move(stock.error()));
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
  auto source = tx.query_optional("SELECT source FROM sale_stock_effects WHERE sale_id = ?",
                                  [](const db::Row& row) { return row.text(0); }, sale_id);
  if (!source) return std::unexpected(std::move(source.error()));

  if (*source) {
    const std::string& kind = **source;
    if (kind == "legacy") return {};
    if (kind == "awaiting_server") {
      auto moved = tx.execute_with(
          "UPDATE sale_stock_effects SET source = 'server', restored_at = ?, outcome = 'restored'\n              WHERE "
          "sale_id = ? AND source = ?",
          now, sale_id, std::string_view("awaiting_server"));
      if (!moved) return std::unexpected(std::move(moved.error()));
      return apply_line(tx, sale_id, ingredient_id, quantity, now);
    }
    if (kind == "local") {
      if (auto given = return_local_snapshot(tx, sale_id, now); !given) return std::unexpected(std::move(given.error()));
      auto listed = tx.query_one("SELECT server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
                                 [](const db::Row& row) { return row.text(0); }, sale_id);
      if (!listed) return std::unexpected(std::move(listed.error()));
      auto parsed = json::parse_bounded(*listed);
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
    auto rows = tx.query_all(
        "SELECT ingredient_id, CAST(quantity AS TEXT) FROM stock_movements\n          WHERE ref_type = 'sale' AND id = "
        "'sale_' || ?1 || '_' || ingredient_id",
        [](const db::Row& row) { return std::pair{row.text(0), row.text(1)}; }, sale_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::map<std::string, double> deducted;
    for (const auto& [ingredient, text] : *rows) {
      const double value = util::number_or_zero(text);
      if (value < 0) deducted[ingredient] += -value;
    }
    if (!deducted.empty()) {
      auto inserted = tx.execute_with(
          "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients)\n          "
          "       VALUES (?, ?, 'local', ?, '[]')",
          sale_id, effect_lines_json(deducted), now);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      if (auto given = return_local_snapshot(tx, sale_id, now); !given) return std::unexpected(std::move(given.error()));
      return {};
    }
  }

  auto inserted = tx.execute_with(
      "INSERT OR IGNORE INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, outcome, "
      "server_ingredients)\n             VALUES (?, '{}', 'server', ?, ?, 'restored', '[]')",
      sale_id, now, now);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  return apply_line(tx, sale_id, ingredient_id, quantity, now);
}

}  // namespace belmo::sales
