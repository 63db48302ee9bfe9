#include "outbox/adoption.hpp"

#include "db/transaction.hpp"
#include "outbox/queue.hpp"
#include "outbox/rewrite.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>

namespace belmo::outbox {
namespace {

using DbResult = std::expected<void, db::DbError>;

bool nothing_to_adopt(std::string_view local_id, std::string_view server_id) {
  return server_id.empty() || server_id == local_id;
}

// A server id that may not be written is refused before anything changes.
db::DbError invalid_server_id(std::string_view server_id) {
  return db::DbError::layer(db::ErrorKind::Misuse, fmt::format("id del servidor no válido: {:?}", server_id));
}

// Parent and child keys change one statement apart: the checks wait for the
// end of the transaction (the pragma resets itself there).
DbResult defer_foreign_keys(db::Connection& connection) { return connection.execute("PRAGMA defer_foreign_keys = ON"); }

// `work` inside a savepoint on `connection`: released when it succeeds,
// rolled back otherwise. Outside a transaction it runs in one that takes the
// write lock at once: a deferred one would read first and could then not
// write once another connection had written meanwhile.
template <class F>
DbResult in_savepoint(db::Connection& connection, F&& work) {
  if (!connection.in_transaction()) {
    auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto ok = defer_foreign_keys(connection); !ok) return ok;
    if (auto ok = work(); !ok) {
      (void)tx->rollback();
      return ok;
    }
    return tx->commit();
  }
  auto savepoint = db::Savepoint::begin(connection);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  if (auto ok = defer_foreign_keys(connection); !ok) return ok;
  if (auto ok = work(); !ok) {
    (void)savepoint->rollback();
    return ok;
  }
  return savepoint->release();
}

DbResult run_moves(db::Connection& connection, std::span<const std::string_view> statements, std::string_view local_id,
                 std::string_view server_id) {
  for (const std::string_view sql : statements) {
    if (auto ok = connection.execute_with(sql, server_id, local_id); !ok) return std::unexpected(std::move(ok.error()));
  }
  return {};
}

// Zones and tables: the references move first; then the local record takes
// the server's id, or goes when the server's record is already stored here
// (deleting it first would cascade to its references).
DbResult adopt_with_absorption(db::Connection& connection, std::string_view entity, std::string_view exists_sql, std::string_view rename_sql,
                             std::string_view delete_sql, std::string_view references_sql, std::string_view local_id,
                             std::string_view server_id) {
  if (nothing_to_adopt(local_id, server_id)) return {};
  if (!is_valid_server_id(server_id)) return std::unexpected(invalid_server_id(server_id));
  return in_savepoint(connection, [&]() -> DbResult {
    auto exists = connection.query_one(exists_sql, [](const db::Row& row) { return row.int64(0) != 0; }, server_id);
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (auto ok = connection.execute_with(references_sql, server_id, local_id); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto record = *exists ? connection.execute_with(delete_sql, local_id)
                          : connection.execute_with(rename_sql, server_id, local_id);
    if (!record) return std::unexpected(std::move(record.error()));
    return rewrite_outbox_id_sync(connection, entity, local_id, server_id);
  });
}

struct Move {
  std::string_view sql;
  std::string_view failure;  // the red line when the statement fails
};

// A failed step: its red line, and Unknown for the caller.
std::unexpected<http::CommandError> adoption_failed(std::string_view line, const db::DbError& error) {
  util::log::error("{}", fmt::format(fmt::runtime(line), error.text()));
  return std::unexpected(http::CommandError::unknown());
}

// A pool-side entity: its existence check, the rename and the delete of the
// local record, and the references that follow it. `absorb_first` runs only
// when the server's record is already stored here, before the references move
// (a recipe line that would collide keeps the local quantity).
struct PoolEntity {
  std::string_view entity;
  std::string_view exists_sql;
  Move rename;
  Move remove;
  std::span<const Move> references;
  std::span<const Move> absorb_first;
};

std::expected<void, http::CommandError> adopt_on_pool(const db::SharedPool& pool, const PoolEntity& target,
                                                      std::string_view local_id, std::string_view server_id,
                                                      bool clear_create) {
  if (nothing_to_adopt(local_id, server_id)) return {};
  if (!is_valid_server_id(server_id)) {
    return std::unexpected(db_failure("adoptar el id del servidor", invalid_server_id(server_id)));
  }
  if (!pool) return std::unexpected(db_failure("adoptar el id del servidor", "sin pool de la base de datos"));
  auto lease = pool->acquire();
  if (!lease) return adoption_failed("Transaction begin error: {}", lease.error());
  db::Connection& connection = lease->connection();
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return adoption_failed("Transaction begin error: {}", tx.error());
  if (auto ok = defer_foreign_keys(connection); !ok) return adoption_failed("Transaction begin error: {}", ok.error());
  if (clear_create) {
    // The create that brought the server's id is settled with the adoption:
    // it goes before the rewrite would rename it.
    auto ok = connection.execute_with("DELETE FROM outbox WHERE entity = ? AND entity_id = ? AND op = 'create'",
                                      target.entity, local_id);
    if (!ok) return std::unexpected(db_failure("borrar la fila de alta", ok.error()));
  }
  auto stored = connection.query_one(target.exists_sql, [](const db::Row& row) { return row.int64(0) != 0; }, server_id);
  if (!stored) return adoption_failed(target.rename.failure, stored.error());
  const auto run = [&](const Move& move) -> std::expected<void, http::CommandError> {
    if (auto ok = connection.execute_with(move.sql, server_id, local_id); !ok) {
      return adoption_failed(move.failure, ok.error());
    }
    return {};
  };
  if (*stored) {
    for (const Move& move : target.absorb_first) {
      if (auto ok = run(move); !ok) return ok;
    }
  }
  for (const Move& move : target.references) {
    if (auto ok = run(move); !ok) return ok;
  }
  // The server's record already here absorbs the local one: it goes only after
  // its references moved (deleting it first would cascade to them).
  if (*stored) {
    if (auto ok = connection.execute_with(target.remove.sql, local_id); !ok) {
      return adoption_failed(target.remove.failure, ok.error());
    }
  } else if (auto ok = run(target.rename); !ok) {
    return ok;
  }
  if (auto ok = rewrite_outbox_id(connection, target.entity, local_id, server_id); !ok) return std::unexpected(ok.error());
  BELMO_KILL_POINT("adoption-before-commit");
  if (auto ok = tx->commit(); !ok) return adoption_failed("Transaction commit error: {}", ok.error());
  return {};
}

}  // namespace

std::expected<void, db::DbError> adopt_server_ingredient_id(db::Connection& connection, std::string_view local_id,
                                                            std::string_view server_id) {
  if (nothing_to_adopt(local_id, server_id)) return {};
  if (!is_valid_server_id(server_id)) return std::unexpected(invalid_server_id(server_id));
  static constexpr std::array<std::string_view, 3> kMoves = {
      "UPDATE ingredients SET id = ? WHERE id = ?",
      "UPDATE recipes SET ingredient_id = ? WHERE ingredient_id = ?",
      "UPDATE stock_movements SET ingredient_id = ? WHERE ingredient_id = ?",
  };
  return in_savepoint(connection, [&]() -> DbResult {
    if (auto ok = run_moves(connection, kMoves, local_id, server_id); !ok) return ok;
    return rewrite_outbox_id_sync(connection, "ingredient", local_id, server_id);
  });
}

std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id) {
  return adopt_with_absorption(connection, "zone", "SELECT EXISTS(SELECT 1 FROM zones WHERE id = ?)",
                               "UPDATE zones SET id = ? WHERE id = ?", "DELETE FROM zones WHERE id = ?",
                               "UPDATE tables SET zone_id = ? WHERE zone_id = ?", local_id, server_id);
}

