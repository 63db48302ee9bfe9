// Deferred remote changes: a remote change to an entity that still has
// local edits waiting for upload is held back in remote_deferred (one
// marker per entity, the newest event wins) until the local change is on
// the server; for orders, the kitchen quantities printed meanwhile are
// kept in order_printed_deltas.
//
// The same table holds the outbox's reconciliation markers (event id
// "needs-reconcile", no payload), which a deferral turns into a deferred
// event. Every operation is one statement on the pool, outside any
// transaction; reads that fail count as nothing stored.
//
// Blocking; runs in the task of a sync pass, inside its business scope.
#pragma once

#include "db/pool.hpp"
#include "sync/apply/element.hpp"
#include "sync/order_diff.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace belmo::sync {

// One row of remote_deferred as loaded: a payload that is not JSON is none.
struct DeferredMarker {
  std::optional<std::string> event_id;
  std::optional<nlohmann::json> payload;
};

// Stores the event as the entity's marker: a new row with the current time,
// or event id and payload replaced in the existing row (its deferred_at
// kept). Unknown after a red line when the database refuses.
ApplyResult mark_remote_deferred(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id,
                                 std::string_view event_id, const nlohmann::json& payload);

std::optional<DeferredMarker> load_deferred_event(const db::SharedPool& pool, std::string_view entity,
                                                  std::string_view entity_id);

// A failure is logged red and otherwise ignored.
void clear_deferred_marker(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id);

// The units printed for deferred updates of the order, by (product,
// destination); empty on a read failure.
QuantityMap load_printed_deltas(const db::SharedPool& pool, std::string_view order_id);

// A failure is ignored.
void clear_printed_deltas(const db::SharedPool& pool, std::string_view order_id);

// Holds the event back behind the entity's local edits. Unknown for a module
// without an entity name and when the marker cannot be written, ParseError
// when the data names no entity. For an ORDER UPDATE whose data reads as an
// order, only the order record is stored and the units another till added
// are printed for the kitchen at once (see deferred_kitchen.hpp).
ApplyResult defer_remote_change(const records::Event& event);

}  // namespace belmo::sync
