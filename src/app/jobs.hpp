// The one-shot start-up move of the legacy sync queue into the outbox, after
// which the drain may start. It runs on a blocking thread of the pool,
// reports its own failures on the console and never ends the process.
#pragma once

namespace belmo::app {

// Moves pending_sync into the outbox; whatever the outcome, then sets the
// migration-done flag, wakes its waiters and gives the drain signal.
void outbox_migration_job();

}  // namespace belmo::app
