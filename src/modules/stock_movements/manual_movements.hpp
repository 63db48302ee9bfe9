// The movements the user records by hand (entries, removals, waste and stock
// counts) and their upload.
//
// `record_manual_movements` applies one call's movements to the kardex and
// the stock and queues the call's batch row ("stock_movement" / "create",
// due at once) in the same transaction, on the caller's connection (the
// command's guarded one). `push_stock_movement` is the batch's direct
// upload, run on a background task inside the origin business's scope; it
// holds the create ticket while its request runs, so the drain never sends
// the same batch meanwhile. What it does not settle the drain uploads from
// the row's payload.
#pragma once

#include "db/connection.hpp"
#include "http/command_error.hpp"
#include "records/inventory_movement.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace belmo::stock_movements {

// One recorded call: the batch id its row is queued under and the movements
// it uploads. `queued` is false while remote changes are being applied
// (nothing is queued then).
struct ManualBatch {
  std::string batch_id;
  std::vector<records::ManualMovement> movements;
  bool queued = false;
};

// None for an empty list (nothing read or written). A count (setTo) of an
// ingredient whose stock cannot be read is NotFound; a movement with both or
// neither of quantity and setTo is Unknown; both before anything is written.
// Any later failure (an unknown ingredient among them) rolls the whole call
// back with Unknown. The caller signals the drain once this returns a queued
// batch.
std::expected<std::optional<ManualBatch>, http::CommandError> record_manual_movements(
    db::Connection& connection, const std::vector<records::ManualMovementInput>& inputs);

// The batch's one POST "inventory/movements" with the movements it holds.
void push_stock_movement(std::string batch_id, std::vector<records::ManualMovement> movements);

}  // namespace belmo::stock_movements
