// One SQLite connection (RAII over sqlite3*; movable, not copyable). Every
// connection this layer opens, synchronous or pooled, is set up the same way:
// extended result codes, busy time-out 5000 ms, PRAGMA journal_mode = WAL (not
// for in-memory or read-only databases) and PRAGMA foreign_keys = ON (the
// system's SQLite does not enforce foreign keys by default).
//
// A connection is opened without SQLite's per-connection mutex: it is used by
// one thread at a time (the owner, or whoever holds the mutex that guards it).
// Different connections may be used on different threads at once.
#pragma once

#include "db/db_error.hpp"
#include "db/statement.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::db {

// Read-write, created when missing, URI file names allowed, no per-connection
// mutex.
inline constexpr int DEFAULT_OPEN_FLAGS =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int READ_ONLY_OPEN_FLAGS = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int BUSY_TIMEOUT_MS = 5000;

class Connection {
 public:
  // Opens `path` (a file path, ":memory:" or a "file:" URI) with `flags` and
  // applies the settings above. A failed open or setting gives SQLite's error
  // and leaves nothing open.
  static std::expected<Connection, DbError> open(const std::string& path, int flags = DEFAULT_OPEN_FLAGS);

  Connection() = default;
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }

  // Runs fixed SQL text, one statement or a script of several. Never for SQL
  // that carries values: use execute_with or a prepared statement.
  std::expected<void, DbError> execute(std::string_view sql);

  // Prepares exactly one statement; text after it (other than blanks and
  // comments) is refused.
  std::expected<Statement, DbError> prepare(std::string_view sql);

  // Prepares `sql`, binds `values` (the count must match) and runs it to the
  // end; gives the number of rows changed.
  template <class... A>
  std::expected<std::int64_t, DbError> execute_with(std::string_view sql, const A&... values) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->execute(values...);
  }

  // Prepare + Statement::query_one / query_optional / query_all.
  template <class F, class... A>
  auto query_one(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<typename detail::MappedType<F>::type, DbError> {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->query_one(std::forward<F>(mapper), values...);
  }
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<std::optional<typename detail::MappedType<F>::type>, DbError> {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->query_optional(std::forward<F>(mapper), values...);
  }
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<std::vector<typename detail::MappedType<F>::type>, DbError> {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    return stmt->query_all(std::forward<F>(mapper), values...);
  }

  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;  // rows changed by the last finished statement
  bool in_transaction() const;   // a transaction is open on this connection
  bool is_in_memory() const;     // ":memory:", "mode=memory" or the memdb file system
  bool is_read_only() const;
  std::string file_name() const;  // the main database's file; empty in memory

  // Closes now; an error when SQLite refuses (the connection stays usable
  // then). The destructor closes too, deferring until open statements end.
  std::expected<void, DbError> close();

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::expected<void, DbError> apply_settings();

  sqlite3* db_ = nullptr;
};

}  // namespace belmo::db
