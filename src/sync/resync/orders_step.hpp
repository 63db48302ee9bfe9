// The orders step of a full resynchronisation: the backend's orders that
// today's open orders here lack are created locally (as pending orders with a
// local order number), and the kitchen tickets of each one that is new to
// this till and belongs to the current business day are printed. It never
// updates or deletes a local order; the orders that differ and the local
// ones the server does not list only appear in the summary line.
//
// Called by the run (run.hpp) inside the pull pass's business scope with
// outbox writes suppressed. Blocking: each ticket waits for the spooler.
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::sync::resync {

// A failed request or local listing changes nothing; a failed creation ends
// the step at once (the orders before it stay created and printed).
std::expected<void, http::CommandError> sync_orders();

}  // namespace belmo::sync::resync
