// The two commands of the legacy history table, "get_history" and
// "delete_history": synchronous, each holding the guard of the shared
// database.sqlite connection for its whole body. Any failure — the guard
// poisoned, no connection open, the body's own error (the table missing on a
// database at the present schema) — is answered as CommandError Unknown.
// Registered once by the set-up step, beside the other commands.
#pragma once

namespace belmo::app {

void register_legacy_history_commands();

}  // namespace belmo::app
