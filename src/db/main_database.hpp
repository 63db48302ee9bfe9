// The main database of a business, database.sqlite: a fresh synchronous
// connection per `open_database` call, brought to the current schema version
// by the migration ladder before it is handed out. The version lives in
// SQLite's user_version; a file moves from its stored version straight to
// the current one in one transaction, or not at all.
//
// Any thread; each connection is then used by one thread at a time. Two
// connections may migrate the same file at once: the ladder's transaction
// takes the write lock first and reads the version inside it, so the second
// finds the file already upgraded.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

namespace belmo::db {

inline constexpr std::uint32_t MAIN_DB_VERSION = 55;

// The open business's database.sqlite (in the "test" run mode the process's
// in-memory main database), opened and migrated; or the error that stopped
// it (the connection is closed then).
std::expected<Connection, DbError> open_database();

// Busy time-out, WAL, the ladder from the stored version to MAIN_DB_VERSION,
// then the repair of sales.synced_at. Idempotent; a file at a later version
// than this release knows is left at its version. Prints "Database version:
// {v}" and, when the ladder runs, "Upgraded database to version 47".
std::expected<void, DbError> run_migrations(Connection& connection);

// Adds `column` to `table` when the table exists without it. The names must
// be plain identifiers (letters, digits, "_") and the declaration fixed text
// from the code; anything else is refused without touching the database.
std::expected<void, DbError> add_column_if_missing(Connection& connection, std::string_view table,
                                                   std::string_view column, std::string_view declaration);

namespace testing {
// Runs the ladder's steps from the entry step of `from_version` through step
// `through_step` (inclusive), outside any transaction and without touching
// user_version: how tests build files of the older versions.
std::expected<void, DbError> run_ladder_steps(Connection& connection, std::uint32_t from_version, int through_step);

// Called inside the ladder's transaction before each step runs, with the
// step's number; an error fails the ladder there. Empty to remove.
using StepHook = std::function<std::expected<void, DbError>(int step)>;
void set_step_hook(StepHook hook);
}  // namespace testing

}  // namespace belmo::db
