/*
 * Flips one hot sale to voided, settles its stock and queues its outbox row under a single commit.
 * The count of rows changed by the update picks the path: a change leads on to stock and queue,
 * while zero leads to a status lookup and a rollback. Callers learn from the outcome whether to
 * look for the sale elsewhere.
 */
#include "modules/sales/void_row.hpp"

#include "db/sale_rows.hpp"
#include "db/transaction.hpp"
#include "modules/sales/void_guards.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/kill_point.hpp"
#include "util/try.hpp"

#include <string>

namespace belmo::sales {

std::expected<VoidRowOutcome, http::CommandError> void_sale_row(const db::SharedPool& pool, std::string_view sale_id,
                                                                StockAction action, std::optional<bool> restore_stock) {
  const std::string operation_time = util::to_rfc3339(util::now());
  auto connection = pool->acquire();
  if (!connection) return void_step_failure("abrir transacción", connection.error());
  db::Connection& tx = **connection;
  auto transaction = db::Transaction::begin(tx, db::TransactionKind::Immediate);
  if (!transaction) return void_step_failure("abrir transacción", transaction.error());
  auto changed = db::sale_rows::void_active(tx, sale_id);
  if (!changed) return void_step_failure("anular en la tabla caliente", changed.error());
  if (*changed == 0) {
    auto status = db::sale_rows::status_of(tx, sale_id);
    if (!status) return void_step_failure("leer la venta", status.error());
    if (auto rolled = transaction->rollback(); !rolled) {
      return void_step_failure("rollback", rolled.error());
    }
    // An active sale would have been changed above, so a status found here, whatever its value,
    // means the sale is no longer active.
    return status->has_value() ? VoidRowOutcome::AlreadyVoided : VoidRowOutcome::SaleNotFound;
  }
  // Both steps use the connection that holds the transaction and return before the commit on
  // failure, so the status flip is not committed without them.
  TRY(return_void_stock(tx, sale_id, operation_time, action));
  TRY(queue_void_row(tx, sale_id, restore_stock));
  BELMO_KILL_POINT("void-before-commit");
  if (auto committed = transaction->commit(); !committed) {
    return void_step_failure("commit", committed.error());
  }
  BELMO_KILL_POINT("void-after-commit");
  return VoidRowOutcome::Voided;
}

}  // namespace belmo::sales
