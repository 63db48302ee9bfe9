// RAII transactions and savepoints on one connection. A Transaction begins
// on creation (BEGIN DEFERRED, BEGIN IMMEDIATE or BEGIN EXCLUSIVE) and is
// rolled back when it is destroyed without a successful commit(). A
// Savepoint nests inside a transaction (or starts one) and is rolled back to
// and released when destroyed without release().
//
// BEGIN, COMMIT and ROLLBACK run as the connection's cached statements. An
// IMMEDIATE or EXCLUSIVE transaction holds a turn at the file's write gate
// (see connection.hpp) from before its BEGIN until it ends.
//
// Used on the thread that uses the connection. The connection must outlive
// the transaction and must not be moved while it is open.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"

#include <expected>
#include <string>

namespace belmo::db {

// Deferred takes locks when the first statement needs them; Immediate takes
// the write lock at once (waiting up to the busy time-out), so two writers
// queue up instead of failing halfway through.
enum class TransactionKind { Deferred, Immediate, Exclusive };

class Transaction {
 public:
  static std::expected<Transaction, DbError> begin(Connection& connection,
                                                   TransactionKind kind = TransactionKind::Deferred);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // COMMIT. A failed commit rolls the transaction back and gives the commit's
  // error; either way the transaction is over.
  std::expected<void, DbError> commit();
  // ROLLBACK now; the transaction is over.
  std::expected<void, DbError> rollback();

  bool active() const { return active_; }
  Connection& connection() const { return *connection_; }

 private:
  Transaction(Connection& connection, detail::GateTurn turn)
      : connection_(&connection), active_(true), turn_(std::move(turn)) {}
  std::expected<void, DbError> run(std::string_view sql);

  Connection* connection_;
  bool active_;
  detail::GateTurn turn_;
};

// Waits for the disk to hold everything the connection's main database has
// written to its log so far: the commits made without waiting for it (at
// PRAGMA synchronous NORMAL) are then as durable as ones that waited. A log
// appends in order, so one sync covers every commit before it; nothing to
// do for a file without a log open. No transaction need be open.
std::expected<void, DbError> sync_log(Connection& connection);

class Savepoint {
 public:
  static std::expected<Savepoint, DbError> begin(Connection& connection);

  Savepoint(Savepoint&& other) noexcept;
  Savepoint& operator=(Savepoint&&) = delete;
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();

  // RELEASE: keeps the work (committing it when the savepoint began the
  // transaction).
  std::expected<void, DbError> release();
  // ROLLBACK TO and RELEASE: undoes the work since the savepoint.
  std::expected<void, DbError> rollback();

  bool active() const { return active_; }

 private:
  explicit Savepoint(Connection& connection) : connection_(&connection), active_(true) {}

  Connection* connection_;
  bool active_;
};

}  // namespace belmo::db
