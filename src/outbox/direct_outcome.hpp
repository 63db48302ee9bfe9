// The outcome of a direct attempt: once the sync member's request has
// returned, the row it sent is settled here.
//
// - a create that reached the server: its rows are removed
//   (`clear_direct_row`; with a ticket, `finish_direct_create`);
// - a create whose request failed: the failure is classified and the row is
//   removed, marked dead, postponed or left to the drain
//   (`decide_direct_create`; with a ticket, `resolve_direct_create`);
// - an attempt with a ticket that reached the server: the row is removed, the
//   entity's queued updates rebased, the ticket released and the rows that
//   waited behind it brought forward (`finish_direct_upload`);
// - an attempt with a ticket whose request failed: the failure is classified
//   and recorded, the ticket released and, when the row is settled, the rows
//   that waited brought forward (`resolve_direct_attempt`).
//
// The functions that take a ticket over always release it, whatever happens,
// and before the entity's rows are brought forward. The drain may settle or
// merge the row at any moment, so every step finds the row again by its id
// together with its entity, entity_id and op.
//
// Run on the sync member's task, after its request; each step takes a
// connection of the open business's database.sqlite pool. No lock is held
// here.
#pragma once

#include "outbox/classify.hpp"
#include "outbox/direct.hpp"
#include "outbox/queue.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::outbox {

// Deletes every row of the change (dead ones included); "sync-queue-changed"
// when any went. Unknown (logged) on failure.
std::expected<void, CommandError> clear_after_direct_upload(std::string_view entity, std::string_view entity_id,
                                                            std::string_view op);
// The same on the caller's connection (inside its transaction, if any).
std::expected<void, CommandError> clear_after_direct_upload(db::Connection& connection, std::string_view entity,
                                                            std::string_view entity_id, std::string_view op);

// clear_after_direct_upload after an accepted create; failures are logged.
void clear_direct_row(std::string_view entity, std::string_view entity_id, std::string_view op);

// Classifies a failed create against its related rows and acts on the row.
SyncErrorClass decide_direct_create(std::string_view entity, std::string_view entity_id, std::string_view op,
                                    const CommandError& error);

// The ticketed forms of the two above (see begin_direct_create): the ticket
// is released, then the entity's waiting rows are brought forward when the
// create is settled (accepted, Succeeded or DeadNow).
void finish_direct_create(DirectAttempt ticket);
SyncErrorClass resolve_direct_create(DirectAttempt ticket, const CommandError& error);

// The payload of the ticket's live row; none when it is gone or unreadable.
std::optional<std::string> read_direct_payload(const DirectAttempt& ticket);

// After a successful request with a ticket; `payload` is what was read
// before sending (edit marker included).
void finish_direct_upload(DirectAttempt ticket, const std::optional<std::string>& payload);

// After a failed request with a ticket.
SyncErrorClass resolve_direct_attempt(DirectAttempt ticket, const CommandError& error);

// Every live non-create row of the ticket's entity scheduled later than now
// becomes due now; the drain is signalled when any moved.
void bring_forward_waiting_rows(const DirectAttempt& ticket);
// The same on `connection` (no transaction open): its read and its write.
void bring_forward_waiting_rows(db::Connection& connection, const DirectAttempt& ticket);

// One row by id, dead or not; none when there is no such row.
std::expected<std::optional<OutboxRow>, db::DbError> read_outbox_row(db::Connection& connection, std::int64_t id);

// A row that is not queued (id and seq the largest value, so it sorts last).
OutboxRow placeholder_row(std::string_view entity, std::string_view entity_id, std::string_view op,
                          std::string_view payload);

// The critical "outbox"/"upload" error-log entry of a row that goes dead
// after a direct attempt.
void log_direct_dead_letter(std::string_view entity, std::string_view entity_id, std::string_view op,
                            const CommandError& error);

}  // namespace belmo::outbox
