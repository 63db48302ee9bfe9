#include "outbox/adoption.hpp"

#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "outbox/queue.hpp"
#include "outbox/rewrite.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/clock.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <span>
#include <string>
#include <vector>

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
    auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
    if (auto ok = defer_foreign_keys(connection); !ok) return ok;
    if (auto ok = work(); !ok) {
      (void)tx.rollback();
      return ok;
    }
    return tx.commit();
  }
  auto savepoint = TRY(db::Savepoint::begin(connection));
  if (auto ok = defer_foreign_keys(connection); !ok) return ok;
  if (auto ok = work(); !ok) {
    (void)savepoint.rollback();
    return ok;
  }
  return savepoint.release();
}

struct Move {
  std::string_view sql;      // bound to (server id, local id)
  std::string_view failure;  // the red line when the statement fails
};

// An adoptable kind: its existence check, the rename and the delete of the
// local record (made from the kind's table and id column), and the
// references that follow it. `absorb_first` runs only when the server's
// record is already stored here, before the references move (a recipe line
// that would collide keeps the local quantity).
struct Adoptable {
  std::string_view entity;
  std::string exists_sql;
  std::string rename_sql;
  std::string remove_sql;
  std::string failure;  // the red line when a statement on the record fails
  std::span<const Move> references;
  std::span<const Move> absorb_first;

  Move rename() const { return {rename_sql, failure}; }
};

Adoptable adoptable(records::SyncModule module, std::span<const Move> references, std::span<const Move> absorb_first) {
  const records::EntityKind* kind = records::entity_kind(module);
  assert(kind != nullptr && kind->adopts_server_ids && !kind->table.empty());
  const std::string_view table = kind->table;
  const std::string_view id = kind->id_column;
  return Adoptable{
      .entity = kind->entity,
      .exists_sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?)", table, id),
      .rename_sql = fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", table, id, id),
      .remove_sql = fmt::format("DELETE FROM {} WHERE {} = ?", table, id),
      .failure = fmt::format("Reconcile {} id error: {{}}", kind->entity),
      .references = references,
      .absorb_first = absorb_first,
  };
}

// A failed statement of the adoption: its red line and the database error.
struct StepFailure {
  std::string_view line;
  db::DbError error;
};
using StepResult = std::expected<void, StepFailure>;

// The rows that named the record waited for its create only: now that they
// carry the server's id they are due at once. Only a time moves, so a
// failure here is logged and the adoption goes on.
void make_waiting_rows_due(db::Connection& connection, const std::vector<std::int64_t>& rows) {
  if (rows.empty()) return;
  const std::string now = util::to_rfc3339(util::now());
  for (const std::int64_t id : rows) {
    auto moved = connection.execute_with(
        "UPDATE outbox SET next_attempt_at = ? WHERE id = ? AND dead_at IS NULL AND next_attempt_at > ?", now, id, now);
    if (!moved) {
      util::log::warn("Outbox #{}: no se pudo adelantar lo que esperaba el id del servidor: {}", id,
                      moved.error().text());
      return;
    }
  }
}

