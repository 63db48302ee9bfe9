// The sync queue database, "sync.sqlite" in the open business's folder: the
// legacy table `pending_sync` of requests recorded for upload before the
// outbox took over. Nothing adds rows to it any more; the legacy drain
// replays them and the outbox migration moves them.
//
// Start-up and the business switch open it with `init_sync_db` (which lays
// the schema); the drain, the queue status and the migration open their own
// connection with `open_sync_db` each time. Any thread; a connection is used
// by one thread at a time and owned by its caller.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace belmo::db {

inline constexpr const char* SYNC_DB_FILE = "sync.sqlite";
inline constexpr std::int64_t SYNC_DB_VERSION = 1;

// The path of sync.sqlite in the open business's folder ("_default" when
// none), after moving a legacy copy into the folder and creating it. Fails
// with "Failed to create business data dir: {reason}".
std::expected<std::filesystem::path, std::string> sync_db_path();

// A new connection to sync.sqlite (busy time-out 5 s, WAL), creating the
// file when missing; or the database error. A folder that cannot be created
// is reported as a can't-open error carrying the text above.
std::expected<Connection, DbError> open_sync_db();

// open_sync_db, then init_sync_schema on the new connection.
std::expected<Connection, DbError> init_sync_db();

// Prints "Sync Database version: {}"; a file at version 0 gets the table and
// version 1 in one transaction ("Initialized sync database to version 1").
// Any other version is left as it is.
std::expected<void, DbError> init_sync_schema(Connection& connection);

}  // namespace belmo::db
