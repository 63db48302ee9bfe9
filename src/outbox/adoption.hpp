// Adoption of the identifier the server gave to an entity created here: the
// local record takes the server's id, every local reference to it follows,
// and the queued outbox rows are rewritten, all in one transaction (a
// savepoint when the caller already has one open), so either everything
// carries the new id or nothing does. A record already stored under the
// server's id (a pull brought it) absorbs the local one: the references move
// over, then the local record goes. The queued rows that named the record
// waited only for its create: they are due at once.
//
// Called by the drain after a create was uploaded; blocking, on the caller's
// thread. Foreign keys are checked at the end of the transaction (the parent
// and its children change ids one statement apart). A server id that is blank
// or equal to the local id changes nothing.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace belmo::records {
enum class SyncModule : std::uint8_t;
}  // namespace belmo::records

namespace belmo::outbox {

// The adoption of a server id for any kind that adopts them
// (records::EntityKind::adopts_server_ids), each on what its kind adopts on
// below: products and categories on the pool's connection, the others on a
// connection of their own. With `clear_create` the kind's create row under
// the local id is deleted in the same transaction (a direct create push
// settles its row so). The failure as text: the API client's debug text of
// a pool adoption, the database's text otherwise, and "{entity} no adopta
// ids del servidor" for a kind that does not adopt.
std::expected<void, std::string> adopt_server_id(records::SyncModule kind, std::string_view local_id,
                                                 std::string_view server_id, bool clear_create);

// Ingredients, with recipes and stock movements (a purchase's movements
// included); a recipe line of both keeps the local quantity.
std::expected<void, db::DbError> adopt_server_ingredient_id(db::Connection& connection, std::string_view local_id,
                                                            std::string_view server_id);

// Zones, with the zone of tables.
std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id);

// Tables, with the table of order details.
std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                       std::string_view server_id);

// Products (recipes, sale items, order items) and categories (the category
// of products), on a connection of the database.sqlite pool; a recipe line
// of both keeps the local quantity. A failed step
// prints its red line ("Transaction begin error: {}", "Reconcile product id
// error: {}", ...) and gives CommandError::Unknown. With `clear_create` the
// entity's create row under the local id is deleted in the same transaction
// (the direct create push settles its row so).
std::expected<void, http::CommandError> adopt_server_product_id(const db::SharedPool& pool, std::string_view local_id,
                                                                std::string_view server_id, bool clear_create = false);
std::expected<void, http::CommandError> adopt_server_category_id(const db::SharedPool& pool,
                                                                 std::string_view local_id, std::string_view server_id,
                                                                 bool clear_create = false);

}  // namespace belmo::outbox
