#include "outbox/adoption.hpp"

#include "db/main_database.hpp"
#include "db/sale_rows.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "outbox/rewrite.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/clock.hpp"
#include "util/kill_point.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <cassert>
#include <optional>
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

// A statement of the adoption, bound to (server id, local id) unless it is
// the delete of the local record (bound to the local id alone). A column of
// a sale's rows is renamed by their owner, db/sale_rows, instead.
struct Move {
  std::string sql;
  std::string failure;  // the red line when the statement fails
  std::optional<records::HeldIn> in_sale_rows = {};
};

// An adoptable kind, made from its entry in the table of kinds: its
// existence check, the rename and the delete of the local record, and the
// columns that hold its id elsewhere, which follow it. `absorb_first` runs
// only when the server's record is already stored here, before the
// references move (a recipe line that would collide keeps the local
// quantity).
struct Adoptable {
  std::string_view entity;
  std::string exists_sql;
  Move rename;
  Move remove;
  std::vector<Move> references;
  std::vector<Move> absorb_first;
};

Adoptable adoptable(records::SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  assert(kind != nullptr && kind->adopts_server_ids && !kind->table.empty());
  const std::string_view table = kind->table;
  const std::string_view id = kind->id_column;
  const std::string failure = fmt::format("Reconcile {} id error: {{}}", kind->entity);
  Adoptable out{
      .entity = kind->entity,
      .exists_sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?)", table, id),
      .rename = {fmt::format("UPDATE {} SET {} = ? WHERE {} = ?", table, id, id), failure},
      .remove = {fmt::format("DELETE FROM {} WHERE {} = ?", table, id), failure},
      .references = {},
      .absorb_first = {},
  };
  for (const records::HeldIn& held : records::held_in(module)) {
    std::string line = fmt::format("Reconcile {} id in {} error: {{}}", kind->entity, held.table);
    if (!held.unique_with.empty()) {
      out.absorb_first.push_back(
          {fmt::format("DELETE FROM {0} WHERE {1} = ?1 AND {2} IN (SELECT {2} FROM {0} WHERE {1} = ?2)", held.table,
                       held.column, held.unique_with),
           line});
    }
    if (db::sale_rows::is_sale_table(held.table)) {
      assert(held.unique_with.empty());
      out.references.push_back({.sql = {}, .failure = std::move(line), .in_sale_rows = held});
      continue;
    }
    out.references.push_back({fmt::format("UPDATE {0} SET {1} = ? WHERE {1} = ?", held.table, held.column),
                              std::move(line)});
  }
  return out;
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
  if (!stored) return std::unexpected(StepFailure{target.rename.failure, std::move(stored.error())});
  const auto run = [&](const Move& move) -> StepResult {
    auto ok = move.in_sale_rows ? db::sale_rows::rename_held_id(connection, *move.in_sale_rows, local_id, server_id)
                                : connection.execute_with(move.sql, server_id, local_id);
    if (!ok) {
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
    if (auto ok = connection.execute_with(target.remove.sql, local_id); !ok) {
      return std::unexpected(StepFailure{target.remove.failure, std::move(ok.error())});
    }
  } else if (auto ok = run(target.rename); !ok) {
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
  static const Adoptable kIngredient = adoptable(records::SyncModule::Ingredient);
  return adopt_on_connection(connection, kIngredient, local_id, server_id);
}

std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id) {
  static const Adoptable kZone = adoptable(records::SyncModule::Zone);
  return adopt_on_connection(connection, kZone, local_id, server_id);
}

std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                       std::string_view server_id) {
  static const Adoptable kTable = adoptable(records::SyncModule::Table);
  return adopt_on_connection(connection, kTable, local_id, server_id);
}

std::expected<void, http::CommandError> adopt_server_product_id(const db::SharedPool& pool, std::string_view local_id,
                                                                std::string_view server_id, bool clear_create) {
  static const Adoptable kProduct = adoptable(records::SyncModule::Product);
  return adopt_on_pool(pool, kProduct, local_id, server_id, clear_create);
}

std::expected<void, http::CommandError> adopt_server_category_id(const db::SharedPool& pool,
                                                                 std::string_view local_id, std::string_view server_id,
                                                                 bool clear_create) {
  static const Adoptable kCategory = adoptable(records::SyncModule::Category);
  return adopt_on_pool(pool, kCategory, local_id, server_id, clear_create);
}

namespace {

using Adopted = std::expected<void, std::string>;

Adopted adopt_through_pool(std::expected<void, http::CommandError> (*adopt)(const db::SharedPool&, std::string_view,
                                                                             std::string_view, bool),
                           std::string_view local_id, std::string_view server_id, bool clear_create) {
  auto pool = TRY(db::get_pool());
  if (auto done = adopt(pool, local_id, server_id, clear_create); !done) {
    return std::unexpected(http::command_error_debug_fmt(done.error()));
  }
  return {};
}

Adopted adopt_through_connection(std::expected<void, db::DbError> (*adopt)(db::Connection&, std::string_view,
                                                                           std::string_view),
                                 std::string_view entity, std::string_view local_id, std::string_view server_id,
                                 bool clear_create, std::string_view open_failure = "{}") {
  auto connection = db::open_database();
  if (!connection) return std::unexpected(fmt::format(fmt::runtime(open_failure), connection.error().text()));
  if (!clear_create) {
    if (auto done = adopt(*connection, local_id, server_id); !done) return std::unexpected(done.error().text());
    return {};
  }
  auto tx = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  auto cleared = delete_rows_of(*connection, entity, local_id, "create");
  if (!cleared) return std::unexpected(cleared.error().text());
  if (auto done = adopt(*connection, local_id, server_id); !done) return std::unexpected(done.error().text());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().text());
  return {};
}

}  // namespace

std::expected<void, std::string> adopt_server_id(records::SyncModule kind, std::string_view local_id,
                                                 std::string_view server_id, bool clear_create) {
  using records::SyncModule;
  const std::string_view entity = records::entity_of(kind);
  switch (kind) {
    case SyncModule::Product: return adopt_through_pool(&adopt_server_product_id, local_id, server_id, clear_create);
    case SyncModule::Category: return adopt_through_pool(&adopt_server_category_id, local_id, server_id, clear_create);
    case SyncModule::Zone:
      return adopt_through_connection(&adopt_server_zone_id, entity, local_id, server_id, clear_create);
    case SyncModule::Table:
      return adopt_through_connection(&adopt_server_table_id, entity, local_id, server_id, clear_create);
    case SyncModule::Ingredient:
      // The direct push's line says which base it could not open.
      return adopt_through_connection(
          &adopt_server_ingredient_id, entity, local_id, server_id, clear_create,
          clear_create ? "No se pudo abrir la base para reconciliar id de ingrediente: {}" : "{}");
    case SyncModule::Sale:
    case SyncModule::Customer:
    case SyncModule::Order:
    case SyncModule::Company:
    case SyncModule::StockMovement:
    case SyncModule::Recipe:
    case SyncModule::Supplier:
    case SyncModule::Expense:
    case SyncModule::IngredientYield:
    case SyncModule::Unknown: break;
  }
  return std::unexpected(fmt::format("{} no adopta ids del servidor", entity));
}

}  // namespace belmo::outbox
