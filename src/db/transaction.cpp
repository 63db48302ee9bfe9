#include "db/transaction.hpp"
#include "util/try.hpp"

#include <sqlite3.h>

#include <string_view>
#include <utility>

namespace belmo::db {

std::expected<Transaction, DbError> Transaction::begin(Connection& connection, TransactionKind kind) {
  const char* sql = "BEGIN DEFERRED";
  if (kind == TransactionKind::Immediate) sql = "BEGIN IMMEDIATE";
  if (kind == TransactionKind::Exclusive) sql = "BEGIN EXCLUSIVE";
  // A connection already in a transaction gets SQLite's refusal, without
  // waiting for a turn at the gate.
  detail::GateTurn turn;
  if (kind != TransactionKind::Deferred && !connection.in_transaction()) turn = connection.write_turn();
  auto stmt = TRY(connection.cached(sql));
  TRY(stmt->execute());
  return Transaction(connection, std::move(turn));
}

std::expected<void, DbError> Transaction::run(std::string_view sql) {
  auto stmt = TRY(connection_->cached(sql));
  TRY(stmt->execute());
  return {};
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), active_(std::exchange(other.active_, false)), turn_(std::move(other.turn_)) {}

namespace {

// A destructor's undo cannot fail on memory: the cached statement may need
// an allocation (a miss, the error's text), and an exception from a
// destructor ends the process. When it throws (or, where `again_on_error`,
// gives up while a transaction is still open), SQLite is asked directly; it
// answers a lack of memory with a code, never by throwing. A savepoint's
// undo is not run again after an error: the savepoint may be gone, and the
// same name would then undo an outer one.
template <class Undo>
void undo_in_destructor(Connection& connection, Undo&& undo, const char* direct_sql, bool again_on_error) noexcept {
  try {
    if (undo() || !again_on_error) return;
  } catch (...) {
  }
  if (connection.in_transaction()) (void)sqlite3_exec(connection.handle(), direct_sql, nullptr, nullptr, nullptr);
}

}  // namespace

Transaction::~Transaction() {
  if (!active_) return;
  undo_in_destructor(*connection_, [this] { return rollback().has_value(); }, "ROLLBACK", true);
  // A rollback cut short left the turn: it is the gate's, whatever happened.
  turn_.release();
}

std::expected<void, DbError> Transaction::commit() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "transaction is not active"));
  active_ = false;
  // The log's copy the commit may ask for is made once the turn is given
  // back, so the writers waiting for it do not wait for the copy too.
  detail::CheckpointAfterTurn checkpoint(turn_, connection_->handle());
  auto ok = run("COMMIT");
  if (!ok && connection_->in_transaction()) (void)run("ROLLBACK");
  turn_.release();
  checkpoint.run();
  return ok;
}

std::expected<void, DbError> Transaction::rollback() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "transaction is not active"));
  active_ = false;
  // Some errors (a full disk, an interrupt) already rolled SQLite back.
  if (!connection_->in_transaction()) {
    turn_.release();
    return {};
  }
  auto ok = run("ROLLBACK");
  turn_.release();
  return ok;
}

std::expected<void, DbError> sync_log(Connection& connection) {
  if (!connection.is_open()) return std::unexpected(DbError::layer(ErrorKind::Misuse, "connection is closed"));
  // The log's file as this connection has it open (the rollback journal's
  // for a file in another mode, which holds nothing once its commits end).
  sqlite3* db = connection.handle();
  sqlite3_file* log = nullptr;
  auto find_log = [&] {
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) == SQLITE_OK && log != nullptr &&
           log->pMethods != nullptr;
  };
  // A connection opens the log with its first read: one that has not read
  // yet reads the schema's version, so that another connection's commits
  // are synced too.
  if (!find_log()) {
    TRY(connection.query_one("PRAGMA schema_version", [](const Row& r) { return r.int64(0); }));
    if (!find_log()) return {};
  }
  const int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_sqlite(rc, sqlite3_errstr(rc)));
  return {};
}

namespace {

// Savepoints nest in the order they are taken and end in the reverse order
// (they are scoped objects), so one name serves them all: SQLite's RELEASE
// and ROLLBACK TO act on the most recent savepoint of that name. Fixed texts
// keep the three statements in the connection's cache.
constexpr std::string_view kSavepoint = "SAVEPOINT belmo_sp";
constexpr std::string_view kRelease = "RELEASE belmo_sp";
constexpr std::string_view kRollbackTo = "ROLLBACK TO belmo_sp";

std::expected<void, DbError> run_cached(Connection& connection, std::string_view sql) {
  auto stmt = TRY(connection.cached(sql));
  TRY(stmt->execute());
  return {};
}

}  // namespace

std::expected<Savepoint, DbError> Savepoint::begin(Connection& connection) {
  TRY(run_cached(connection, kSavepoint));
  return Savepoint(connection);
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(other.connection_), active_(std::exchange(other.active_, false)) {}

Savepoint::~Savepoint() {
  if (!active_) return;
  undo_in_destructor(*connection_, [this] { return rollback().has_value(); },
                     "ROLLBACK TO belmo_sp; RELEASE belmo_sp", false);
}

std::expected<void, DbError> Savepoint::release() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "savepoint is not active"));
  auto ok = run_cached(*connection_, kRelease);
  if (ok) active_ = false;
  return ok;
}

std::expected<void, DbError> Savepoint::rollback() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "savepoint is not active"));
  active_ = false;
  if (!connection_->in_transaction()) return {};
  auto undone = run_cached(*connection_, kRollbackTo);
  auto released = run_cached(*connection_, kRelease);
  if (!undone) return undone;
  return released;
}

}  // namespace belmo::db
