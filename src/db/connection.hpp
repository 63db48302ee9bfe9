// One SQLite connection (RAII over sqlite3*; movable, not copyable). Every
// connection this layer opens, synchronous or pooled, is set up the same way:
// extended result codes, busy time-out 5000 ms, PRAGMA journal_mode = WAL (not
// for in-memory or read-only databases) and PRAGMA foreign_keys = ON (the
// system's SQLite does not enforce foreign keys by default).
//
// A connection is opened without SQLite's per-connection mutex: it is used by
// one thread at a time (the owner, or whoever holds the mutex that guards it).
// Different connections may be used on different threads at once.
//
// Statement cache: every connection keeps the statements its query helpers
// (execute_with, query_one, query_optional, query_all) and its transactions
// run, prepared once (SQLITE_PREPARE_PERSISTENT) and keyed by their SQL text;
// a text named again at the same address (a literal) is found by its address
// and one comparison, without hashing it.
// `cached` lends one out; a statement on loan is never lent a second time
// (the second caller gets a statement of its own, finalised after use), and
// it comes back reset and unbound. A statement whose last run failed is
// dropped instead of kept. The cache holds at most STATEMENT_CACHE_SIZE
// statements and is finalised with the connection (close, destruction, the
// target of a move-assignment). A schema change needs nothing: SQLite
// prepares a cached statement again when the schema it was made for changed.
// PRAGMA statements gain nothing from the cache: SQLite compiles them again
// on every run.
//
// Durability level: the connection remembers its PRAGMA synchronous level
// once read or set through synchronous_level / set_synchronous_level, so
// that switching it costs one statement and reading it none. Any other
// statement run through this connection whose text names "synchronous"
// makes it read the level again; SQL run on handle() directly is not seen.
//
// Write gate: the writers of one database file in this process take turns
// on a process-wide gate before they ask SQLite for the write lock (IMMEDIATE
// and EXCLUSIVE transactions, and statements execute_with runs outside a
// transaction that may write). A waiting writer wakes as soon as the turn is
// free, not in SQLite's busy sleeps of a millisecond and more; background
// work gives way to the other writers (db/write_gate.hpp). Writers of other
// processes and deferred transactions still meet SQLite's busy time-out. The
// gate is re-entrant on its thread, waits at most the busy time-out and then
// lets SQLite decide, so it never fails where SQLite alone would not.
// In-memory and read-only databases have no gate.
#pragma once

#include "db/db_error.hpp"
#include "db/statement.hpp"
#include "runtime/background.hpp"
#include "util/try.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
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
// How long a long run of writes waits at most for the writers it lets in.
inline constexpr std::chrono::milliseconds LET_IN_WAIT_MS{100};
inline constexpr std::size_t STATEMENT_CACHE_SIZE = 64;
// The log (the -wal file) of a database file is copied back into the file
// once it holds LOG_COPY_PAGES pages, and then written again from its start:
// by the file's log copier where it has one, else by the commits (see
// connection.cpp). Past LOG_HARD_PAGES any commit that finds the log that
// long copies it itself. So the log of every file stays under LOG_HARD_PAGES
// pages plus the frames of the transactions that commit while one copy runs,
// and at steady load near LOG_COPY_PAGES.
inline constexpr int LOG_COPY_PAGES = 1000;
inline constexpr int LOG_HARD_PAGES = 4 * LOG_COPY_PAGES;

class Connection;

