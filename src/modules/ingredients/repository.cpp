/*
 * Reads and writes the ingredients table and ties each local change to the outbox row that carries
 * it to the server. The create, update and delete commands share one order: begin a transaction,
 * change the row, queue the outbox row on the same connection, commit. A return before the commit
 * drops the transaction, so the row and its queued change are kept or lost together. The row
 * operations neither begin a transaction nor queue anything, which lets changes from the server
 * use them without being sent back.
 */
#include "modules/ingredients/repository.hpp"

#include "db/transaction.hpp"
#include "json/write.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>

namespace belmo::ingredients {
namespace {

constexpr std::string_view kEntity = records::kinds::ingredient;

std::unexpected<http::CommandError> unknown() { return std::unexpected(http::CommandError::unknown()); }

// Cells are read by position, so the types and names here must follow the column order of the
// SELECT. stock and critical_stock are both doubles: swapping them would still compile and read
// without an error.
std::expected<records::Ingredient, db::DbError> ingredient_from_row(const db::Row& row) {
  auto cells = TRY(row.get_all<std::string, std::string, double, double, bool, std::string>());
  auto& [id, name, stock, critical_stock, stokeable, unit] = cells;
  return records::Ingredient{std::move(id), std::move(name), stock, critical_stock, stokeable, std::move(unit)};
}

// The write transaction of one command; its failure to begin is logged.
std::expected<db::Transaction, http::CommandError> begin(db::Connection& connection) {
  // Immediate takes SQLite's write lock at the start, so a conflict with another writer shows
  // here, before anything has been changed.
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) {
    util::log::error("No se pudo abrir la transacción del insumo: {}", tx.error().text());
    return unknown();
  }
  return std::move(*tx);
}

// The words are joined directly to the database's text, so they must bring their own colon and
// closing space.
Result<void> commit(db::Transaction& tx, std::string_view words) {
  if (auto done = tx.commit(); !done) {
    util::log::error("{}{}", words, done.error().text());
    return unknown();
  }
  return {};
}

// The commands call this inside their transaction, so a record that cannot be serialised also
// undoes the row change made just before.
Result<std::string> payload_of(const records::Ingredient& ingredient) {
  if (!ingredient.id) return unknown();
  try {
    return json::to_json_text(ingredient);
  } catch (const std::exception&) {
    return unknown();
  }
}

// The command's outbox row, due after the direct upload's head start; none
// while remote changes are being applied.
Result<std::optional<std::int64_t>> queue_row(db::Connection& connection, std::string_view id, std::string_view op,
                                              std::string_view payload) {
  // A row queued while remote changes are applied would send the server's own change back to it.
  // The empty value is a success: the command still commits, only without an outbox row.
  if (outbox::outbox_suppressed()) return std::optional<std::int64_t>{};
  return outbox::enqueue(connection, {kEntity, id, op, payload},
                         {.next_attempt_at = util::now() + outbox::HEAD_START, .failure_label = "insertar en outbox"});
}

}  // namespace

RowResult<records::Ingredient> insert_ingredient_row(db::Connection& connection, const records::Ingredient& ingredient) {
  records::Ingredient stored = ingredient;
  // The id is chosen on the copy that is returned, so the caller learns the id the table really
  // holds.
  if (!stored.id) stored.id = util::new_uuid_v4();
  auto inserted = connection.execute_with(
      "INSERT INTO ingredients (id, name, stock, critical_stock, stokeable, unit) VALUES (?, ?, ?, ?, ?, ?)",
      *stored.id, stored.name, stored.stock, stored.critical_stock, std::int64_t{stored.stokeable ? 1 : 0},
      stored.unit);
  if (!inserted) return std::unexpected(inserted.error().text());
  // Anything but one inserted row is a failure; otherwise a create could be queued for an
  // ingredient that was not stored.
  if (*inserted != 1) return std::unexpected(fmt::format("se insertaron {} filas del insumo {}", *inserted, *stored.id));
  return stored;
}

