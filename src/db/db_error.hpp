// The error value of the SQLite access layer: either a failure that SQLite
// reported (primary and extended result code, and SQLite's own message, such
// as "UNIQUE constraint failed: sales.id") or one of the layer's own refusals
// (no rows, a parameter count that does not match, a column read of the wrong
// storage class, a pool that gave no connection in time).
// A plain value: any thread, copied freely.
#pragma once

#include <string>

struct sqlite3;

namespace belmo::db {

enum class ErrorKind {
  Sqlite,          // reported by SQLite itself; `code` / `extended_code` are set
  NoRows,          // a single-row read found no row
  ParameterCount,  // the values given do not match the statement's parameters
  ParameterName,   // a named parameter the statement does not have
  ColumnType,      // a read by position met a value of the wrong storage class
  ColumnNotFound,  // a read by name met a row without that column
  ColumnDecode,    // a read by name failed: wrong storage class, range, UTF-8
  Range,           // an integer that does not fit the type asked for
  PoolTimeout,     // no pooled connection came within the acquire limit
  Misuse,          // the layer was used in a way it refuses (closed handle, ...)
};

struct DbError {
  ErrorKind kind = ErrorKind::Sqlite;
  int code = 0;           // primary result code (extended_code & 0xff)
  int extended_code = 0;  // SQLite's extended result code, e.g. 2067
  std::string message;    // SQLite's message, or the layer's own text
  int column_index = -1;  // the column of a column read error, else -1
  std::string column;     // its name, when known

  // The error SQLite reported: its (extended) result code and message; a null
  // message takes SQLite's description of the code.
  static DbError from_sqlite(int rc, const char* sqlite_message);
  // The error of a failed call `rc` on connection `db`, with the
  // connection's extended code and message.
  static DbError from_connection(sqlite3* db, int rc);
  static DbError layer(ErrorKind kind, std::string message);

  // Reported by the database itself (not one of the layer's refusals).
  bool is_sqlite() const { return kind == ErrorKind::Sqlite; }
  bool is_no_rows() const { return kind == ErrorKind::NoRows; }
  bool is_constraint() const;
  bool is_primary_key_violation() const;  // 1555
  bool is_unique_violation() const;       // 2067 or 1555: a duplicate key
  bool is_foreign_key_violation() const;  // 787
  bool is_not_null_violation() const;     // 1299
  bool is_busy() const;                   // "database is locked" and kin

  // The extended code as decimal text ("2067"); empty for the layer's own
  // errors.
  std::string code_text() const;

  // The text for logs and the console lines that show "the database error":
  // SQLite's message as it gives it ("UNIQUE constraint failed: sales.id"),
  // or the layer's own text.
  std::string text() const;

  // The form the pooled, asynchronous code shows: for an error of the
  // database "error returned from database: (code: 2067) UNIQUE constraint
  // failed: sales.id"; for the layer's own errors the same as text().
  std::string pool_text() const;
};

}  // namespace belmo::db
