// Ingredient changes that come from the server: the events of the pulled
// change feed (create and update of one ingredient) and the ingredient step
// of the full resynchronisation, which creates the ingredients this device
// lacks and remembers when the server read the stock they started from.
//
// The local stock is kept by this device's own movements, so a stock figure
// from the server replaces it only for an ingredient created from the
// server's list, or in an event of a server that neither speaks the
// sequence-numbered feed nor sends a numeric "version". Nothing here queues
// an outbox row.
//
// The apply operations and the snapshot question run on the caller's
// connection (the event applier's); the resync step and the recording of
// snapshot reads open their own connection to the open business's
// database.sqlite. Blocking; any thread.
#pragma once

#include "db/connection.hpp"
#include "records/inventory.hpp"
#include "util/time.hpp"

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::ingredients {

// Whether the backend is known to speak the sequence-numbered change feed
// (the outbox's sequence capability, raised by any reply that showed it and
// never lowered).
bool server_seq_capable();
void raise_server_seq_capable();

// Whether an event keeps the local stock: always once the server is
// sequence capable, else when the payload is an object whose "version" is a
// JSON number.
bool remote_record_versioned(const nlohmann::json& payload);

// A create of an id stored here continues as the update; otherwise the six
// fields are inserted, stock included. The error is the database's text.
std::expected<void, std::string> apply_remote_ingredient_create(db::Connection& connection,
                                                                const records::Ingredient& ingredient, bool keep_stock);

// keep_stock: name, critical stock, stokeable and unit of a stored row (an
// unknown id changes nothing); otherwise the stock too, without an existence
// check.
std::expected<void, std::string> apply_remote_ingredient_update(db::Connection& connection, std::string_view id,
                                                                const records::Ingredient& ingredient, bool keep_stock);

// True when `time` is at or before the server's read of the ingredient's
// stock recorded by a resync; false without a record or when either time
// does not read as RFC 3339.
bool ingredient_snapshot_read_at(db::Connection& connection, std::string_view ingredient_id, std::string_view time);

// Records (or replaces) `read_time` as the snapshot read of every id; nothing
// without a time or ids. Failures are printed, never returned.
void record_ingredient_snapshot_reads(const std::set<std::string>& ids, std::optional<util::Instant> read_time);

// Inserts the remote ingredients whose id no local ingredient has (remote
// order; ingredients without an id take no part) and answers their ids;
// none when the step failed (ingredients inserted before the failure stay).
// Ingredients on both sides keep their local values; nothing is deleted.
std::optional<std::set<std::string>> resync_ingredients(const std::vector<records::Ingredient>& remote);

namespace testing {
// Forgets what the backend is known to offer. Tests only.
void lower_server_seq_capable();
}  // namespace testing

}  // namespace belmo::ingredients