RowResult<records::Ingredient> update_ingredient_row(db::Connection& connection, std::string_view id,
                                                     const records::Ingredient& ingredient) {
  // Stock is left out on purpose: if the record says 5 and the row holds 8, the row keeps 8 and
  // the answer carries 8.
  auto changed = connection.execute_with(
      "UPDATE ingredients SET name = ?, critical_stock = ?, stokeable = ?, unit = ? WHERE id = ?", ingredient.name,
      ingredient.critical_stock, std::int64_t{ingredient.stokeable ? 1 : 0}, ingredient.unit, id);
  if (!changed) return std::unexpected(changed.error().text());
  // SQLite counts the rows the WHERE matches even when their values stay the same, so zero means
  // that the id is absent and not that nothing differed.
  if (*changed == 0) return std::unexpected(fmt::format("El insumo {} no existe", id));
  auto stock = connection.query_one("SELECT stock FROM ingredients WHERE id = ?",
                                    [](const db::Row& row) { return row.get<double>(0); }, id);
  if (!stock) return std::unexpected(stock.error().text());
  records::Ingredient stored = ingredient;
  stored.id = std::string(id);
  stored.stock = *stock;
  return stored;
}

RowResult<void> delete_ingredient_row(db::Connection& connection, std::string_view id) {
  // The number of deleted rows is not looked at, so the delete command queues its outbox row even
  // for an id that is not stored here.
  auto deleted = connection.execute_with("DELETE FROM ingredients WHERE id = ?", id);
  if (!deleted) return std::unexpected(deleted.error().text());
  return {};
}

RowResult<std::vector<records::Ingredient>> read_ingredient_rows(db::Connection& connection) {
  auto rows = connection.query_all("SELECT id, name, stock, critical_stock, stokeable, unit FROM ingredients",
                                   ingredient_from_row);
  if (!rows) return std::unexpected(rows.error().text());
  return std::move(*rows);
}

Result<std::vector<records::Ingredient>> list_ingredients(db::Connection& connection) {
  auto rows = read_ingredient_rows(connection);
  if (!rows) return unknown();
  return std::move(*rows);
}

Result<records::Ingredient> create_ingredient_with_outbox(db::Connection& connection,
                                                          const records::Ingredient& ingredient) {
  auto tx = TRY(begin(connection));
  auto stored = insert_ingredient_row(connection, ingredient);
  if (!stored) return unknown();
  // Built from the stored record and not from the argument, which may have come without an id;
  // payload_of refuses a record that has none.
  auto payload = TRY(payload_of(*stored));
  TRY(queue_row(connection, *stored->id, "create", payload));
  TRY(commit(tx, "No se pudo confirmar el insumo: "));
  return std::move(*stored);
}

Result<UpdatedIngredient> update_ingredient_with_outbox(db::Connection& connection, std::string_view id,
                                                        const records::Ingredient& ingredient) {
  auto tx = TRY(begin(connection));
  auto stored = update_ingredient_row(connection, id, ingredient);
  if (!stored) {
    util::log::error("No se pudo editar el insumo: {}", stored.error());
    return unknown();
  }
  // The stored record carries the stock read back from the table, so the queued text never holds
  // the stock figure the caller passed in.
  auto payload = TRY(payload_of(*stored));
  auto row = TRY(queue_row(connection, id, "update", payload));
  TRY(commit(tx, "No se pudo confirmar el insumo: "));
  // The row id lets the direct upload refer to the row already queued; without one, the upload
  // would queue the change itself.
  return UpdatedIngredient{std::move(*stored), row};
}

Result<std::optional<std::int64_t>> delete_ingredient_with_outbox(db::Connection& connection, std::string_view id) {
  auto tx = TRY(begin(connection));
  if (auto deleted = delete_ingredient_row(connection, id); !deleted) return unknown();
  // There is no payload_of step because the ingredient's row is already gone; the id alone says
  // what to remove.
  auto row = TRY(queue_row(connection, id, "delete", id));
  TRY(commit(tx, "No se pudo confirmar el borrado del insumo: "));
  return row;
}

}  // namespace belmo::ingredients
