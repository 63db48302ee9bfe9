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

#include <chrono>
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
  // When the next counted attempt is due (RFC 3339); empty when at once.
  std::string next_retry_at;
  // A record the event may have failed for has arrived since its last
  // counted attempt.
  bool woken = false;
};

// The retry gives an event up after this many counted attempts, or once it
// was first parked this long ago.
inline constexpr std::int64_t MAX_PARKED_ATTEMPTS = 20;
inline constexpr std::int64_t PARKED_RETRY_SECONDS = 2'592'000;  // 30 days

// The wait after an event's n-th counted attempt before the next one: 30 s,
// doubled each time, at most 4 hours. Pulls come every few hundred
// milliseconds while the notice channel is busy, so a retry on every pass
// would spend the 20 attempts in seconds, before what the event lacks (a
// record another till has not uploaded yet) reaches the server; this way
// the 20 attempts span more than a day. An arrival of what it lacks is
// tried at once anyway (`woken`).
std::chrono::seconds parked_retry_delay(std::int64_t attempts);

// Whether the retry still tries an event with these stored values at `now`:
// fewer than 20 attempts, and a parked_at that either does not read as an
// RFC 3339 time or lies less than 30 days before `now`.
bool parked_event_in_retry(std::int64_t attempts, std::string_view parked_at, util::Instant now);

// Whether the retry tries the event on a pass at `now`: one in retry whose
// next time has come (none stored, or one that does not read, counts as
// come), or one woken by an arrival, whatever its count or next time, that
// is not 30 days old.
bool parked_event_due(const ParkedEvent& parked, util::Instant now);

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
