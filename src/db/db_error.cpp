/*
 * Builds database error values and sorts them by SQLite result code. The factories fill in the
 * kind, codes and message; the predicates then compare the primary code for a family of errors or
 * the extended code for one exact cause.
 */
#include "db/db_error.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace belmo::db {

DbError DbError::from_sqlite(int rc, const char* sqlite_message) {
  DbError e;
  e.kind = ErrorKind::Sqlite;
  e.extended_code = rc;
  // The low byte of an extended code is its primary code: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  e.code = rc & 0xff;
  e.message = sqlite_message != nullptr ? sqlite_message : sqlite3_errstr(rc);
  return e;
}

DbError DbError::from_connection(sqlite3* db, int rc) {
  if (db == nullptr) return from_sqlite(rc, nullptr);
  const int extended = sqlite3_extended_errcode(db);
  // The connection's extended code is used only if it refines rc: for rc 19, 2067 is taken; for rc
  // 5 it belongs to another failure and rc stays.
  return from_sqlite((extended & 0xff) == (rc & 0xff) ? extended : rc, sqlite3_errmsg(db));
}

DbError DbError::layer(ErrorKind kind, std::string message) {
  DbError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

bool DbError::is_constraint() const { return is_sqlite() && code == SQLITE_CONSTRAINT; }

bool DbError::is_primary_key_violation() const {
  return is_sqlite() && extended_code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

bool DbError::is_unique_violation() const {
  return is_sqlite() &&
         (extended_code == SQLITE_CONSTRAINT_UNIQUE || extended_code == SQLITE_CONSTRAINT_PRIMARYKEY);
}

bool DbError::is_foreign_key_violation() const {
  return is_sqlite() && extended_code == SQLITE_CONSTRAINT_FOREIGNKEY;
}

bool DbError::is_not_null_violation() const {
  return is_sqlite() && extended_code == SQLITE_CONSTRAINT_NOTNULL;
}

bool DbError::is_busy() const {
  // Comparing the primary code also catches the extended variants of both.
  return is_sqlite() && (code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

std::string DbError::code_text() const {
  if (!is_sqlite()) return {};
  return std::to_string(extended_code);
}

std::string DbError::text() const { return message; }

std::string DbError::pool_text() const {
  if (!is_sqlite()) return message;
  return fmt::format("error returned from database: (code: {}) {}", extended_code, message);
}

}  // namespace belmo::db
