#include "db/sync_database.hpp"

#include "db/business_files.hpp"
#include "db/business_folder.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/try.hpp"

#include <optional>
#include <string_view>
#include <system_error>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSyncSchema =
    "CREATE TABLE IF NOT EXISTS pending_sync ("
    " id INTEGER PRIMARY KEY NOT NULL,"
    " action TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " data TEXT NOT NULL,"
    " created_at TEXT NOT NULL"
    ")";

}  // namespace

std::expected<fs::path, std::string> sync_db_path() {
  const fs::path folder = business_dir(current_business_id());
  // A sync.sqlite that an older installation left outside the folder (with
  // its side files) comes in before the first opening here.
  move_legacy_database(SYNC_DB_FILE, folder);
  if (const std::error_code ec = util::create_private_directories(folder); ec) {
    return std::unexpected("Failed to create business data dir: " + ec.message());
  }
  return folder / SYNC_DB_FILE;
}

std::expected<Connection, DbError> open_sync_db() {
  auto path = sync_db_path();
  if (!path) return std::unexpected(DbError::from_sqlite(SQLITE_CANTOPEN, path.error().c_str()));
  // Read-write, created when missing, URI names, no mutex; busy time-out and
  // WAL are set by the open, which closes what it opened on failure.
  return Connection::open(path->native());
}

std::expected<Connection, DbError> init_sync_db() {
  auto connection = open_sync_db();
  if (!connection) return connection;
  TRY(init_sync_schema(*connection));
  return connection;
}

std::expected<void, DbError> init_sync_schema(Connection& connection) {
  auto version = TRY(connection.query_one("PRAGMA user_version", [](const Row& row) { return row.get<std::int64_t>(0); }));
  util::log::plain("Sync Database version: {}", version);
  if (version != 0) return {};

  {
    // Rolled back when it goes without a commit, so the version stays 0 and
    // the next opening tries again.
    auto tx = TRY(Transaction::begin(connection, TransactionKind::Deferred));
    if (auto ok = connection.execute(kSyncSchema); !ok) return ok;
    if (auto ok = connection.execute("PRAGMA user_version = 1"); !ok) return ok;
    if (auto ok = tx.commit(); !ok) return ok;
  }
  util::log::plain("Initialized sync database to version {}", SYNC_DB_VERSION);
  return {};
}

}  // namespace belmo::db
