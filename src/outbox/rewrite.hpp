// The rewrite of a local identifier to the server's identifier inside the
// queued rows, after a create was answered with a server id. The adoption of
// the entity (which renames the record and its local references) calls it in
// the same transaction, so both are kept or undone together.
//
// The rewrite is JSON-aware: an identifier is replaced only where it names a
// record of the adopted kind (the row's entity_id, a bare delete payload, the
// record's own "id" or a reference member such as a product's "category");
// the same text elsewhere is left alone. All rows, live and dead.
//
// Any thread, on the caller's connection.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace belmo::outbox {

inline constexpr std::size_t MAX_SERVER_ID_LENGTH = 128;

// A server identifier that may be written: not empty, at most
// MAX_SERVER_ID_LENGTH bytes, valid UTF-8, no control characters, no
// leading or trailing blanks.
bool is_valid_server_id(std::string_view id);

// `entity` is the kind of the adopted record: "category", "product",
// "ingredient", "zone" or "table" (any other kind rewrites only rows of that
// kind). Equal ids do nothing. An invalid new id is refused before anything
// is written.

// Inside the caller's transaction; failures logged ("reescribir un id en
// outbox (tx)") and returned as Unknown.
std::expected<void, http::CommandError> rewrite_outbox_id(db::Connection& tx, std::string_view entity,
                                                          std::string_view old_id, std::string_view new_id);

// On a synchronous connection (inside the caller's transaction if it has
// one); the database error unchanged, no log line.
std::expected<void, db::DbError> rewrite_outbox_id_sync(db::Connection& connection, std::string_view entity,
                                                        std::string_view old_id, std::string_view new_id);

// As rewrite_outbox_id_sync; gives the ids of the rows it changed (sorted,
// each once), so that the adoption can tell which rows named the record.
std::expected<std::vector<std::int64_t>, db::DbError> rewrite_outbox_id_rows(db::Connection& connection,
                                                                             std::string_view entity,
                                                                             std::string_view old_id,
                                                                             std::string_view new_id);

}  // namespace belmo::outbox
