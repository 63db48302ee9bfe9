// The direct update push: the sync member of a category, product, supplier,
// customer, zone, table or order, holding the ticket that
// `decide_direct_update` gave it, sends the row's current payload with PUT on
// the entity's path and id, has the row settled by the outcome handling,
// tells the synchronizer that the entity's upload is over and asks for a
// pull when the reply carried server changes. The edit marker travels only
// when the backend speaks the sequence protocol.
//
// Blocking; runs on the sync member's task. The row is registered in
// IN_FLIGHT_OUTBOX_ROWS from before its payload is read until its outcome is
// stored, and the ticket is released, on every path. A push never retries:
// a row it could not upload stays queued for the drain. The request is
// bounded by the API client's time limits.
#pragma once

#include "outbox/direct.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace belmo::outbox {

// "categories/{id}", "products/{id}", ... for the entities that push their
// updates directly; none for any other entity, and none for an id that can
// never be a path segment ("", ".", ".."): such a row is left to the drain,
// which marks it dead with the reason. The id is path-encoded.
std::optional<std::string> direct_update_path(std::string_view entity, std::string_view entity_id);

// Sends the ticket's row to `path` (relative to the API base URL) and
// settles it. Nothing is returned: every outcome is stored on the row.
void push_direct_update(DirectAttempt ticket, std::string_view path);

}  // namespace belmo::outbox
