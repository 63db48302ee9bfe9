// The server changes that failed to apply on this device and were parked in
// the table `parked_events` of database.sqlite: read for the dead-letter view,
// counted for its badge and discarded on the user's request.
//
// Plain SQL on the caller's connection, on the caller's thread; nothing here
// logs. A row whose payload does not read as an event is left out of the
// listing but is still discarded.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "records/sync_event.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace belmo::outbox {

struct ParkedEvent {
  std::int64_t rowid = 0;
  records::Event event;
  std::string error;
  std::int64_t attempts = 0;
  std::string parked_at;  // RFC 3339 text as stored
};

// Every parked event in parking order (seq first, those without one last).
std::expected<std::vector<ParkedEvent>, db::DbError> load_parked_events(db::Connection& connection);

// The number of parked rows; 0 on any failure.
std::int64_t count_parked_events(db::Connection& connection);

// Deletes every parked row one by one, without a transaction: the rows
// deleted before a failing statement stay deleted. Gives how many went.
std::expected<std::uint64_t, db::DbError> discard_parked_events(db::Connection& connection);

}  // namespace belmo::outbox
