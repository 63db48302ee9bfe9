// The frame every entity store of database.sqlite shares: reads on a pooled
// connection whose failures are Unknown, and write transactions whose failed
// steps print their red line ("Transaction begin error: …", "Insert zone
// error: …", "Transaction commit error: …") and give Unknown. Blocking; any
// thread (each call takes a pooled connection of its own, unless it is
// handed the connection to use).
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "http/command_error.hpp"
#include "http/db_failure.hpp"
#include "json/write.hpp"
#include "outbox/base.hpp"
#include "outbox/queue.hpp"
#include "runtime/drain_signal.hpp"
#include "util/try.hpp"

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace belmo::modules::store {

template <class T>
using Result = std::expected<T, http::CommandError>;

// Unknown without a line: what a failed read gives.
inline std::unexpected<http::CommandError> unknown() { return std::unexpected(http::CommandError::unknown()); }

// The rows of a query, decoded.
template <class Decode, class... Args>
auto rows(db::Connection& connection, std::string_view sql, Decode decode, const Args&... args)
    -> Result<typename decltype(connection.query_all(sql, decode, args...))::value_type> {
  auto found = connection.query_all(sql, decode, args...);
  if (!found) return unknown();
  return std::move(*found);
}

// The one row of a query; a missing row is a failure like any other.
template <class Decode, class... Args>
auto row(db::Connection& connection, std::string_view sql, Decode decode, const Args&... args)
    -> Result<typename decltype(connection.query_one(sql, decode, args...))::value_type> {
  auto found = connection.query_one(sql, decode, args...);
  if (!found) return unknown();
  return std::move(*found);
}

// `read(connection)` on a pooled connection; no pool connection is Unknown.
template <class Read>
auto read(const db::SharedPool& pool, Read&& read) -> decltype(read(std::declval<db::Connection&>())) {
  auto lease = pool->acquire();
  if (!lease) return unknown();
  return read(lease->connection());
}

// `work(connection)` inside one immediate transaction, committed when it
// succeeds; its result, or the first failure.
template <class Work>
auto write(const db::SharedPool& pool, Work&& work) -> decltype(work(std::declval<db::Connection&>())) {
  auto lease = pool->acquire();
  if (!lease) return http::db_failure("Transaction begin error: ", lease.error());
  db::Connection& connection = lease->connection();
  auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
  if (!tx) return http::db_failure("Transaction begin error: ", tx.error());
  auto result = work(connection);
  if (!result) return result;
  if (auto done = tx->commit(); !done) return http::db_failure("Transaction commit error: ", done.error());
  return result;
}

// The same two frames on a connection the caller holds (the pull's page
// transaction): the read runs on it as it stands, the write inside a
// savepoint, so that a failed write undoes only itself and the caller's
// transaction goes on.
template <class Read>
auto read(db::Connection& connection, Read&& read) -> decltype(read(connection)) {
  return read(connection);
}
template <class Work>
auto write(db::Connection& connection, Work&& work) -> decltype(work(connection)) {
  auto savepoint = db::Savepoint::begin(connection);
  if (!savepoint) return http::db_failure("Transaction begin error: ", savepoint.error());
  auto result = work(connection);
  if (!result) return result;
  if (auto done = savepoint->release(); !done) return http::db_failure("Transaction commit error: ", done.error());
  return result;
}

// A statement's changed-row count; its failure prints "{words}{error}".
template <class... Args>
Result<std::int64_t> execute(db::Connection& connection, std::string_view words, std::string_view sql,
                             const Args&... args) {
  auto changed = connection.execute_with(sql, args...);
  if (!changed) return http::db_failure(words, changed.error());
  return *changed;
}

// What the write frames below need to know of an entity.
struct Entity {
  std::string_view outbox;  // the outbox entity: "zone"
  // The red line's words when the record's JSON cannot be written.
  std::string_view serialize_failure = "No se pudo serializar el registro para outbox: ";
};

// The record's JSON text for its outbox row.
template <class Record>
Result<std::string> payload_of(const Entity& entity, const Record& record) {
  try {
    return json::to_json_text(record);
  } catch (const std::exception& e) {
    return http::db_failure(entity.serialize_failure, std::string_view(e.what()));
  }
}

// The three write frames take a pool (each write its own transaction on a
// pooled connection) or a held connection (each write a savepoint on it).
//
// A create under `id`: `insert(c)` stores the row unless the id is stored
// already (ON CONFLICT(id) DO NOTHING) and gives the changed count; a new row
// is read back with `read(c)` and queued as the "create" row (not while a
// remote change is being applied) in the same transaction, and wakes the
// drain once committed. The answer is a fresh read, so an id already stored
// answers the stored record and queues nothing.
template <class Target, class Insert, class Read>
auto create_once(Target& pool, const Entity& entity, const std::string& id, Insert insert, Read read)
    -> decltype(read(std::declval<db::Connection&>())) {
  bool queued = false;
  TRY(write(pool, [&](db::Connection& c) -> Result<void> {
    auto changed = TRY(insert(c));
    // Remote data being written queues nothing: no row to build, and the
    // queue, unchanged, is not announced.
    if (changed <= 0 || outbox::outbox_suppressed()) return {};
    queued = true;
    auto stored = TRY(read(c));
    auto payload = TRY(payload_of(entity, stored));
    TRY(outbox::enqueue(c, {entity.outbox, id, "create", payload}, {.gate = outbox::QueueGate::UnlessApplying}));
    return {};
  }));
  if (queued) runtime::signal_drain();
  return store::read(pool, read);
}

// An update: the record as it was (its JSON, "" when it cannot be read) is
// the row's base; `change(c)`; the record as it is now is read, queued as
// the "update" row with that base (not while a remote change is being
// applied), and answered.
template <class Target, class Change, class Read>
auto update_with_base(Target& pool, const Entity& entity, std::string_view id, Change change, Read read)
    -> decltype(read(std::declval<db::Connection&>())) {
  return write(pool, [&](db::Connection& c) -> decltype(read(c)) {
    // Remote data being written queues nothing: no base and no row to build.
    if (outbox::outbox_suppressed()) {
      TRY(change(c));
      return read(c);
    }
    std::string base;
    if (auto before = read(c)) {
      if (auto text = payload_of(entity, *before)) base = std::move(*text);
    }
    TRY(change(c));
    auto after = read(c);
    if (!after) return after;
    auto payload = TRY(payload_of(entity, *after));
    TRY(outbox::enqueue_update_with_base(c, entity.outbox, id, payload, base));
    return after;
  });
}

// A delete: `change(c)`, then the "delete" row whose payload is the bare id
// (queued even when no row had the id), in one transaction.
template <class Target, class Change>
Result<void> delete_with_row(Target& pool, const Entity& entity, std::string_view id, Change change) {
  return write(pool, [&](db::Connection& c) -> Result<void> {
    TRY(change(c));
    TRY(outbox::enqueue(c, {entity.outbox, id, "delete", id}, {.gate = outbox::QueueGate::CommandScope}));
    return {};
  });
}

}  // namespace belmo::modules::store
