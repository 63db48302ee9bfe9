// The outbox's schedule turned into work: which rows are ready now and in
// which order (seq, then id), when the next one will be (the drain loop
// sleeps until then), and the correction of schedules left too far ahead by
// a clock that was set back. Also the small readers and writers the drain
// pass uses around them, and the entity ids that still have rows.
//
// Times compared here are the outbox's own RFC 3339 UTC texts, compared as
// text. The readers that take a connection run on the caller's thread and
// hand database errors back unchanged; `next_retry_at` and
// `queued_entity_ids` open their own connection, log, and give Unknown.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "outbox/queue.hpp"
#include "util/time.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// A live row scheduled further ahead than this lies beyond any wait the
// outbox schedules (the longest back-off is 300 s).
inline constexpr std::chrono::seconds FAR_FUTURE_LIMIT{360};

// Live rows due now, in queue order.
std::expected<std::vector<OutboxRow>, db::DbError> read_ready_rows(db::Connection& connection);

// Every row, live and dead, in queue order.
std::expected<std::vector<OutboxRow>, db::DbError> read_all_rows(db::Connection& connection);

// A live row is due now that no direct upload holds in flight: a held row
// is not the drain's until its upload lets it go, and the upload (or the end
// of its ticket) wakes the drain when it leaves the row queued.
std::expected<bool, db::DbError> has_ready_rows(db::Connection& connection);

// More than `rows` rows, live and dead, wait in the queue.
std::expected<bool, db::DbError> queue_longer_than(db::Connection& connection, std::int64_t rows);

// The row's payload as stored now; none when it is gone, dead or no longer
// the same change (entity, entity id, op).
std::expected<std::optional<std::string>, db::DbError> read_row_payload(db::Connection& connection,
                                                                        const OutboxRow& row);

// Deletes the rows one by one, each only while its id still holds the same
// change (entity, entity id, op): an id read a moment ago may have gone to a
// newer row since. The total, or the first error (rows deleted before it
// stay deleted).
std::expected<std::int64_t, db::DbError> delete_rows(db::Connection& connection, const std::vector<OutboxRow>& rows);

// Live rows scheduled beyond now + 360 s become due at `now`; the count.
std::expected<std::int64_t, db::DbError> reset_far_future_retries(db::Connection& connection, util::Instant now);

// The earliest next attempt of a live row, leaving out the due rows a direct
// upload holds in flight (the drain is woken when the upload lets one go
// still queued); none for no other live row; now for an unreadable stored
// time or one beyond now + 360 s.
std::expected<std::optional<util::Instant>, http::CommandError> next_retry_at();

// The entity ids of `entity` that have any row, dead ones included.
std::expected<std::vector<std::string>, http::CommandError> queued_entity_ids(std::string_view entity);

}  // namespace belmo::outbox
