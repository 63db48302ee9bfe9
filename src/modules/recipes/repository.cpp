/*
 * Stores a product's recipe lines by deleting the old ones and inserting the new ones, and can put
 * an outbox row beside the change. The two command writes hand their change to one shared
 * template, which opens an immediate transaction, runs the change, queues the text it returns as
 * payload and commits. The plain replacement shares the line writer but queues nothing. An error
 * on the way returns before the commit, and database errors are reduced to Unknown, except in the
 * bare row delete, which passes its own on.
 */
#include "modules/recipes/repository.hpp"

#include "db/transaction.hpp"
#include "json/write.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <utility>

namespace belmo::recipes {
namespace {

constexpr std::string_view kEntity = records::kinds::recipe;

std::unexpected<http::CommandError> unknown() { return std::unexpected(http::CommandError::unknown()); }

// The lines of the product inside the caller's transaction.
Result<void> write_lines(db::Connection& connection, std::string_view product_id,
                         const std::vector<records::RecipeComponent>& components) {
  // The old lines must go first: changing an ingredient from 2 to 3 would otherwise meet its own
  // earlier row. With no components the loop below inserts nothing and only this delete counts.
  if (!delete_recipe_rows(connection, product_id)) return unknown();
  auto insert = connection.prepare("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES (?, ?, ?)");
  if (!insert) return unknown();
  for (const records::RecipeComponent& component : components) {
    if (!insert->execute(product_id, component.ingredient_id, component.quantity)) return unknown();
  }
  return {};
}

// `change(c)` and, unless suppressed, the recipe's row due at once, in one
// transaction.
template <class Change>
Result<Queued> with_row(db::Connection& connection, std::string_view product_id, std::string_view op,
                        Change change) {
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return unknown();
  // Runs before the enqueue because its result is the row's payload; a failed change leaves here,
  // with nothing queued or committed.
  auto payload = TRY(change());
  Queued queued;
  // While suppressed, the change still commits and `row` stays false, so the caller can tell that
  // nothing was queued.
  if (!outbox::outbox_suppressed()) {
    auto row = outbox::enqueue(connection, {kEntity, product_id, op, payload},
                               {.next_attempt_at = util::now(), .failure_label = "insertar en outbox"});
    if (!row) return unknown();
    queued.row = true;
  }
  if (!tx->commit()) return unknown();
  return queued;
}

}  // namespace

Result<std::vector<records::RecipeComponent>> load_recipe(db::Connection& connection, std::string_view product_id) {
  auto rows = connection.query_all(
      "SELECT ingredient_id, quantity FROM recipes WHERE product_id = ?",
      [](const db::Row& row) -> std::expected<records::RecipeComponent, db::DbError> {
        auto cells = TRY(row.get_all<std::string, double>());
        return records::RecipeComponent{std::move(std::get<0>(cells)), std::get<1>(cells)};
      },
      product_id);
  if (!rows) return unknown();
  return std::move(*rows);
}

std::expected<std::int64_t, db::DbError> delete_recipe_rows(db::Connection& connection, std::string_view product_id) {
  return connection.execute_with("DELETE FROM recipes WHERE product_id = ?", product_id);
}

Result<std::vector<records::RecipeComponent>> replace_recipe(db::Connection& connection, std::string_view product_id,
                                                             const std::vector<records::RecipeComponent>& components) {
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return unknown();
  if (auto written = write_lines(connection, product_id, components); !written) return unknown();
  if (!tx->commit()) return unknown();
  // Hands back the list as given, without reading the table again.
  return components;
}

Result<Queued> save_recipe_with_outbox(db::Connection& connection, std::string_view product_id,
                                       const std::vector<records::RecipeComponent>& components) {
  // A product's first recipe is queued as "update" too, since the payload carries the whole list
  // either way.
  return with_row(connection, product_id, "update", [&]() -> Result<std::string> {
    if (auto written = write_lines(connection, product_id, components); !written) return unknown();
    try {
      return json::to_json_text(records::RemoteRecipe{std::string(product_id), components});
    } catch (const std::exception&) {
      // Turning the exception into an error makes `with_row` return before its commit, so lines
      // are not kept without their row.
      return unknown();
    }
  });
}

Result<Queued> delete_recipe_with_outbox(db::Connection& connection, std::string_view product_id) {
  return with_row(connection, product_id, "delete", [&]() -> Result<std::string> {
    // Tests for a database error, not the count: 0 deleted rows still pass.
    if (!delete_recipe_rows(connection, product_id)) return unknown();
    return std::string(product_id);
  });
}

}  // namespace belmo::recipes
