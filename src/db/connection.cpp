#include "db/connection.hpp"

#include "util/private_files.hpp"

#include <fmt/format.h>

#include <cstring>

namespace belmo::db {

namespace {

bool is_memdb(sqlite3* db) {
  char* vfs_name = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &vfs_name) != SQLITE_OK || vfs_name == nullptr) {
    return false;
  }
  const bool memdb = std::strstr(vfs_name, "memdb") != nullptr;
  sqlite3_free(vfs_name);
  return memdb;
}

}  // namespace

namespace {

// A database file that is about to be created is made first with mode 0600,
// so that only the user can read it; SQLite gives its -wal, -shm and
// journal files the mode of the database file. In-memory databases and URI
// names are left to SQLite.
void create_private_database_file(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & SQLITE_OPEN_MEMORY) != 0) return;
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  (void)util::create_private_file(path);  // a failure shows in the open itself
}

}  // namespace

std::expected<Connection, DbError> Connection::open(const std::string& path, int flags) {
  create_private_database_file(path, flags);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    DbError error = DbError::from_connection(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  Connection connection(db);
  if (auto ok = connection.apply_settings(); !ok) return std::unexpected(std::move(ok.error()));
  return connection;
}

std::expected<void, DbError> Connection::apply_settings() {
  sqlite3_extended_result_codes(db_, 1);
  // Waits for a lock held by another connection instead of failing at once;
  // set first so that the journal switch below waits too.
  if (const int rc = sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS); rc != SQLITE_OK) {
    return std::unexpected(DbError::from_connection(db_, rc));
  }
  if (!is_in_memory() && !is_read_only()) {
    // The pragma answers with the mode now in force; a file that cannot take
    // WAL keeps its journal, which is not an error of the open.
    auto stmt = prepare("PRAGMA journal_mode = WAL");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (;;) {
      auto s = stmt->step();
      if (!s) return std::unexpected(std::move(s.error()));
      if (*s == Step::Done) break;
    }
  }
  return execute("PRAGMA foreign_keys = ON");
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

std::expected<void, DbError> Connection::execute(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  DbError error = DbError::from_connection(db_, rc);
  if (message != nullptr) {
    error.message = message;
    sqlite3_free(message);
  }
  return std::unexpected(std::move(error));
}

std::expected<Statement, DbError> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  if (sql.empty()) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no SQL statement to prepare"));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  Statement stmt(raw);
  if (raw == nullptr) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no SQL statement to prepare"));
  // What follows the statement must not be another statement: preparing the
  // rest yields nothing for blanks and comments.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const int rest_rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    const bool another = rest_rc != SQLITE_OK || next != nullptr;
    if (next != nullptr) sqlite3_finalize(next);
    if (another) {
      return std::unexpected(
          DbError::layer(ErrorKind::Misuse, "Multiple statements provided: prepare takes exactly one"));
    }
  }
  return stmt;
}

std::int64_t Connection::last_insert_rowid() const { return db_ != nullptr ? sqlite3_last_insert_rowid(db_) : 0; }

std::int64_t Connection::changes() const { return db_ != nullptr ? sqlite3_changes64(db_) : 0; }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

bool Connection::is_in_memory() const {
  if (db_ == nullptr) return false;
  const char* name = sqlite3_db_filename(db_, "main");
  return name == nullptr || name[0] == '\0' || is_memdb(db_);
}

bool Connection::is_read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

std::string Connection::file_name() const {
  if (db_ == nullptr || is_in_memory()) return {};
  const char* name = sqlite3_db_filename(db_, "main");
  return name != nullptr ? name : "";
}

std::expected<void, DbError> Connection::close() {
  if (db_ == nullptr) return {};
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_connection(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace belmo::db
