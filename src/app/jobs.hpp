// The one-shot start-up jobs: the move of the legacy sync queue into the
// outbox, after which the drain may start, and the tidying of old sales and
// closed orders. Each runs on a blocking thread of the pool, reports its own
// failures on the console and never ends the process.
#pragma once

#include "http/command_error.hpp"
#include "scope/scoped_passes.hpp"

#include <expected>
#include <functional>

namespace belmo::app {

// Moves pending_sync into the outbox; whatever the outcome, then sets the
// migration-done flag, wakes its waiters and gives the drain signal.
void outbox_migration_job();

// Once per start: the sales archive `archive` under the read side of the
// switch lock ("Error al archivar ventas: {}" when it fails; nothing when
// empty), then the purge of closed orders of earlier business days ("Error
// al archivar ordenes: {}"); a failure of one stops neither the other nor
// the program.
void archive_at_start(const std::function<scope::PassResult()>& archive);

// The purge of closed orders of earlier business days with nothing left in
// the outbox, in the open business's database.sqlite.
std::expected<void, http::CommandError> purge_orders_at_start();

}  // namespace belmo::app
