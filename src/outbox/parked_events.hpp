// The server changes that failed to apply on this device and were parked in
// the table `parked_events` of database.sqlite: read for the dead-letter view,
// counted for its badge and discarded on the user's request.
//
// Plain SQL on the caller's connection, on the caller's thread; nothing here
// logs. A row whose payload does not read as an event is left out of the
// listing and of the retry, and can be discarded at once; a readable one can
// be discarded only once the retry has given it up.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "records/sync_event.hpp"
#include "util/time.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

struct ParkedEvent {
  std::int64_t rowid = 0;
  records::Event event;
  std::string error;
  std::int64_t attempts = 0;
  std::string parked_at;  // RFC 3339 text as stored
};

// The retry gives an event up after this many counted attempts, or once it
// was first parked this long ago.
inline constexpr std::int64_t MAX_PARKED_ATTEMPTS = 20;
inline constexpr std::int64_t PARKED_RETRY_SECONDS = 2'592'000;  // 30 days

// Whether the retry still tries an event with these stored values at `now`:
// fewer than 20 attempts, and a parked_at that either does not read as an
// RFC 3339 time or lies less than 30 days before `now`.
bool parked_event_in_retry(std::int64_t attempts, std::string_view parked_at, util::Instant now);

// Every parked event in parking order (seq first, those without one last).
std::expected<std::vector<ParkedEvent>, db::DbError> load_parked_events(db::Connection& connection);

// The number of parked rows; 0 on any failure.
std::int64_t count_parked_events(db::Connection& connection);

// Deletes, one by one and without a transaction, the rows the retry has
// given up (see parked_event_in_retry, at util::now()) and the rows whose payload
// no longer reads as an event, which the retry never sees; events still in
// retry stay. The rows deleted before a failing statement stay deleted.
// Gives how many went.
std::expected<std::uint64_t, db::DbError> discard_parked_events(db::Connection& connection);

}  // namespace belmo::outbox
