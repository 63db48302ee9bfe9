/*
 * Reads, counts and discards the rows of `parked_events`, and decides when a parked event is tried
 * again. The listing and the discard share one order and both tolerate damaged rows: the first
 * skips them, the second deletes them. The timing rules take the current time as an argument and
 * build on each other: parked_event_due and discard_parked_events both rest on
 * parked_event_in_retry, which combines the attempt limit with the age limit.
 */
#include "outbox/parked_events.hpp"

#include "util/clock.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace belmo::outbox {

namespace {

// `seq IS NULL` is 0 for rows with a number and 1 for those without, which puts the latter last;
// rowid settles ties. Rows with seq 5, NULL and 3 come out as 3, 5, NULL.
constexpr std::string_view ORDER_BY = " FROM parked_events ORDER BY seq IS NULL, seq ASC, rowid ASC";

}  // namespace

std::expected<std::vector<ParkedEvent>, db::DbError> load_parked_events(db::Connection& connection) {
  const std::string sql =
      std::string("SELECT rowid, payload, error, attempts, parked_at, next_retry_at, woken").append(ORDER_BY);
  auto rows = TRY(connection.query_all(
      sql, [](const db::Row& r) -> std::expected<std::optional<ParkedEvent>, db::DbError> {
        // Only an unreadable rowid fails the whole listing. The columns below are checked by hand,
        // so that one damaged row is skipped and the others still load.
        auto rowid = TRY(r.get<std::int64_t>(0));
        auto payload = r.get<std::string>(1);
        auto error = r.get<std::string>(2);
        auto attempts = r.get<std::int64_t>(3);
        auto parked_at = r.get<std::string>(4);
        if (!payload || !error || !attempts || !parked_at) return std::optional<ParkedEvent>();
        auto event = records::event_from_json(*payload);
        if (!event) return std::optional<ParkedEvent>();
        // A next time or a wake that does not read leaves the event due.
        auto next = r.get<std::optional<std::string>>(5);
        auto woken = r.get<std::int64_t>(6);
        return ParkedEvent{rowid,
                           std::move(*event),
                           std::move(*error),
                           *attempts,
                           std::move(*parked_at),
                           next && *next ? std::move(**next) : std::string(),
                           !woken || *woken != 0};
      }));
  std::vector<ParkedEvent> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

std::int64_t count_parked_events(db::Connection& connection) {
  // Counts rows without reading their payload, so the number can exceed the length of the listing,
  // which leaves unreadable rows out.
  auto count = connection.query_one("SELECT COUNT(*) FROM parked_events",
                                    [](const db::Row& r) { return r.get<std::int64_t>(0); });
  return count ? *count : 0;
}

std::chrono::seconds parked_retry_delay(std::int64_t attempts) {
  constexpr std::chrono::seconds first{30};
  constexpr std::chrono::seconds longest{4 * 3600};
  std::chrono::seconds delay = first;
  // One attempt gives 30 s, two 60 s, nine 7680 s; ten would give 15360 s and is cut to 14400 s.
  // The loop stops once the limit is reached, so a huge count cannot overflow, and a count of zero
  // or less gives 30 s.
  for (std::int64_t n = 1; n < attempts && delay < longest; ++n) delay *= 2;
  return std::min(delay, longest);
}

namespace {

bool within_retry_span(std::string_view parked_at, util::Instant now) {
  auto parked = util::parse_rfc3339(parked_at);
  if (!parked) return true;  // an unreadable time leaves only the attempts to end the retry
  // The limit is strict: an event parked exactly 30 days ago is out. A time in the future gives a
  // negative age and stays in.
  return now - *parked < std::chrono::seconds(PARKED_RETRY_SECONDS);
}

}  // namespace

bool parked_event_in_retry(std::int64_t attempts, std::string_view parked_at, util::Instant now) {
  if (attempts >= MAX_PARKED_ATTEMPTS) return false;
  return within_retry_span(parked_at, now);
}

bool parked_event_due(const ParkedEvent& parked, util::Instant now) {
  // Tested first because a wake overrides both the attempt limit and the stored next time: an
  // event with 20 attempts parked yesterday is due if woken, and not otherwise.
  if (parked.woken) return within_retry_span(parked.parked_at, now);
  if (!parked_event_in_retry(parked.attempts, parked.parked_at, now)) return false;
  if (parked.next_retry_at.empty()) return true;
  auto next = util::parse_rfc3339(parked.next_retry_at);
  return !next || *next <= now;
}

std::expected<std::uint64_t, db::DbError> discard_parked_events(db::Connection& connection) {
  // Taken once, so that each row is judged against the same moment.
  const util::Instant now = util::now();
  struct Candidate {
    std::string event_id;
    bool discardable = false;
  };
  // By the stored key, so that a row whose payload no longer reads can go
  // too; a row whose columns do not read is never retried either.
  const std::string sql = std::string("SELECT event_id, payload, attempts, parked_at").append(ORDER_BY);
  auto rows = TRY(connection.query_all(sql, [now](const db::Row& r) -> std::expected<Candidate, db::DbError> {
    // The key is needed for the delete, so an unreadable one ends the call here, before any row
    // has been removed.
    auto id = TRY(r.get<std::string>(0));
    auto payload = r.get<std::string>(1);
    auto attempts = r.get<std::int64_t>(2);
    auto parked_at = r.get<std::string>(3);
    if (!payload || !attempts || !parked_at || !records::event_from_json(*payload)) return Candidate{id, true};
    return Candidate{id, !parked_event_in_retry(*attempts, *parked_at, now)};
  }));
  // Deleting starts only after the query's rows have been collected, so the table does not change
  // under a running read.
  auto remove = TRY(connection.prepare("DELETE FROM parked_events WHERE event_id = ?"));
  std::uint64_t deleted = 0;
  for (const Candidate& row : rows) {
    if (!row.discardable) continue;
    auto changed = TRY(remove.execute(row.event_id));
    deleted += static_cast<std::uint64_t>(changed);
  }
  return deleted;
}

}  // namespace belmo::outbox