// The one adoption step of every kind, inside the caller's transaction:
// when the server's record is already stored here (a pull brought it) it
// absorbs the local one (references move first, then the local record goes:
// deleting it first would cascade to them); otherwise the local record takes
// the server's id. Then the queued rows are rewritten, and those that named
// the record are due at once.
StepResult adopt_record(db::Connection& connection, const Adoptable& target, std::string_view local_id,
                        std::string_view server_id) {
  auto stored = connection.query_one(target.exists_sql, [](const db::Row& row) { return row.int64(0) != 0; }, server_id);
  if (!stored) return std::unexpected(StepFailure{target.failure, std::move(stored.error())});
  const auto run = [&](const Move& move) -> StepResult {
    if (auto ok = connection.execute_with(move.sql, server_id, local_id); !ok) {
      return std::unexpected(StepFailure{move.failure, std::move(ok.error())});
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
  if (*stored) {
    if (auto ok = connection.execute_with(target.remove_sql, local_id); !ok) {
      return std::unexpected(StepFailure{target.failure, std::move(ok.error())});
    }
  } else if (auto ok = run(target.rename()); !ok) {
    return ok;
  }
  auto rewritten = rewrite_outbox_id_rows(connection, target.entity, local_id, server_id);
  if (!rewritten) {
    return std::unexpected(StepFailure{"No se pudo reescribir un id en outbox (tx): {}", std::move(rewritten.error())});
  }
  make_waiting_rows_due(connection, *rewritten);
  return {};
}

// On a connection of the caller's: a savepoint of its transaction, or a
// transaction of its own; the database error unchanged, no log line.
DbResult adopt_on_connection(db::Connection& connection, const Adoptable& target, std::string_view local_id,
                             std::string_view server_id) {
  if (nothing_to_adopt(local_id, server_id)) return {};
  if (!is_valid_server_id(server_id)) return std::unexpected(invalid_server_id(server_id));
  return in_savepoint(connection, [&]() -> DbResult {
    auto done = adopt_record(connection, target, local_id, server_id);
    if (!done) return std::unexpected(std::move(done.error().error));
    return {};
  });
}

std::expected<void, http::CommandError> adopt_on_pool(const db::SharedPool& pool, const Adoptable& target,
                                                      std::string_view local_id, std::string_view server_id,
                                                      bool clear_create) {
  if (nothing_to_adopt(local_id, server_id)) return {};
  if (!is_valid_server_id(server_id)) {
    return http::db_step_failure("adoptar el id del servidor", invalid_server_id(server_id));
  }
  if (!pool) return http::db_step_failure("adoptar el id del servidor", "sin pool de la base de datos");
  auto lease = pool->acquire();
  if (!lease) return http::db_failure("Transaction begin error: ", lease.error(), http::DbText::Plain);
  db::Connection& connection = lease->connection();
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure("Transaction begin error: ", tx.error(), http::DbText::Plain);
  if (auto ok = defer_foreign_keys(connection); !ok) {
    return http::db_failure("Transaction begin error: ", ok.error(), http::DbText::Plain);
  }
  if (clear_create) {
    // The create that brought the server's id is settled with the adoption:
    // it goes before the rewrite would rename it.
    auto ok = connection.execute_with("DELETE FROM outbox WHERE entity = ? AND entity_id = ? AND op = 'create'",
                                      target.entity, local_id);
    if (!ok) return http::db_step_failure("borrar la fila de alta", ok.error());
  }
  if (auto done = adopt_record(connection, target, local_id, server_id); !done) {
    // A step's line leaves its one field for the database's text.
    return http::db_failure(fmt::format(fmt::runtime(done.error().line), ""), done.error().error, http::DbText::Plain);
  }
  BELMO_KILL_POINT("adoption-before-commit");
  if (auto ok = tx->commit(); !ok) {
    return http::db_failure("Transaction commit error: ", ok.error(), http::DbText::Plain);
  }
  return {};
}

}  // namespace

std::expected<void, db::DbError> adopt_server_ingredient_id(db::Connection& connection, std::string_view local_id,
                                                            std::string_view server_id) {
  static constexpr std::array<Move, 2> kReferences = {{
      {"UPDATE recipes SET ingredient_id = ? WHERE ingredient_id = ?", "Reconcile ingredient id in recipes error: {}"},
      {"UPDATE stock_movements SET ingredient_id = ? WHERE ingredient_id = ?",
       "Reconcile ingredient id in stock_movements error: {}"},
  }};
  static constexpr std::array<Move, 1> kCollisions = {{
      {"DELETE FROM recipes WHERE ingredient_id = ?1 AND product_id IN "
       "(SELECT product_id FROM recipes WHERE ingredient_id = ?2)",
       "Reconcile ingredient id in recipes error: {}"},
  }};
  static const Adoptable kIngredient = adoptable(records::SyncModule::Ingredient, kReferences, kCollisions);
  return adopt_on_connection(connection, kIngredient, local_id, server_id);
}

std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id) {
  static constexpr std::array<Move, 1> kReferences = {{
      {"UPDATE tables SET zone_id = ? WHERE zone_id = ?", "Reconcile zone id in tables error: {}"},
  }};
  static const Adoptable kZone = adoptable(records::SyncModule::Zone, kReferences, {});
  return adopt_on_connection(connection, kZone, local_id, server_id);
}

std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                       std::string_view server_id) {
  static constexpr std::array<Move, 1> kReferences = {{
      {"UPDATE order_details SET table_id = ? WHERE table_id = ?", "Reconcile table id in order_details error: {}"},
  }};
  static const Adoptable kTable = adoptable(records::SyncModule::Table, kReferences, {});
  return adopt_on_connection(connection, kTable, local_id, server_id);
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
  static const Adoptable kProduct = adoptable(records::SyncModule::Product, kReferences, kCollisions);
  return adopt_on_pool(pool, kProduct, local_id, server_id, clear_create);
}

std::expected<void, http::CommandError> adopt_server_category_id(const db::SharedPool& pool,
                                                                 std::string_view local_id, std::string_view server_id,
                                                                 bool clear_create) {
  static constexpr std::array<Move, 1> kReferences = {{
      {"UPDATE products SET category = ? WHERE category = ?", "Reconcile category id in products error: {}"},
  }};
  static const Adoptable kCategory = adoptable(records::SyncModule::Category, kReferences, {});
  return adopt_on_pool(pool, kCategory, local_id, server_id, clear_create);
}

}  // namespace belmo::outbox
