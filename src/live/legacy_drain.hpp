// The legacy sync queue drain: replays the rows that the move into the
// outbox left in pending_sync of the open business's sync.sqlite, one HTTP
// call per row as it was recorded (create: POST url; update: PUT url;
// delete: DELETE url/data), deleting a row once the backend has it, keeping a
// refused one for the rest of the process, and retrying after a passing
// failure with a back-off of 30 s doubled per failure up to 300 s.
//
// The retry memory PENDING_SYNC_RETRIES lives in memory only, keyed by row
// id, behind its own mutex held for one lookup or update at a time.
//
// `drain_pending_sync` runs inside the session's business scope under the
// read side of the business-switch lock (the drain loop's task or the "sync"
// command's) and blocks it. One pass runs at a time: a pass that starts while
// another replays the queue returns at once, so no row is sent twice by two
// overlapping passes.
#pragma once

#include "db/legacy_queue_move.hpp"
#include "http/command_error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace belmo::live {

using PendingSyncRow = db::LegacySyncRow;

// What a replay came to.
enum class PendingSyncOutcome { Sent, AlreadyDone, Transient, Session, Rejected };

using MonotonicTime = std::chrono::steady_clock::time_point;

// Every readable row in id order; an unreadable row is skipped after its red
// line, a table that cannot be read gives an empty list after one.
std::vector<PendingSyncRow> read_pending_sync_rows();

// True when the row has no retry entry, or its entry is not blocked and due.
bool pending_sync_row_ready(std::int64_t row_id, MonotonicTime now);

// Sent / AlreadyDone forget the row; Rejected counts the attempt and blocks
// it; Transient counts it and schedules the next one; Session changes nothing.
void record_pending_sync_outcome(std::int64_t row_id, PendingSyncOutcome outcome, MonotonicTime now);

// 30 s << min(attempts - 1, 10), at most 300 s.
std::chrono::seconds pending_sync_retry_delay(std::uint32_t attempts);

// One pass over the queue for `business` against `base_url`. Fails only with
// Unknown, when sync.sqlite cannot be opened for the deletions.
std::expected<void, http::CommandError> drain_pending_sync(const std::string& business, const std::string& base_url);

namespace testing {
// Replaces the monotonic clock of the retry memory; empty restores it.
void set_pending_sync_clock(std::function<MonotonicTime()> clock);
// Empties the retry memory, as a restart does.
void reset_pending_sync_retries();
}  // namespace testing

}  // namespace belmo::live
