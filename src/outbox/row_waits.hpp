// What a queued row waits for besides its own next attempt, kept in memory so
// that the row goes as soon as the wait is over instead of when its
// postponement runs out:
//
// - a row the drain postponed because it waits for another queued row (an
//   older row of its entity, the create of a record it names) is due again
//   once that row is settled: uploaded, adopted or dead. The end of every
//   ticketed attempt on a row (direct_attempt_guard_drop) asks for it. A
//   row still in its head start waits for nothing else either: its own
//   direct upload found the other row queued and left it to the queue (or
//   never started), so it is due then too;
// - a row whose direct upload was not started (no session for the open
//   business when its command ran: a create, an update, a delete, a finish)
//   waits for no direct attempt: its head start is given up by the first
//   drain pass of its business. A row made while signed in keeps it: its own
//   direct upload takes it.
//
// Nothing here is durable: a wait lost with the process leaves the row to
// its stored time, and the next process releases such waits anyway. The
// mutex is held only for one lookup and one update, never across database
// work. Any thread.
#pragma once

#include "db/db_error.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {
class Connection;
}

namespace belmo::outbox {

// Whether the queue holds no row at all, as an SQL expression. Every id is
// at least the smallest: a search of the rowid, not a scan.
inline constexpr std::string_view QUEUE_EMPTY_SQL = "NOT EXISTS(SELECT 1 FROM outbox WHERE id >= -9223372036854775808)";

// A queue row postponed to `until` (the next_attempt_at written). An empty
// `until`: a due row the drain's schedule left out while a direct upload
// held it, not postponed; its release only wakes the drain.
struct PostponedRow {
  std::int64_t row_id = 0;
  std::string until;
};

// Makes the rows due now, each only while its next attempt is still the one
// it was postponed to, and signals the drain when any moved; wakes the drain
// when a row with no `until` is still queued live. Takes a
// connection of the open business's database.sqlite pool; no lock held.
void release_postponed_rows(const std::vector<PostponedRow>& rows);
// The same on `connection` (its reads and its writes, outside any
// transaction), for a caller that holds the writer already.
void release_postponed_rows(db::Connection& connection, const std::vector<PostponedRow>& rows);

// ---- rows waiting for another row ----

// Notes that `row` was postponed only because queued row `waited_row_id` is
// not settled yet.
void note_waiting_for_row(std::int64_t waited_row_id, PostponedRow row);

// The row an attempt (a direct one, or the drain's) was about.
struct AttemptedRow {
  std::int64_t row_id = 0;
  std::string_view entity;
  std::string_view entity_id;
  std::string_view op;
};

// An attempt on `row` ended. When the row is gone or dead, the rows that
// waited for it are released (release_postponed_rows): those noted as
// waiting, and those that only their head start still holds (never tried,
// no failure) while nothing else comes for them: the other rows of the
// entity (not behind a dead create, delete or finish) and, for a create, the
// rows whose payload names the record. A row still live keeps them waiting.
// Reads off the writer; writes only when a row moves.
void release_rows_waiting_for(const AttemptedRow& row);
// The same with its reads and writes on `connection` (no transaction open):
// the writer a settlement has just committed on, whose pages are cached.
// True when its read found no row at all in the queue. `queue_seen_empty`:
// the caller has held the write gate since it read the queue empty (in the
// transaction that settled the row), so no row can have come: that read
// stands for its own.
bool release_rows_waiting_for(db::Connection& connection, const AttemptedRow& row, bool queue_seen_empty = false);
// The same for the rows of several attempts that ended together (a chunk of
// the drain's claims), with one read lease and one read of their entities'
// rows for them all.
void release_rows_waiting_for(const std::vector<AttemptedRow>& rows);

// ---- rows whose direct upload did not start ----

// The direct upload of the create of `entity_id` in the open business was not
// started.
void note_create_without_direct_attempt(std::string_view entity_id);

// The direct attempt on queued row `row` of the open business (an update, a
// delete, a finish) found no session for it and did not start.
void note_row_without_direct_attempt(const AttemptedRow& row);

// Takes what was noted for `business` (trimmed id) and makes the live rows
// noted that were never tried and are not due yet due at `now` (RFC 3339
// text), on `connection`: the create rows of the ids noted, and the rows
// noted by id. The number of rows moved. They go in bounded batches, each
// its own write; `between_batches`, when given, runs between two of them
// (to let waiting writers in).
std::expected<std::int64_t, db::DbError> release_rows_without_direct_attempt(
    db::Connection& connection, std::string_view business, const std::string& now,
    const std::function<void()>& between_batches = {});

namespace testing {
// Forgets every noted wait.
void clear_row_waits();
}  // namespace testing

}  // namespace belmo::outbox
