// Bringing the server's expenses into the open business: `sync_expenses`,
// the expense step of the full resynchronisation, and `backfill_expenses`,
// which runs it once at start-up for a business that was downloaded before
// and still has no expense here. What they store came from the server and is
// not queued for upload again: their callers (the backfill itself) run them
// with outbox writes suppressed.
//
// Blocking; run inside the business scope on a task thread (the requests
// refuse with BusinessChanged when the session moved to another business).
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::expenses {

// Every page of GET "expenses" (limit 1000, then the previous reply's
// nextCursor) is collected before anything is written; a failed page ends
// the step with its error and nothing written. Each server expense is then
// created unless its id is stored (other fields of a stored expense never
// change) and its void written when the server reports one. A reply that
// repeats the cursor it was asked for ends the paging.
std::expected<void, http::CommandError> sync_expenses();

// Inside with_outbox_suppressed: only when the settings mark the business
// bootstrapped and no expense is stored locally. Failures are printed in
// yellow; nothing is raised.
void backfill_expenses();


}  // namespace belmo::expenses
