// Update bases: the edit marker ("base", "editedAt", "editId") that an update
// payload carries, the choice of the base when an update is queued, the set
// of update rows being uploaded right now (IN_FLIGHT_OUTBOX_ROWS), the sent
// mark, and the rebase of an entity's later queued updates onto the state
// just uploaded.
//
// Callers: the repositories' update writes (`enqueue_update_with_base`, in
// the transaction of the change), the direct update push and the drain pass
// (in-flight registration, sent mark, payload sent), the outcome handling of
// an upload (`remove_uploaded_update`), the synchronizer (pending local
// changes). Any thread; every function works on its caller's thread and the
// connection it is given. The in-flight set is process-wide; its lock is held
// only for an insert, a removal or a copy, never across database work.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::outbox {

// ---- connections ----

// A connection of the open business's database.sqlite pool (db::get_pool),
// for the steps of the direct attempts, their outcome and the local-change
// checks: no fresh open and no schema check per step. A failure prints "No
// se pudo abrir database.sqlite para {label}: {error}" (red) and gives Unknown.
std::expected<db::PooledConnection, http::CommandError> lease_database_for(std::string_view label);

// The same for a step that only reads: an ordinary connection of the pool,
// not the writer, so that the step holds no turn at the write gate while it
// reads (the writer's lease holds one, and the next sale would wait for it).
// Failures as above.
std::expected<db::PooledConnection, http::CommandError> read_lease_for(std::string_view label);

// ---- the edit marker ----

inline constexpr std::string_view MARKER_BASE = "base";
inline constexpr std::string_view MARKER_EDITED_AT = "editedAt";
inline constexpr std::string_view MARKER_EDIT_ID = "editId";

// One live row of an entity, as the base choice sees it.
struct QueuedEntityRow {
  std::string op;
  std::string payload;
  std::int64_t id = 0;
  bool in_flight = false;
};

// The base an update of the entity takes: none when a create is queued;
// else the "base" of the earliest queued update not in flight; else the
// previous state read as JSON (none when it does not read).
std::optional<nlohmann::json> queued_update_base(const std::vector<QueuedEntityRow>& rows,
                                                 std::string_view previous_state);

// With a base: sets "base", "editedAt" and (orders only) a new "editId".
// Without one, or for a payload that is not a JSON object: unchanged.
std::string attach_edit_marker(std::string_view entity, std::string_view payload,
                               const std::optional<nlohmann::json>& base, std::string_view edited_at);

// Replaces the base (orders get a new "editId"; "editedAt" is set only when
// missing). Without a base the three marker keys are removed.
std::string set_edit_base(std::string_view entity, std::string_view payload,
                          const std::optional<nlohmann::json>& base);

// The payload without the three marker keys; byte for byte the same text
// when it has none of them or is not a JSON object.
std::string strip_edit_marker(std::string_view payload);

// What is sent: unchanged when the backend speaks the sequence protocol,
// else without the marker.
std::string payload_for_server(std::string_view payload);

// The payload reads as JSON and has the top-level key "base".
bool payload_has_base(std::string_view payload);

// The value of the payload's "base"; none when it does not read as a JSON
// object or has no "base".
std::optional<nlohmann::json> edit_base_of(std::string_view payload);

// ---- IN_FLIGHT_OUTBOX_ROWS ----

void mark_row_in_flight(std::int64_t row_id);
void release_in_flight_row(std::int64_t row_id);
std::set<std::int64_t> in_flight_outbox_ids();

// Registers a row for the guard's lifetime; released on every path (also
// when the owning task unwinds). release() is idempotent.
class InFlightRow {
 public:
  explicit InFlightRow(std::int64_t row_id);
  InFlightRow(InFlightRow&& other) noexcept;
  InFlightRow& operator=(InFlightRow&&) = delete;
  InFlightRow(const InFlightRow&) = delete;
  InFlightRow& operator=(const InFlightRow&) = delete;
  ~InFlightRow();

  void release();
  std::int64_t row_id() const { return row_id_; }

 private:
  std::int64_t row_id_;
  bool held_;
};

// ---- queueing an update ----

// Inside the caller's transaction on `tx`: reads the entity's live rows,
// chooses the base, attaches the marker and hands the row to
// enqueue with the command-scope gate. Unknown (logged) when the queue cannot be read.
std::expected<void, http::CommandError> enqueue_update_with_base(db::Connection& tx, std::string_view entity,
                                                                 std::string_view entity_id,
                                                                 std::string_view payload,
                                                                 std::string_view previous_state);

// ---- sent mark ----

// attempts + 1 on a live row whose payload has a marker; true when set.
bool mark_outbox_row_sent(db::Connection& connection, std::int64_t row_id, std::string_view payload);
// Gives the mark back (attempts never below 0). Failures are logged.
void unmark_outbox_row_sent(db::Connection& connection, std::int64_t row_id);

// ---- after an upload ----

// Makes the uploaded state (marker removed; for orders its update form) the
// base of the entity's clean queued updates (not in flight, never shown to
// the server). Gives the number of rows rewritten.
std::expected<std::int64_t, db::DbError> rebase_queued_updates(db::Connection& connection, std::string_view entity,
                                                               std::string_view entity_id,
                                                               std::string_view uploaded_payload);

// Removes an uploaded row. For an update with its uploaded payload: the
// reconciliation note, the delete and the rebase in one transaction, redone
// step by step when the joint transaction fails. Other rows are settled as
// the failure classification settles them. Reports nothing.
void remove_uploaded_update(db::Connection& connection, std::int64_t row_id, std::string_view entity,
                            std::string_view entity_id, std::string_view op, std::string_view reason,
                            const std::optional<std::string>& uploaded_payload);

// ---- pending local changes ----

// Any live row of the entity (edits_only: updates, deletes and finishes).
// True also when the question cannot be answered.
bool pending_local_changes_in(db::Connection& connection, std::string_view entity, std::string_view entity_id,
                              bool edits_only);
// The same on a connection of the open business's pool.
bool has_pending_local_changes(std::string_view entity, std::string_view entity_id);
// Any live row of any record of the kind `entity`, on a connection of the
// open business's pool; true also when it cannot be told.
bool has_pending_local_changes_of_kind(std::string_view entity);
// The same on `connection`.
bool pending_local_changes_of_kind_in(db::Connection& connection, std::string_view entity);

namespace testing {
void clear_in_flight_rows();
}

}  // namespace belmo::outbox
