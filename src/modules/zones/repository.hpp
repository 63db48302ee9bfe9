// The zones of the open business's floor in database.sqlite. Every write
// stores its row and its outbox row (entity "zone") in one transaction; a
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

namespace belmo::zones {

template <class T>
using Result = std::expected<T, http::CommandError>;

class ZoneRepository {
 public:
  explicit ZoneRepository(db::SharedPool pool) : pool_(std::move(pool)) {}

  // Ordered by name in byte order ("Bar", "Patio", "barra").
  Result<std::vector<records::Zone>> get_all() const;
  // The same list as the answer's JSON text (`json::to_json_array_text` of
  // get_all()), written from the rows without building the records.
  Result<std::string> get_all_json() const;
  // An existing id keeps its stored row and queues nothing; the result is
  // always a fresh read of the stored zone.
  Result<records::Zone> create(const records::ZoneCreate& zone) const;
  // Queues the delete even when no row had the id.
  Result<void> remove(std::string_view id) const;
  // The id argument names the row; the record's own id is not used.
  Result<records::Zone> update(std::string_view id, const records::Zone& zone) const;
  Result<records::Zone> get_by_id(std::string_view id) const;

  const db::SharedPool& pool() const { return pool_; }

 private:
  db::SharedPool pool_;
};

// The one row, on a connection or inside an open transaction; a missing row
// is a failure like any other.
Result<records::Zone> select_zone_by_id(db::Connection& connection, std::string_view id);


// The server's id for a zone created here, with its tables and queued rows;
// on the caller's connection.
std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id);

}  // namespace belmo::zones