namespace detail {
struct CachedEntry;
struct StatementCache;
struct WriteGate;

// A turn at the write gate of one file, released when destroyed (a null
// gate holds nothing).
class GateTurn {
 public:
  GateTurn() = default;
  // A turn for a writer of the calling thread's kind (runtime::work_kind).
  explicit GateTurn(WriteGate* gate);
  // A turn for a writer of kind `kind`, whatever the thread is marked.
  GateTurn(WriteGate* gate, runtime::WorkKind kind);
  // A turn for a writer of the calling thread's kind only when it is had
  // at once (free and kept for no writer waiting, or held by this thread
  // already); otherwise none (held() false), without waiting. A null gate
  // gives none.
  static GateTurn try_take(WriteGate* gate);
  GateTurn(GateTurn&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
  GateTurn& operator=(GateTurn&& other) noexcept;
  GateTurn(const GateTurn&) = delete;
  GateTurn& operator=(const GateTurn&) = delete;
  ~GateTurn() { release(); }
  void release();
  // The turn was taken (not given up at the busy time-out, nor a null gate).
  bool held() const { return gate_ != nullptr; }

 private:
  friend class CheckpointAfterTurn;
  WriteGate* gate_ = nullptr;  // set only when the turn was taken
};

// The log copier of a gate's file (set by the file's pool, db/pool.cpp): a
// commit that leaves the log at LOG_COPY_PAGES pages or more asks it for the
// copy, `ask(context, pages)`, which must not block, instead of making the
// copy itself. The copier answers whether it will copy (false once it could
// not start its thread or open its connection: the commits then copy as
// without a copier). A commit that leaves the log at LOG_HARD_PAGES or more
// copies it too, whatever the copier said, so that the log stays bounded
// whoever falls behind. Set only where none is; cleared with a null `ask` by
// the one that set it, after which `ask` is called no more. Whether it was
// set.
bool set_log_copier(WriteGate* gate, bool (*ask)(void*, int pages) noexcept, void* context) noexcept;

// Copies the log of database `name` of `db` back into its file: a passive
// checkpoint, or with `restart` a restart checkpoint, which also has the log
// written again from its start, waiting at most a few milliseconds for
// SQLite's write lock and for the readers of older pages of the log (the
// connection's busy time-out is put back after). A caller that holds its
// turn at `in_turn_at` meanwhile waits no longer once a command's writer
// waits there. SQLite's answer; `log` and `copied`, when given, get the
// log's length and the pages copied of it.
int copy_log_back(sqlite3* db, const char* name, bool restart, int* log, int* copied,
                  const WriteGate* in_turn_at = nullptr) noexcept;

// Around one commit made in `turn` on `db`: a checkpoint the commit asks for
// (connection.cpp's checkpoint_on_commit) is not made inside it, while the
// turn is held, but by `run`, which the committing code calls once it has
// released the turn, still on its own connection. Without a turn, or for
// another connection's commit, the commit makes it as before.
class CheckpointAfterTurn {
 public:
  CheckpointAfterTurn(const GateTurn& turn, sqlite3* db) noexcept;
  ~CheckpointAfterTurn();
  CheckpointAfterTurn(const CheckpointAfterTurn&) = delete;
  CheckpointAfterTurn& operator=(const CheckpointAfterTurn&) = delete;
  void run() noexcept;

 private:
  bool armed_ = false;
};
}  // namespace detail

// A statement lent by a connection's cache (or, when the cached one is on
// loan already, one of the caller's own). Handed back, reset and unbound,
// when destroyed. Must not outlive its connection; one thread at a time.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return *stmt_; }
  Statement* operator->() { return stmt_; }
  bool from_cache() const { return entry_ != nullptr; }

 private:
  friend class Connection;
  explicit CachedStatement(detail::CachedEntry* entry);
  explicit CachedStatement(Statement own);

  detail::CachedEntry* entry_ = nullptr;
  std::optional<Statement> own_;
  Statement* stmt_ = nullptr;
  // A statement that may write, lent outside a transaction, holds its
  // file's write gate while it is on loan: no write of this process takes
  // SQLite's lock behind the gate's back (a writer with its turn would then
  // meet SQLite's busy time-out instead of the gate).
  detail::GateTurn turn_;
};

