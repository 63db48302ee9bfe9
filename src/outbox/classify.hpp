// What a failed upload means for its outbox row, and the row updates that
// carry the decision out: the class of the failure (`classify_sync_error`),
// the text stored in last_error (`outbox_error_text`), the back-off of
// `record_failure`, the postponements that spend no attempt, the removal of
// a row the server no longer needs, and the choice of the sale creates that
// may travel in the sale batch.
//
// There is no maximum number of attempts: a row leaves the queue only when
// uploaded or settled (`Succeeded`), or dies when refused (`DeadNow`); a row
// that keeps failing transiently is retried at most every 300 seconds.
//
// The classification and the batch choice are pure. The row updates run on
// the connection the caller holds, on the caller's thread; only
// `postpone_rows_without_attempt` opens transactions.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "http/command_error.hpp"
#include "outbox/direct.hpp"
#include "outbox/queue.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::outbox {

// Numbered 0 to 4 in this order; prints as its value name.
enum class SyncErrorClass : std::uint8_t {
  Succeeded = 0,        // the server is already in the state the row asks for
  Retry = 1,            // temporary: one attempt spent, retried after the back-off
  DeadNow = 2,          // refused: the row becomes a dead letter
  PauseForSession = 3,  // no valid session or no business: waits, no attempt spent
  Blocked = 4,          // what it refers to (or its own create) is still queued
};
std::string_view sync_error_class_name(SyncErrorClass value);

// What the caller found out about the failing row.
struct ClassifyFacts {
  bool own_create_queued = false;       // a live create of the same entity, not the row itself
  bool missing_create_queued = false;   // a named missing reference has a live create queued
  bool missing_exists_locally = false;  // a named missing reference exists locally
  friend bool operator==(const ClassifyFacts&, const ClassifyFacts&) = default;
};

// Only the op, the error and the facts decide; the entity is for callers
// outside the outbox ("sse"/"connect", "sale"/"reconcile"), whose ops match
// no row op.
SyncErrorClass classify_sync_error(std::string_view entity, std::string_view op, const CommandError& error,
                                   const ClassifyFacts& facts);

// The last_error text: a missing-reference message as it came (trimmed), or
// the error's diagnostic form.
std::string outbox_error_text(const CommandError& error);

// The failure of an upload as the row that was sent keeps it. The API client
// gives Network for a 503 reply as for no reply at all, and Timeout for a 408
// as for a transfer cut short (each leaves the backend offline); the row that
// got the reply was answered by the server, so it keeps HttpStatus(503, None)
// or HttpStatus(408, None) and its back-off, and only the rows that never
// reached the server wait for the network. Every other error as it is. Reads the last reply of the calling thread: call it on the thread that
// sent the row, before it sends anything else.
CommandError upload_failure(const CommandError& error);

// outbox_error_text of upload_failure: the text a sent row keeps.
std::string sent_row_error_text(const CommandError& error);

// Whether the record of that kind ("zone", "table", "product" not deleted,
// "ingredient") is in the open business's database. Other kinds: false.
// A query that cannot run answers true.
bool reference_exists_locally(db::Connection& connection, std::string_view kind, std::string_view id);

// Asks whether a record of (kind, id) exists locally.
using LocalExistence = std::function<bool(std::string_view kind, std::string_view id)>;

// The facts of a failure, from the caller's queue index.
ClassifyFacts check_rejection_dependencies(const QueueIndex& index, const OutboxRow& row, const CommandError& error,
                                           const LocalExistence& exists_locally);
// The same with `reference_exists_locally` on the caller's connection.
ClassifyFacts check_rejection_dependencies(const QueueIndex& index, const OutboxRow& row, const CommandError& error,
                                           db::Connection& connection);

// 30 s << min(n, 10), capped at 300 s; n = attempts after the failure.
std::chrono::seconds retry_delay(std::int64_t attempts);

// Stores the attempts, the text and now + retry_delay(attempts).
std::expected<void, db::DbError> record_failure(db::Connection& connection, std::int64_t row_id,
                                                std::int64_t attempts, std::string_view text);

// How long a postponement that spends no attempt waits.
inline constexpr std::chrono::seconds POSTPONE_DELAY{60};

// Next attempt in 60 s, attempts unchanged; last_error replaced only when a
// text is given. Gives the next_attempt_at written.
std::expected<std::string, db::DbError> postpone_row(db::Connection& connection, std::int64_t row_id,
                                                     std::optional<std::string_view> text);
std::expected<void, db::DbError> postpone_row_with_error(db::Connection& connection, std::int64_t row_id,
                                                         std::string_view text);
// The postponement of a row that waits, as a pass read it: next attempt
// `until`, attempts and last_error unchanged, only while the row is live with
// the next attempt `read_next` and the payload `read_payload` it had then
// and, with `waited_live_row`, while that row is still queued live. False when
// it was left alone: another step brought it forward or rewrote it meanwhile,
// or what it waited for is settled.
std::expected<bool, db::DbError> postpone_row_as_read(db::Connection& connection, std::int64_t row_id,
                                                      const std::string& until, const std::string& read_next,
                                                      std::string_view read_payload,
                                                      std::optional<std::int64_t> waited_live_row);

// postpone_row, its failure logged (one red line) instead of returned.
void postpone_or_log(db::Connection& connection, std::int64_t row_id, std::optional<std::string_view> text);

// Removes a Succeeded row ("ya estaba en el servidor"); an update leaves a
// reconciliation note for its entity first. Logs its own failures.
void remove_settled_row(db::Connection& connection, std::int64_t row_id, std::string_view entity,
                        std::string_view entity_id, std::string_view op, std::string_view reason);

// Postpones the rows when the network is down, spending no attempt: one
// statement and one transaction for each slice of a few hundred rows, and
// `between_slices` (when given) run between two slices, so that a writer
// waiting meanwhile goes in before the next one. A slice that fails leaves
// its rows as they were; the others are postponed still. Logs its own
// failures.
void postpone_rows_without_attempt(db::Connection& connection, const std::vector<OutboxRow>& rows,
                                   const CommandError& error, const std::function<void()>& between_slices = {});

// ---- the sale batch's rows ----

// A sale create that may go into the sale batch: live, attempts below 3 or a
// last failure of connectivity, parsing, session or business switch (or an
// HTTP 408/429/502/503/504), and ahead of the bound when there is one.
bool is_sale_batch_candidate(const OutboxRow& row, std::optional<QueuePosition> bound);

struct SaleBatchSplit {
  std::vector<OutboxRow> batch;       // sent together to "sales/batch"
  std::vector<OutboxRow> one_by_one;  // every other row
};
// Candidates that nothing in the index holds back go to the batch; both
// lists keep the input order.
SaleBatchSplit split_sale_batch_candidates(std::vector<OutboxRow> rows, std::optional<QueuePosition> bound,
                                           const QueueIndex& index);

// ---- one sale refused inside a batch reply ----

enum class RejectedSaleOutcome { Postponed, Retried, Paused, Dead, Failed };

// Settles a sale the batch reply refused with `message` (the reason, or
// "ORDER_ALREADY_CHARGED: reason"): Blocked waits 60 s with the message,
// Retry spends an attempt, PauseForSession waits 60 s without spending one,
// like on every other road, and every other class marks the row dead (after
// the critical error-log entry). A failed update is logged and reported as
// Failed.
RejectedSaleOutcome settle_rejected_sale(db::Connection& connection, const OutboxRow& row,
                                         std::string_view message, const ClassifyFacts& facts);

}  // namespace belmo::outbox
