// The legacy history table: `history` of database.sqlite as earlier versions
// of the till kept it (one row per sale; its lines in a `sales` table linked
// by history_id). The migration copies those rows into the present tables and
// drops them, so on a database at the present schema both operations fail.
//
// `history` is read by column position: 0 id (text), 1 created_at (text),
// 2 is_deleted (integer flag), 4 payment_method (whole number); other columns
// are not read. Both run on the caller's connection (the shared
// database.sqlite connection, under its guard) and block until done. Any
// failure — a missing table or column, a value that cannot be read at its
// position, a NULL id — is the database error, and nothing is returned.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "records/history_records.hpp"

#include <expected>
#include <string_view>
#include <vector>

namespace belmo::history {

// The rows whose created_at text begins with `date` (taken as it is into a
// LIKE pattern: "%" and "_" in it match as LIKE does), newest created_at text
// first, each with its lines in the order they are read. A payment_method
// that is NULL or no non-negative whole number reads as 0.
std::expected<std::vector<records::HistorySale>, db::DbError> get_history_rows(db::Connection& c,
                                                                               std::string_view date);

// Marks the row deleted; an id no row has changes nothing and succeeds.
std::expected<void, db::DbError> delete_history_row(db::Connection& c, std::string_view id);

}  // namespace belmo::history
