#include "db/transaction.hpp"

#include <fmt/format.h>

#include <atomic>
#include <utility>

namespace belmo::db {

std::expected<Transaction, DbError> Transaction::begin(Connection& connection, TransactionKind kind) {
  const char* sql = "BEGIN DEFERRED";
  if (kind == TransactionKind::Immediate) sql = "BEGIN IMMEDIATE";
  if (kind == TransactionKind::Exclusive) sql = "BEGIN EXCLUSIVE";
  if (auto ok = connection.execute(sql); !ok) return std::unexpected(std::move(ok.error()));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), active_(std::exchange(other.active_, false)) {}

Transaction::~Transaction() {
  if (active_) (void)rollback();
}

std::expected<void, DbError> Transaction::commit() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "transaction is not active"));
  active_ = false;
  auto ok = connection_->execute("COMMIT");
  if (!ok && connection_->in_transaction()) (void)connection_->execute("ROLLBACK");
  return ok;
}

std::expected<void, DbError> Transaction::rollback() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "transaction is not active"));
  active_ = false;
  // Some errors (a full disk, an interrupt) already rolled SQLite back.
  if (!connection_->in_transaction()) return {};
  return connection_->execute("ROLLBACK");
}

std::expected<Savepoint, DbError> Savepoint::begin(Connection& connection) {
  static std::atomic<unsigned long long> counter{0};
  std::string name = fmt::format("belmo_sp_{}", counter.fetch_add(1, std::memory_order_relaxed));
  if (auto ok = connection.execute("SAVEPOINT " + name); !ok) return std::unexpected(std::move(ok.error()));
  return Savepoint(connection, std::move(name));
}

Savepoint::Savepoint(Savepoint&& other) noexcept
    : connection_(other.connection_), name_(std::move(other.name_)), active_(std::exchange(other.active_, false)) {}

Savepoint::~Savepoint() {
  if (active_) (void)rollback();
}

std::expected<void, DbError> Savepoint::release() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "savepoint is not active"));
  auto ok = connection_->execute("RELEASE " + name_);
  if (ok) active_ = false;
  return ok;
}

std::expected<void, DbError> Savepoint::rollback() {
  if (!active_) return std::unexpected(DbError::layer(ErrorKind::Misuse, "savepoint is not active"));
  active_ = false;
  if (!connection_->in_transaction()) return {};
  auto undone = connection_->execute("ROLLBACK TO " + name_);
  auto released = connection_->execute("RELEASE " + name_);
  if (!undone) return undone;
  return released;
}

}  // namespace belmo::db
