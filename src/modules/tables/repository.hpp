// The tables of the open business's floor in database.sqlite, each in a zone
// (the foreign key refuses an unknown zone). Every write stores its row and
// its outbox row (entity "table") in one transaction; a
// database failure is CommandError::Unknown, its text only in a red line on
// standard error. The repository holds the pool and nothing else.
//
// Blocking; any thread (each call takes a pooled connection of its own).
// The update and delete rows are queued only inside `track_command_changes`.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "records/floor.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::tables {

template <class T>
using Result = std::expected<T, http::CommandError>;

class TableRepository {
 public:
  explicit TableRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // Ordered by name in byte order (upper case first).
  Result<std::vector<records::Table>> get_all() const;
  // The same list as the answer's JSON text (`json::to_json_array_text` of
  // get_all()), written from the rows without building the records.
  Result<std::string> get_all_json() const;
  // An existing id keeps its stored row and queues nothing; the result is
  // always a fresh read of the stored table.
  Result<records::Table> create(const records::TableCreate& table) const;
  // Queues the delete even when no row had the id.
  Result<void> remove(std::string_view id) const;
  // The id argument names the row; the record's own id is not used.
  Result<records::Table> update(std::string_view id, const records::Table& table) const;
  Result<records::Table> get_by_id(std::string_view id) const;

  const db::SharedPool& pool() const { return pool_; }

 private:
  db::SharedPool pool_;
};

// The one row, on a connection or inside an open transaction; a missing row
// is a failure like any other.
Result<records::Table> select_table_by_id(db::Connection& connection, std::string_view id);


// The server's id for a table created here, with its orders and queued rows;
// on the caller's connection.
std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id);

}  // namespace belmo::tables
