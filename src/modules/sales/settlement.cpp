/*
 * Closes a sale's upload on the local side: the pool, a leased connection and an immediate
 * transaction are taken in that order, and the queue signal goes out last. Each failed step prints
 * its error and returns early, so the caller gets no result to check. The other functions share no
 * state with that path: one builds an error-log entry, two hand legacy reads to db::sale_rows.
 */
#include "modules/sales/settlement.hpp"

#include "db/sale_rows.hpp"

#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <string>

namespace belmo::sales {

void mark_sale_uploaded(std::string_view sale_id) {
  auto pool = db::get_pool();
  if (!pool) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, pool.error());
    return;
  }
  auto lease = (*pool)->acquire();
  if (!lease) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, lease.error().pool_text());
    return;
  }
  db::Connection& c = lease->connection();
  // Immediate takes SQLite's write lock here, before either change is made. tx is declared after
  // lease, so it is destroyed first, while the connection is still held.
  auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
  if (!tx) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, tx.error().pool_text());
    return;
  }
  if (auto stamped = db::sale_rows::mark_synced(c, sale_id, util::to_rfc3339(util::now()));
      !stamped) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, stamped.error().pool_text());
    return;
  }
  // Rows queued for the sale under an operation other than "create" stay. Returning on failure
  // leaves tx uncommitted, which also drops the stamp written just above.
  auto cleared = outbox::delete_rows_of(c, records::kinds::sale, sale_id, "create");
  if (!cleared) {
    util::log::error("No se pudo limpiar la fila de outbox de la venta {}: {}", sale_id, cleared.error().pool_text());
    return;
  }
  if (auto committed = tx->commit(); !committed) {
    util::log::error("No se pudo marcar la venta {} como sincronizada: {}", sale_id, committed.error().pool_text());
    return;
  }
  // Sent after the commit, so a reader it wakes finds the rows gone; with 0 rows removed nothing
  // is sent.
  if (*cleared > 0) runtime::emit_sync_queue_changed();
}

void log_history_error(std::string_view message, std::string_view details) {
  db::ErrorContext context;
  context.details = std::string(details);
  db::log_error(db::ErrorCategory::Network, db::ErrorSeverity::Error, db::ErrorOperation::Connection,
                std::string(message), std::move(context));
}

std::expected<records::LegacySaleLine, db::DbError> history_sale_from_row(const db::Row& row) {
  return db::sale_rows::legacy_line_from_row(row);
}

std::expected<std::vector<records::LegacySaleLine>, db::DbError> find_sales_by_history_id(db::Connection& c,
                                                                                       std::string_view history_id) {
  return db::sale_rows::legacy_lines_of(c, history_id);
}

}  // namespace belmo::sales
