// The direct pushes of sales: right after a command stores a sale (or voids
// one) and queues its outbox row, the push started in the background sends
// that row itself instead of waiting for the drain, and settles it.
//
// - `try_sync::create`: the POST of a new sale. It holds the outbox's direct
//   ticket for the sale from before it reads the queue until the row is
//   settled, so the drain (single upload or batch) never sends the same sale
//   while the POST runs. Only the till that charged an order uploads that
//   order's sale. A "duplicated" answer naming no order is this till's own
//   earlier copy and raises no alarm.
// - `try_sync::remove`: the DELETE of a voided sale ("delete" on the wire),
//   through `decide_direct_update`; a void the backend refuses for good is
//   undone through the outbox's rejected-void hook.
//
// Both send only while one of the business's few places for direct uploads
// is free (outbox/direct_slots.hpp): a sale or a void made while they are
// all taken — a backend slow to answer, or one that never does — is left to
// the drain, its row as the command queued it, so the sales waiting on the
// backend stay few however many are made.
//
// A sale recorded for its own push wakes no drain pass (the pass would only
// find the row in flight, or race the push for it): `try_sync::create` wakes
// the drain whenever it leaves the row queued — no place, no ticket, a
// failure the row keeps, a settlement not written, a push ended half-way —
// and the command that could not launch it wakes the drain itself.
//
// Run on a background task inside the origin business's scope (see
// scope/background_task.hpp); nobody waits for them and they never fail:
// whatever they cannot settle stays queued for the drain.
#pragma once

#include "records/sale_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace belmo::sales::try_sync {

// The sale push for a sale just stored (a full copy of it).
void create(records::Sale sale);
// The same for a sale whose first-send stamp its own transaction already
// committed: the push writes none before its request. `body`, when given, is
// the upload text the sale's transaction queued for it (the same text
// `records::sale_upload_json` makes of `sale`): sent as it is, not written
// again.
void create_stamped(records::Sale sale, std::optional<std::string> body = std::nullopt);

// The void push: the id of the row the void queued (none when it queued
// none), the sale and the void's stock choice.
void remove(std::optional<std::int64_t> row_id, std::string sale_id, std::optional<bool> restore_stock);

// The ingredients a reply says the server did not deduct: the positive
// numbers of "stockSkippedByCount" (in the reply's "result"), rounded to six
// decimals; an empty object when there is none.
nlohmann::json skipped_stock_of(const nlohmann::json& result);

}  // namespace belmo::sales::try_sync