class Connection {
 public:
  // Opens `path` (a file path, ":memory:" or a "file:" URI) with `flags` and
  // applies the settings above. A failed open or setting gives SQLite's error
  // and leaves nothing open.
  static std::expected<Connection, DbError> open(const std::string& path, int flags = DEFAULT_OPEN_FLAGS);

  Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }

  // Runs fixed SQL text, one statement or a script of several. Never for SQL
  // that carries values: use execute_with or a prepared statement.
  std::expected<void, DbError> execute(std::string_view sql);

  // Prepares exactly one statement; text after it (other than blanks and
  // comments) is refused. The statement is the caller's own (not cached).
  std::expected<Statement, DbError> prepare(std::string_view sql);

  // The cached statement for `sql` (prepared on first use, with the same
  // one-statement rule as prepare); see the cache above.
  std::expected<CachedStatement, DbError> cached(std::string_view sql);

  // Binds `values` (the count must match) to the cached statement for `sql`
  // and runs it to the end; gives the number of rows changed. Outside a
  // transaction a statement that may write takes the write gate first.
  template <class... A>
  std::expected<std::int64_t, DbError> execute_with(std::string_view sql, const A&... values) {
    auto stmt = TRY(cached(sql));  // holds the gate for a write
    return stmt->execute(values...);
  }

  // The cached statement + Statement::query_one / query_optional / query_all.
  template <class F, class... A>
  auto query_one(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<typename detail::MappedType<F>::type, DbError> {
    auto stmt = TRY(cached(sql));
    return stmt->query_one(std::forward<F>(mapper), values...);
  }
  template <class F, class... A>
  auto query_optional(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<std::optional<typename detail::MappedType<F>::type>, DbError> {
    auto stmt = TRY(cached(sql));
    return stmt->query_optional(std::forward<F>(mapper), values...);
  }
  template <class F, class... A>
  auto query_all(std::string_view sql, F&& mapper, const A&... values)
      -> std::expected<std::vector<typename detail::MappedType<F>::type>, DbError> {
    auto stmt = TRY(cached(sql));
    return stmt->query_all(std::forward<F>(mapper), values...);
  }
  // The cached statement + Statement::for_each_row.
  template <class F, class... A>
  std::expected<void, DbError> for_each_row(std::string_view sql, F&& on_row, const A&... values) {
    auto stmt = TRY(cached(sql));
    return stmt->for_each_row(std::forward<F>(on_row), values...);
  }

  // A turn at this file's write gate (nothing for in-memory and read-only
  // databases). Taken by Transaction for IMMEDIATE and EXCLUSIVE.
  detail::GateTurn write_turn();
  // The file's write gate (the same for every connection of the file in this
  // process); null for in-memory and read-only databases.
  detail::WriteGate* write_gate() const { return gate_; }

  // Another thread of this process waits at this file's write gate: a long
  // run of write transactions commits what it holds, gives back every turn
  // it holds and lets the other in.
  bool writers_waiting() const;
  // Waits, holding no turn, until the writers waiting at the gate now have
  // taken their turn (or given up), at most `at_most`: the next transaction
  // of the caller then queues behind them instead of overtaking them.
  // Nothing when the calling thread holds the turn.
  void let_waiting_writers_in(std::chrono::milliseconds at_most = LET_IN_WAIT_MS);

  // The PRAGMA synchronous level of the main database (0 OFF, 1 NORMAL,
  // 2 FULL, 3 EXTRA), read on first use and remembered (see above).
  std::expected<int, DbError> synchronous_level();
  // Sets it (0..3) outside a transaction and remembers it; after an error
  // the level is read again on next use.
  std::expected<void, DbError> set_synchronous_level(int level);

  // Statements in the cache now (lent or idle).
  std::size_t cached_statement_count() const;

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
  explicit Connection(sqlite3* db);
  std::expected<void, DbError> apply_settings();
  std::expected<Statement, DbError> prepare_with(std::string_view sql, unsigned flags);
  std::expected<CachedStatement, DbError> cached_unguarded(std::string_view sql);
  // The write gate's turn for running `stmt` outside a transaction, when it
  // may write.
  detail::GateTurn write_turn_for(Statement& stmt);
  void drop_cache();

  sqlite3* db_ = nullptr;
  int synchronous_ = -1;  // the remembered level; -1 when not known
  std::unique_ptr<detail::StatementCache> cache_;
  detail::WriteGate* gate_ = nullptr;  // process-wide, never freed
};

namespace testing {
// While on, the text of every statement a connection to a file prepares
// (and every fixed script it runs) is kept with the file's name, so that a
// test can look at the plans of all the statements some work ran.
void record_prepared_sql(bool on);
// The (file, SQL) pairs kept since recording was turned on, each once.
std::vector<std::pair<std::string, std::string>> prepared_sql();
// Lookups of the statement caches made on the calling thread that had to
// hash their SQL text: the ones whose text was not found by its address (a
// first use, or a text made anew for the call).
std::uint64_t statement_lookups_by_text();
}  // namespace testing

}  // namespace belmo::db
