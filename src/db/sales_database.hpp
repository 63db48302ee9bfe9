// The sales history database, "sales.sqlite" in the open business's folder:
// the archived sales with their lines, and one row of totals per business
// day. Reached through the shared pool of the file (`get_named_pool` under
// "sales.sqlite"); this header gives that pool and the schema pass that
// brings the file to SALES_DB_VERSION through the file's migration
// ladder: each step takes the files of its versions one version further, a
// file runs every step from the one of its stored version, and the version
// is written once, at the end of the pass's transaction.
//
// Start-up runs `init_sales_database` once, after the settings are loaded
// and before the background jobs start; the business switch runs it again
// for the new business after it has emptied the pools, so the history of
// the new folder has its tables before anything uses it. Any thread; the
// pass blocks the caller.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace belmo::db {

inline constexpr const char* SALES_DB_FILE = "sales.sqlite";
inline constexpr std::int32_t SALES_DB_VERSION = 8;
// The page cache of each connection to it, in KiB. A business day's sales and
// lines lie among a year of archived ones: 400 sales with their lines take
// about 440 pages, more than SQLite's default 2 MiB holds, and each showing
// of the day would read them all from the file again.
inline constexpr std::int32_t SALES_DB_PAGE_CACHE_KIB = 8 * 1024;

// The shared pool of the open business's sales.sqlite (created, with the
// file, on first use). Fails with the pool's text ("Failed to connect to
// database: sales.sqlite", "Invalid database path: …"), which ends the
// operation that asked for it.
std::expected<SharedPool, std::string> get_sales_pool();

// Brings the file to SALES_DB_VERSION in one transaction: prints "Sales DB
// version: {}", and after an upgrade "Initialized sales DB to version {}"
// with SALES_DB_VERSION. A file at that version or newer is left as it is.
// On failure nothing of the pass stays and the error of the first failing
// step is returned.
std::expected<void, DbError> init_sales_schema(const SharedPool& pool);

// `get_sales_pool` then `init_sales_schema`, for start-up and the business
// switch. The error text is the pool's text or the database error.
std::expected<void, std::string> init_sales_database();

namespace testing {
// Runs the ladder's steps a file stored at `from_version` goes through, up
// to the one that leaves it at `to_version`, outside any transaction and
// without touching user_version: how tests build files of older versions.
std::expected<void, DbError> run_sales_steps(Connection& connection, std::int32_t from_version,
                                             std::int32_t to_version);
}  // namespace testing

}  // namespace belmo::db
