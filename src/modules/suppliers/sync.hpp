// The suppliers' side of the resynchronisation with the backend:
//
// - `sync_suppliers` brings the local suppliers into line with GET
//   "suppliers". It always adds the suppliers only the server has; with
//   `prune` it also rewrites the ones whose server copy differs and removes
//   the ones the server no longer has, leaving alone every supplier with an
//   outbox row and every supplier an expense names. Callers run it with
//   outbox writes suppressed and inside the business scope.
// - `backfill_suppliers`, the start-up backfill: inside
//   `with_outbox_suppressed`, only when the open business was bootstrapped
//   and no supplier is stored locally, it runs `sync_suppliers` without
//   pruning. Its failures are printed (yellow) and tried again at the next
//   start.
//
// Blocking; call from a task thread.
#pragma once

#include "http/command_error.hpp"

#include <expected>

namespace belmo::suppliers {

std::expected<void, http::CommandError> sync_suppliers(bool prune);

void backfill_suppliers();

}  // namespace belmo::suppliers
