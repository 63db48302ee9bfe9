/*
 * Runs start-up work and turns its failures into console lines. The queue migration logs a
 * returned error or a std::exception and then carries on to the flag and the drain signal, so
 * waiters are released even when nothing was moved. The sales archive and the order purge run one
 * after the other on the calling thread.
 */
#include "app/jobs.hpp"

#include "outbox/legacy_queue_move.hpp"
#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/scoped_passes.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <exception>

namespace belmo::app {

void outbox_migration_job() {
  try {
    auto moved = outbox::migrate_pending_sync_to_outbox();
    if (!moved) util::log::error("Error migrando pending_sync a outbox: {}", moved.error());
  } catch (const std::exception&) {
    util::log::error(
        "La migración pending_sync -> outbox entró en pánico; la cola queda intacta y se reintenta en el próximo "
        "arranque");
  }
  // The flag first, then the wake-ups: a waiter that tests the flag after
  // taking its ticket cannot miss the end.
  runtime::mark_outbox_migration_done();
  runtime::signal_drain();
}

void archive_at_start(const std::function<scope::PassResult()>& archive) {
  if (auto archived = scope::archive_old_sales_locked(archive); !archived) {
    util::log::error("Error al archivar ventas: {}", archived.error());
  }
  if (auto purged = purge_orders_at_start(); !purged) {
    util::log::error("Error al archivar ordenes: {}", purged.error());
  }
}

std::expected<void, http::CommandError> purge_orders_at_start() {
  // A failed build leaves here as this function's own error, so the purge runs only with a built
  // controller; archive_at_start logs both kinds of failure with the same line.
  auto orders = TRY(modules::build_order_controller());
  return orders::services::purge_old_orders(orders);
}

}  // namespace belmo::app
