/*
 * Works out how much of each ingredient a sale uses, and reads, closes, reopens and prunes the
 * stored record of that use. The functions for a single sale run on the caller's connection and
 * begin no transaction here, so several of them can share the caller's. Pruning differs: it begins
 * and commits one transaction per slice. Database errors travel back as values for the caller to
 * act on.
 */
#include "modules/sales/stock_effects.hpp"

#include "db/sale_effects.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "json/bounded.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace belmo::sales {

// Runs one cached query per item and adds into a running sum per ingredient, so items sharing an
// ingredient end in one entry. With 2 of a product that takes 0.5 and 3 of another that takes 0.2,
// the entry is 2 × 0.5 + 3 × 0.2 = 1.6. A product without recipe rows adds nothing.
std::expected<std::map<std::string, double>, RecipeLookupError> recipe_lines(
    db::Connection& connection, const std::vector<records::SaleItemCreate>& items,
    const std::vector<std::string>& skipped_ingredients) {
  std::map<std::string, double> totals;
  auto stmt = connection.cached("SELECT ingredient_id, CAST(quantity AS REAL) FROM recipes WHERE product_id = ?");
  if (!stmt) {
    // Preparing fails before an item is looked at, so the first item's product is reported, or an
    // empty id when there are no items.
    return std::unexpected(
        RecipeLookupError{items.empty() ? std::string() : items.front().product_id, std::move(stmt.error())});
  }
  // Each row is added as it is read (the same sums, in the same order, as
  // reading every row of the item first).
  db::Statement& recipe = **stmt;
  std::string ingredient;
  for (const auto& item : items) {
    // The statement outlives this call in the connection's cache, so a failed read must reset it
    // too: SQLite refuses to bind a statement left in the middle of its rows.
    auto failed = [&](db::DbError error) {
      recipe.reset();
      return std::unexpected(RecipeLookupError{item.product_id, std::move(error)});
    };
    if (auto bound = recipe.bind_all(item.product_id); !bound) return failed(std::move(bound.error()));
    for (;;) {
      auto step = recipe.step();
      if (!step) return failed(std::move(step.error()));
      if (*step != db::Step::Row) break;
      const db::Row row = recipe.row();
      ingredient = row.text(0);
      totals[ingredient] += static_cast<double>(item.quantity) * row.real(1);
    }
    recipe.reset();
  }
  for (const auto& skipped : skipped_ingredients) totals.erase(skipped);
  return totals;
}

std::expected<std::int64_t, db::DbError> close_effect_restored(db::Connection& connection, std::string_view sale_id,
                                                               util::Instant at) {
  return db::sale_effects::close_local_restored(connection, sale_id, util::to_rfc3339(at));
}

std::expected<std::int64_t, db::DbError> close_effect_kept(db::Connection& connection, std::string_view sale_id,
                                                           util::Instant at) {
  return db::sale_effects::close_kept(connection, sale_id, util::to_rfc3339(at));
}

// The count covers the reopened rows alone, and the forgetting runs even when it is 0. If the
// second step fails, the first has already made its change, so the caller must roll its
// transaction back to undo it.
std::expected<std::int64_t, db::DbError> reopen_kept_effect(db::Connection& connection, std::string_view sale_id) {
  auto reopened = db::sale_effects::reopen_kept_local(connection, sale_id);
  if (!reopened) return reopened;
  TRY(db::sale_effects::forget_awaiting_server(connection, sale_id));
  return reopened;
}

std::expected<std::int64_t, db::DbError> close_awaiting_server_restored(db::Connection& connection,
                                                                        std::string_view sale_id, util::Instant at) {
  return db::sale_effects::close_awaiting_server_restored(connection, sale_id, util::to_rfc3339(at));
}

std::expected<std::optional<std::string>, db::DbError> read_effect_lines(db::Connection& connection,
                                                                         std::string_view sale_id) {
  return connection.query_optional("SELECT lines FROM sale_stock_effects WHERE sale_id = ?",
                                   [](const db::Row& r) { return r.text(0); }, sale_id);
}

std::expected<std::optional<std::string>, db::DbError> read_open_local_effect_lines(db::Connection& connection,
                                                                                    std::string_view sale_id) {
  return connection.query_optional(
      "SELECT lines FROM sale_stock_effects WHERE sale_id = ? AND source = 'local' AND restored_at IS NULL",
      [](const db::Row& r) { return r.text(0); }, sale_id);
}

std::expected<std::int64_t, db::DbError> write_effect_lines(db::Connection& connection, std::string_view sale_id,
                                                            std::string_view lines) {
  return db::sale_effects::set_lines(connection, sale_id, lines);
}

std::expected<std::vector<std::pair<std::string, double>>, db::DbError> product_recipe(db::Connection& connection,
                                                                                       std::string_view product_id) {
  // Nothing is summed: an ingredient in two rows comes out as two pairs, where recipe_lines would
  // add them.
  return connection.query_all(
      "SELECT ingredient_id, CAST(quantity AS REAL) FROM recipes WHERE product_id = ?",
      [](const db::Row& r) { return std::pair<std::string, double>{r.text(0), r.real(1)}; }, product_id);
}

// All or nothing: {"a": 1, "b": 2.5} gives both entries, while {"a": 1, "b": "2"} gives none, so a
// caller never gets half the ingredients. An empty object gives an empty map, which is not the
// same as none.
std::optional<std::map<std::string, double>> parse_effect_lines(std::string_view text) {
  auto value = json::parse_bounded(text);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  std::map<std::string, double> out;
  for (const auto& [key, quantity] : value.items()) {
    if (!quantity.is_number()) return std::nullopt;
    out[key] = quantity.get<double>();
  }
  return out;
}

std::expected<std::int64_t, db::DbError> prune_stock_effects(db::Connection& connection, util::Instant now) {
  // Both limits are fixed once, so later slices judge by the same times however long the pass
  // takes.
  const std::string closed_before = util::to_rfc3339(now - STOCK_EFFECT_CLOSED_KEEP);
  const std::string written_before = util::to_rfc3339(now - STOCK_EFFECT_ANY_KEEP);
  // A slice a transaction, and a sale waiting for the writer goes in
  // between: the old effects of a long till are many, and the ones a count
  // still needs are looked at again by every pass. Each slice decides its
  // effects whole, so a pass stopped between two (a crash, an error) has
  // only left effects it had not looked at yet, which the next pass finds
  // again by the same times.
  std::int64_t deleted = 0;
  std::optional<db::stock::EffectSliceStart> from = db::stock::EffectSliceStart{};
  bool first = true;
  do {
    if (!first) connection.let_waiting_writers_in();
    first = false;
    // Immediate takes the write lock before the slice reads, so no other writer can change the
    // rows between the decision and the deletion.
    auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
    const db::stock::EffectPruneSlice slice =
        TRY(db::stock::prune_sale_effects_slice(connection, closed_before, written_before, *from, STOCK_EFFECT_PRUNE_SLICE));
    TRY(tx.commit());
    // Counted only once committed. An error in a later slice returns without this count, though
    // the earlier slices stay deleted.
    deleted += slice.deleted;
    from = slice.next;
  } while (from);
  return deleted;
}

http::CommandError log_count_apply_failure(std::string_view ingredient_id, std::string_view error) {
  util::log::error("No se pudo aplicar el conteo de {} a las ventas locales: {}", ingredient_id, error);
  return http::CommandError::unknown();
}

}  // namespace belmo::sales
