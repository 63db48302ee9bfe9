#include "app/jobs.hpp"

#include "db/legacy_queue_move.hpp"
#include "runtime/drain_signal.hpp"
#include "util/log.hpp"

#include <exception>

namespace belmo::app {

void outbox_migration_job() {
  try {
    auto moved = db::migrate_pending_sync_to_outbox();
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

}  // namespace belmo::app
