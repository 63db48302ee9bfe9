/*
 * Collects the user version of each readable database in the application folder and in the folders
 * directly under "businesses". Each file gets its own short-lived connection, and one that yields
 * no version is skipped silently. The list is sorted last because directory iteration promises no
 * order.
 */
#include "app/data_schemas.hpp"

#include "shell/globals.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace belmo::app {
namespace {

namespace fs = std::filesystem;

std::optional<std::int64_t> schema_user_version(const fs::path& file) {
  sqlite3* db = nullptr;
  // Read-write without creating: a read-only handle on a file in WAL mode
  // may not open where its shared-memory file is missing.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, so it is closed here too; closing
    // null does nothing.
    sqlite3_close(db);
    return std::nullopt;
  }
  sqlite3_busy_timeout(db, 2000);
  std::optional<std::int64_t> version;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    version = sqlite3_column_int64(statement, 0);
  }
  // Finalized before the close, which sqlite3_close refuses while a statement is left; after a
  // failed prepare this is a no-op on null.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return version;
}

void add_databases_of(const fs::path& folder, const fs::path& app, shell::SchemaVersions& out) {
  std::error_code ec;
  // A folder that cannot be opened sets the error code and gives an empty range, so nothing is
  // added.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    std::error_code kind;
    if (entry.path().extension() != ".sqlite" || !entry.is_regular_file(kind)) continue;
    if (const auto version = schema_user_version(entry.path())) {
      out.emplace_back(entry.path().lexically_relative(app).string(), *version);
    }
  }
}

}  // namespace

shell::SchemaVersions read_data_schema_versions() {
  shell::SchemaVersions versions;
  const auto app = shell::resolve_app_data_dir();
  if (!app) return versions;
  add_databases_of(*app, *app, versions);
  std::error_code ec;
  for (const auto& business : fs::directory_iterator(*app / "businesses", ec)) {
    std::error_code kind;
    if (business.is_directory(kind)) add_databases_of(business.path(), *app, versions);
  }
  std::sort(versions.begin(), versions.end());
  return versions;
}

}  // namespace belmo::app