std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                       std::string_view server_id) {
  return adopt_with_absorption(connection, "table", "SELECT EXISTS(SELECT 1 FROM tables WHERE id = ?)",
                               "UPDATE tables SET id = ? WHERE id = ?", "DELETE FROM tables WHERE id = ?",
                               "UPDATE order_details SET table_id = ? WHERE table_id = ?", local_id, server_id);
}

std::expected<void, http::CommandError> adopt_server_product_id(const db::SharedPool& pool, std::string_view local_id,
                                                                std::string_view server_id, bool clear_create) {
  static constexpr std::array<Move, 3> kReferences = {{
      {"UPDATE recipes SET product_id = ? WHERE product_id = ?", "Reconcile product id in recipes error: {}"},
      {"UPDATE sale_items SET product_id = ? WHERE product_id = ?", "Reconcile product id in sale_items error: {}"},
      {"UPDATE order_items SET product_id = ? WHERE product_id = ?", "Reconcile product id in order_items error: {}"},
  }};
  static constexpr std::array<Move, 1> kCollisions = {{
      {"DELETE FROM recipes WHERE product_id = ?1 AND ingredient_id IN "
       "(SELECT ingredient_id FROM recipes WHERE product_id = ?2)",
       "Reconcile product id in recipes error: {}"},
  }};
  static constexpr PoolEntity kProduct{
      "product",
      "SELECT EXISTS(SELECT 1 FROM products WHERE id = ?)",
      {"UPDATE products SET id = ? WHERE id = ?", "Reconcile product id error: {}"},
      {"DELETE FROM products WHERE id = ?", "Reconcile product id error: {}"},
      kReferences,
      kCollisions,
  };
  return adopt_on_pool(pool, kProduct, local_id, server_id, clear_create);
}

std::expected<void, http::CommandError> adopt_server_category_id(const db::SharedPool& pool,
                                                                 std::string_view local_id, std::string_view server_id,
                                                                 bool clear_create) {
  static constexpr std::array<Move, 1> kReferences = {{
      {"UPDATE products SET category = ? WHERE category = ?", "Reconcile category id in products error: {}"},
  }};
  static constexpr PoolEntity kCategory{
      "category",
      "SELECT EXISTS(SELECT 1 FROM categories WHERE id = ?)",
      {"UPDATE categories SET id = ? WHERE id = ?", "Reconcile category id error: {}"},
      {"DELETE FROM categories WHERE id = ?", "Reconcile category id error: {}"},
      kReferences,
      {},
  };
  return adopt_on_pool(pool, kCategory, local_id, server_id, clear_create);
}

}  // namespace belmo::outbox
