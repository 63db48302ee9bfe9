// The drain: the one entry through which queued outbox rows are uploaded
// outside the direct attempts. The drain loop calls it on every cycle and the
// "sync" command on demand. One pass runs at a time in the whole process
// (DRAIN_GUARD; a second call returns at once), under the read side of the
// business switch lock and in the session's business scope. A pass prepares
// the queue (clock correction, merging, clean-up), sends the pending sales in
// the sale batch, then every other ready row one by one, and settles each
// row by its outcome. It stops as soon as a business switch waits or the
// session's business changes.
//
// Blocking; call from a task thread. Every request of a pass is bounded by
// the API client's time limits, so a pass never holds the switch lock for
// ever.
#pragma once

#include "http/command_error.hpp"

#include <expected>
#include <mutex>
#include <string>

namespace belmo::outbox {

// DRAIN_GUARD: held by a pass from its start to its end.
std::mutex& drain_guard();

// What a pass did to the queue as the front end sees it (the live rows, the
// oldest of them, the refused creates among the dead): a pass that found no
// row ready for it (none due, or every due row held by its direct upload)
// changed only schedules, which the front end does not show. Any pass that
// sent something may have changed it.
struct DrainPass {
  bool queue_changed = false;
};

// Waits for the start-up move of the legacy queue, then runs one pass unless
// one is running or there is no session for the open business (success in
// both cases, nothing changed). Fails (Unknown) only when the database cannot
// be opened or the queue cannot be read.
std::expected<DrainPass, http::CommandError> drain();

// One pass for `business`, inside the scopes `drain` sets up. `found_ready`,
// when given, is set to whether the pass found rows ready for it.
std::expected<void, http::CommandError> drain_ready_rows(const std::string& business, bool* found_ready = nullptr);

}  // namespace belmo::outbox
