// The sales download of the full resynchronisation: the backend's sales of
// the open business, read element by element (one bad element spoils only
// itself), stored here as sales the server already holds (no upload queued,
// synced at once) with their recipe deduction and stock effect, and listed
// with the times the server received and committed each one and the stock
// it left undeducted because of a count, for the re-deduction after the
// ingredient read.
//
// Called only by the full resync run, in its task (inside the pull pass's
// business scope, outbox writes suppressed). Blocking.
#pragma once

#include "http/command_error.hpp"
#include "modules/stock_movements/rededuction.hpp"

#include <expected>
#include <vector>

namespace belmo::sync::resync {

// One stored sale as the server reported it: its id, "receivedAt" and
// "committedAt" as sent (texts only) and its "stockSkippedByCount".
using BootstrappedSale = stock_movements::ServerSaleRead;

// GET "sales" with "date" = now (UTC, "+00:00"). Unreadable elements, sales
// without an id, voided sales and sales without items are skipped; a sale
// that cannot be stored is logged and skipped, and the step then ends with
// the first such error (the sales stored meanwhile stay). Otherwise the
// stored sales in reply order.
std::expected<std::vector<BootstrappedSale>, http::CommandError> sync_sales();

}  // namespace belmo::sync::resync
