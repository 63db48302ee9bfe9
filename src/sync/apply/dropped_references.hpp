// References dropped on arrival. A remote record may name one that this till
// does not hold yet: the server keeps what it was sent, and another till's
// records can reach the feed before the ones they name. Most kinds cannot be
// written without the record they name (a foreign key refuses them) and their
// event is parked until it comes. A product is written all the same, without
// its category, as the product repository does with a name not here yet; the
// category it named is kept in dropped_references and given back when the
// category arrives.
//
// The product's newest state decides: every remote write of the product
// replaces or forgets what was kept for it, a removal forgets it, and a
// product that this till has changed since (a live queued row of it, or a
// category set here) keeps what it holds when the category arrives. What was
// kept for a category that the server removed is forgotten with it.
//
// For the appliers, in the task of a sync pass, one event at a time.
// Blocking.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "sync/apply/element.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::records {
struct Event;
}

namespace belmo::sync {

using ReferenceNote = std::expected<void, db::DbError>;

// After a remote write of product `product_id` whose record names `category`
// (none: no category), on the connection (and inside the transaction) of the
// write: a category not here was stored empty, and is kept for the product;
// otherwise whatever was kept for the product is forgotten.
ReferenceNote note_product_category(db::Connection& connection, std::string_view product_id,
                                    const std::optional<std::string>& category);

// After the product's removal: nothing is kept for it.
ReferenceNote forget_product_references(db::Connection& connection, std::string_view product_id);

// The same two on a connection of the business's pool, after a write made
// in a transaction of its own (the product applier on the pool, the full
// resync). A failure is Unknown after a red line; noting twice is noting
// once.
ApplyResult note_product_category(std::string_view product_id, const std::optional<std::string>& category);
ApplyResult forget_product_references(std::string_view product_id);

// Category `id` is here now (written by a remote change or the full
// resync): the products that named it before it arrived take it, in one
// transaction on the business's pool, and nothing stays kept for it. A
// failure is Unknown after a red line; giving back twice is giving back
// once.
ApplyResult give_category_back(std::string_view category_id);

// After a remote change took effect: a record that arrived (a CREATE or
// UPDATE) is given back to the records that named it before it was here; a
// removed one (a DELETE) is no longer kept for them. Success without any
// database work for the kinds nothing names that way. A failure is Unknown
// after a red line, and the event is tried again.
ApplyResult settle_references_to(const records::Event& event);

}  // namespace belmo::sync
