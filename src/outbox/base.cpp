/*
 * Keeps with each queued update the state it was edited from (its base), and moves that base
 * forward as earlier updates are uploaded. Queueing reads the entity's live rows, picks a base,
 * writes it into the payload as marker keys and hands the result to the queue. While a row is
 * being sent, its id sits in a process-wide set behind a mutex, and for payloads with a base a
 * raised attempts count records the sending in the database. After an upload, the row is deleted
 * and its state becomes the new base of the queued updates that neither sign, nor a stored error,
 * shows as sent. Both signs must therefore be in place before a payload goes out, or a rebase
 * could rewrite it meanwhile.
 */
#include "outbox/base.hpp"

#include "db/row_queries.hpp"
#include "db/transaction.hpp"
#include "http/db_failure.hpp"
#include "json/dump.hpp"
#include "outbox/classify.hpp"
#include "outbox/order_payload.hpp"
#include "outbox/queue.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "records/order_record.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <cassert>
#include <mutex>
#include <utility>

namespace belmo::outbox {

namespace {

using Json = nlohmann::json;

// A payload read as JSON; none when it does not read. Never throws.
std::optional<Json> read_json(std::string_view text) {
  // With exceptions switched off, a parse failure comes back as a discarded value. The text "null"
  // does parse, so it gives a present optional holding JSON null, not an empty one.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The object test comes first, so arrays, strings and null simply answer false and callers may
// index by the key after a true answer.
bool has_key(const Json& object, std::string_view key) {
  return object.is_object() && object.contains(key);
}

// The mutex guards every access to ids; callers that need the contents for longer take a copy.
struct InFlightSet {
  std::mutex mutex;
  std::set<std::int64_t> ids;
};

// A function-local static is built once, on first use, even when several threads arrive together.
InFlightSet& in_flight_set() {
  static InFlightSet set;
  return set;
}

// The order matters: queued_update_base takes the first suitable row as the earliest one, with id
// breaking ties in seq. Dead rows are left out, so they never supply a base.
constexpr std::string_view ENTITY_ROWS_SQL =
    "SELECT id, op, payload, attempts, last_error FROM outbox "
    "WHERE entity = ? AND entity_id = ? AND dead_at IS NULL "
    "ORDER BY seq ASC, id ASC";

// No order is needed here, because every row that qualifies gets the same new base.
constexpr std::string_view REBASE_ROWS_SQL =
    "SELECT id, payload, attempts, last_error FROM outbox "
    "WHERE entity = ? AND entity_id = ? AND op = 'update' AND dead_at IS NULL";

// attempts and last_error are carried only to tell whether the row was already shown to the
// server.
struct RebaseRow {
  std::int64_t id = 0;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
};

// A rebase candidate, or none when the row cannot be read in this shape.
std::optional<RebaseRow> read_rebase_row(const db::Row& r) {
  // A row whose cells do not fit gives an empty optional instead of an error, so one odd row is
  // skipped and the others are still rebased.
  auto cells = r.get_all<std::int64_t, std::string, std::int64_t, std::optional<std::string>>();
  if (!cells) return std::nullopt;
  auto& [id, payload, attempts, last_error] = *cells;
  return RebaseRow{id, std::move(payload), attempts, std::move(last_error)};
}

// The state an uploaded update leaves as the base of the ones behind it.
std::optional<Json> uploaded_state(std::string_view entity, std::string_view uploaded_payload) {
  // The marker goes first; otherwise each rebase would nest the former base inside the new one.
  auto state = read_json(strip_edit_marker(uploaded_payload));
  if (!state) return std::nullopt;
  if (entity == records::kinds::order) {
    // Orders are queued in their update form; a state that does not read as
    // an order is kept as it is.
    if (auto order = records::order_from_json_value(*state)) state = order_update_payload(*order);
  }
  return state;
}

}  // namespace

// ---- connections ----

std::expected<db::PooledConnection, CommandError> lease_database_for(std::string_view label) {
  const std::string what = std::string("abrir database.sqlite para ") + std::string(label);
  auto lease = db::acquire_pooled_writer();
  // This is the writer's lease, so its turn at the write gate lasts until the caller drops the
  // returned connection.
  if (!lease) return http::db_step_failure(what, lease.error());
  return std::move(*lease);
}

std::expected<db::PooledConnection, CommandError> read_lease_for(std::string_view label) {
  const std::string what = std::string("abrir database.sqlite para ") + std::string(label);
  auto lease = db::acquire_pooled();
  if (!lease) return http::db_step_failure(what, lease.error());
  return std::move(*lease);
}

// ---- the edit marker ----

std::optional<Json> queued_update_base(const std::vector<QueuedEntityRow>& rows, std::string_view previous_state) {
  // A separate pass over all rows, since a create rules out a base wherever it stands in the list,
  // in flight or not.
  for (const QueuedEntityRow& row : rows) {
    if (row.op == "create") return std::nullopt;
  }
  for (const QueuedEntityRow& row : rows) {
    // An update in flight is passed over. With #1 in flight on base A and #2 waiting on base B,
    // the answer is B; with #1 alone, the loop ends and previous_state is used.
    if (row.op != "update" || row.in_flight) continue;
    auto payload = read_json(row.payload);
    if (!payload) continue;
    // The earliest unsent update decides: its base, or (without one) the
    // state before this change.
    if (has_key(*payload, MARKER_BASE)) return (*payload)[std::string(MARKER_BASE)];
    // Later updates are not consulted once a readable unsent one lacks a base; only unreadable
    // payloads let the search go on.
    break;
  }
  return read_json(previous_state);
}

std::string attach_edit_marker(std::string_view entity, std::string_view payload, const std::optional<Json>& base,
                               std::string_view edited_at) {
  // A payload that is not an object has nowhere to hold the marker and is returned as it came. An
  // object is always written out again, so its spacing may change even when no base is given.
  auto object = read_json(payload);
  if (!object || !object->is_object()) return std::string(payload);
  if (base) {
    (*object)[std::string(MARKER_BASE)] = *base;
    (*object)[std::string(MARKER_EDITED_AT)] = std::string(edited_at);
    // Each order edit gets its own fresh id; other entities carry only the base and the time.
    if (entity == records::kinds::order) (*object)[std::string(MARKER_EDIT_ID)] = util::new_uuid_v4();
  }
  return json::dump_compact(*object);
}

std::string set_edit_base(std::string_view entity, std::string_view payload, const std::optional<Json>& base) {
  auto object = read_json(payload);
  if (!object || !object->is_object()) return std::string(payload);
  if (base) {
    (*object)[std::string(MARKER_BASE)] = *base;
    // The id changes along with the base, so an order payload with a new base never goes under the
    // id it had before.
    if (entity == records::kinds::order) (*object)[std::string(MARKER_EDIT_ID)] = util::new_uuid_v4();
    // An edit keeps the time it was first queued.
    if (!object->contains(MARKER_EDITED_AT)) {
      (*object)[std::string(MARKER_EDITED_AT)] = util::to_rfc3339(util::now());
    }
  } else {
    // Erasing a key that is absent does nothing, so a partial marker is cleared too.
    object->erase(std::string(MARKER_BASE));
    object->erase(std::string(MARKER_EDITED_AT));
    object->erase(std::string(MARKER_EDIT_ID));
  }
  return json::dump_compact(*object);
}

std::string strip_edit_marker(std::string_view payload) {
  auto object = read_json(payload);
  if (!object || !object->is_object()) return std::string(payload);
  // Returning the original text here avoids a parse and dump round trip that could alter its
  // bytes.
  if (!object->contains(MARKER_BASE) && !object->contains(MARKER_EDITED_AT) && !object->contains(MARKER_EDIT_ID)) {
    return std::string(payload);
  }
  object->erase(std::string(MARKER_BASE));
  object->erase(std::string(MARKER_EDITED_AT));
  object->erase(std::string(MARKER_EDIT_ID));
  return json::dump_compact(*object);
}

std::string payload_for_server(std::string_view payload) {
  // Any capability value other than Supported strips the marker, so a server not known to support
  // it never receives these keys.
  if (sequence_capability() == SequenceCapability::Supported) return std::string(payload);
  return strip_edit_marker(payload);
}

bool payload_has_base(std::string_view payload) {
  auto value = read_json(payload);
  return value && has_key(*value, MARKER_BASE);
}

// A "base" of JSON null counts as present and is returned as a null value; an empty optional means
// there is no base at all.
std::optional<Json> edit_base_of(std::string_view payload) {
  auto value = read_json(payload);
  if (!value || !has_key(*value, MARKER_BASE)) return std::nullopt;
  return (*value)[std::string(MARKER_BASE)];
}

// ---- IN_FLIGHT_OUTBOX_ROWS ----

void mark_row_in_flight(std::int64_t row_id) {
  InFlightSet& set = in_flight_set();
  std::lock_guard lock(set.mutex);
  // insert reports false when the id was already there. The assert vanishes in NDEBUG builds,
  // which is why the variable may go unused.
  [[maybe_unused]] const bool fresh = set.ids.insert(row_id).second;
  // The sender holds its entity's ticket (direct.hpp), so no other sender
  // has the row in flight.
  assert(fresh);
}

void release_in_flight_row(std::int64_t row_id) {
  InFlightSet& set = in_flight_set();
  std::lock_guard lock(set.mutex);
  // Erasing an id that is not registered does nothing, so a repeated release does no harm.
  set.ids.erase(row_id);
}

std::set<std::int64_t> in_flight_outbox_ids() {
  InFlightSet& set = in_flight_set();
  std::lock_guard lock(set.mutex);
  // The copy is made while the lock is held. It is a snapshot: rows registered or released
  // afterwards do not show in it.
  return set.ids;
}

InFlightRow::InFlightRow(std::int64_t row_id) : row_id_(row_id), held_(true) { mark_row_in_flight(row_id); }

// The source gives up its hold, so only the new guard releases the row and the id is not freed
// while the send goes on.
InFlightRow::InFlightRow(InFlightRow&& other) noexcept
    : row_id_(other.row_id_), held_(std::exchange(other.held_, false)) {}

InFlightRow::~InFlightRow() { release(); }

void InFlightRow::release() {
  // Clearing the flag while reading it makes a second call, or the destructor after an explicit
  // release, return here.
  if (!std::exchange(held_, false)) return;
  release_in_flight_row(row_id_);
}

// ---- queueing an update ----

std::expected<void, http::CommandError> enqueue_update_with_base(db::Connection& tx, std::string_view entity,
                                                                 std::string_view entity_id,
                                                                 std::string_view payload,
                                                                 std::string_view previous_state) {
  // Reading on tx lets the choice of base see rows the caller's own transaction has already
  // queued.
  auto rows = tx.query_all(
      ENTITY_ROWS_SQL,
      [](const db::Row& r) -> std::expected<QueuedEntityRow, db::DbError> {
        auto cells = TRY(r.get_all<std::int64_t, std::string, std::string>());
        auto& [id, op, text] = cells;
        // The fields follow the struct's order, not the query's. in_flight starts false and is
        // filled in below, as the database does not know it.
        return QueuedEntityRow{std::move(op), std::move(text), id, false};
      },
      entity, entity_id);
  if (!rows) return http::db_step_failure("leer la cola para el base del update", rows.error());

  const std::set<std::int64_t> in_flight = in_flight_outbox_ids();
  for (QueuedEntityRow& row : *rows) row.in_flight = in_flight.contains(row.id);

  const std::optional<Json> base = queued_update_base(*rows, previous_state);
  const std::string edited_at = util::to_rfc3339(util::now());
  const std::string marked = attach_edit_marker(entity, payload, base, edited_at);
  // Nothing is committed here: the new row stands or falls with the caller's transaction, together
  // with the change it describes.
  TRY(enqueue(tx, {entity, entity_id, "update", marked}, {.gate = QueueGate::CommandScope}));
  return {};
}

// ---- sent mark ----

bool mark_outbox_row_sent(db::Connection& connection, std::int64_t row_id, std::string_view payload) {
  // A payload without a base leaves attempts alone, and false tells the caller that there is no
  // mark to give back.
  if (!payload_has_base(payload)) return false;
  auto changed = connection.execute_with("UPDATE outbox SET attempts = attempts + 1 WHERE id = ? AND dead_at IS NULL",
                                         row_id);
  if (!changed) {
    util::log::error("Outbox #{}: no se pudo marcar la fila como enviada: {}", row_id, changed.error().text());
    return false;
  }
  // Zero rows changed means the row is gone or dead, which also counts as not marked.
  return *changed > 0;
}

void unmark_outbox_row_sent(db::Connection& connection, std::int64_t row_id) {
  // Two-argument MAX is SQLite's scalar form: attempts 3 becomes 2, and 0 stays 0 instead of
  // turning negative.
  auto changed = connection.execute_with(
      "UPDATE outbox SET attempts = MAX(attempts - 1, 0) WHERE id = ? AND dead_at IS NULL", row_id);
  if (!changed) {
    util::log::error("Outbox #{}: no se pudo descontar la marca de enviada: {}", row_id, changed.error().text());
  }
}

// ---- after an upload ----

std::expected<std::int64_t, db::DbError> rebase_queued_updates(db::Connection& connection, std::string_view entity,
                                                               std::string_view entity_id,
                                                               std::string_view uploaded_payload) {
  // An update sent without a marker gives no base to the ones behind it.
  if (!payload_has_base(uploaded_payload)) return 0;
  // The state is worked out once, before the query, and shared by all the rows; an unreadable one
  // ends the call with nothing rewritten.
  const std::optional<Json> state = uploaded_state(entity, uploaded_payload);
  if (!state) return 0;

  auto rows = TRY(connection.query_all(REBASE_ROWS_SQL, read_rebase_row, entity, entity_id));

  const std::set<std::int64_t> in_flight = in_flight_outbox_ids();
  std::int64_t count = 0;
  for (const std::optional<RebaseRow>& row : rows) {
    if (!row) continue;
    // The in-flight set covers rows being sent whose attempts count does not show it.
    if (in_flight.contains(row->id)) continue;
    // Shown to the server: its payload stays exactly as it was sent.
    if (row->attempts > 0 || row->last_error) continue;
    if (!payload_has_base(row->payload)) continue;
    // Uploaded {"name":"B","base":{"name":"A"}} gives the state {"name":"B"}. A waiting
    // {"name":"C","base":{"name":"A"}} keeps its name C and its editedAt, but its base becomes
    // {"name":"B"}.
    const std::string rebased = set_edit_base(entity, row->payload, state);
    auto changed = TRY(connection.execute_with("UPDATE outbox SET payload = ? WHERE id = ?", rebased, row->id));
    count += changed;
  }
  return count;
}

void remove_uploaded_update(db::Connection& connection, std::int64_t row_id, std::string_view entity,
                            std::string_view entity_id, std::string_view op, std::string_view reason,
                            const std::optional<std::string>& uploaded_payload) {
  // Only an uploaded update leaves a state to rebase onto; every other row is just settled.
  if (op != "update" || !uploaded_payload) {
    remove_settled_row(connection, row_id, entity, entity_id, op, reason);
    return;
  }

  // The note, the delete and the rebase together: another reader sees the
  // uploaded row gone and the rows behind it rebased, or neither.
  auto joint = [&]() -> std::expected<void, db::DbError> {
    // Immediate takes SQLite's write lock at the start, so the transaction does not begin as a
    // reader and then fail to upgrade at the delete.
    auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
    // A failed note is only logged and the transaction goes on, whereas a failed delete or rebase
    // abandons the joint attempt.
    if (auto noted = db::defer_remote_event(connection, entity, entity_id); !noted) {
      util::log::warn("Outbox #{}: no se pudo anotar la reconciliación pendiente de {} {}: {}", row_id, entity,
                      entity_id, noted.error().text());
    }
    // Deleting first keeps the uploaded row out of the rebase's own query, which would otherwise
    // match it as a live update.
    TRY(connection.execute_with("DELETE FROM outbox WHERE id = ?", row_id));
    TRY(rebase_queued_updates(connection, entity, entity_id, *uploaded_payload));
    return tx.commit();
  };
  auto done = joint();
  if (done) return;

  util::log::warn("Outbox #{}: {} pero no se pudo resolver y rebasar junto ({}); se hace por separado", row_id,
                  reason, done.error().text());
  // The uploaded row is settled before the rebase, so a second failure there leaves later updates
  // on their old base but does not undo the removal.
  remove_settled_row(connection, row_id, entity, entity_id, op, reason);
  if (auto rebased = rebase_queued_updates(connection, entity, entity_id, *uploaded_payload); !rebased) {
    util::log::error("No se pudo rebasar lo pendiente de {} {}: {}", entity, entity_id, rebased.error().text());
  }
}

// ---- pending local changes ----

bool pending_local_changes_in(db::Connection& connection, std::string_view entity, std::string_view entity_id,
                              bool edits_only) {
  // With edits_only a queued create alone does not count; without it, any live row does.
  const std::string_view sql =
      edits_only ? "SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND dead_at IS NULL "
                   "AND op IN ('update', 'delete', 'finish') LIMIT 1"
                 : "SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND dead_at IS NULL LIMIT 1";
  // Two layers come back: the outer one tells whether the query ran, the inner one whether a row
  // matched.
  auto found = connection.query_optional(sql, [](const db::Row&) { return true; }, entity, entity_id);
  // Unanswerable: a server change must not be applied over local changes
  // that could not be checked.
  if (!found) return true;
  return found->has_value();
}

bool has_pending_local_changes(std::string_view entity, std::string_view entity_id) {
  auto connection = lease_database_for("mirar si hay cambios locales pendientes");
  // No connection is answered like a failed query: true, so the caller holds back.
  if (!connection) return true;
  return pending_local_changes_in(connection->connection(), entity, entity_id, false);
}

bool has_pending_local_changes_of_kind(std::string_view entity) {
  auto connection = lease_database_for("mirar si hay cambios locales pendientes");
  if (!connection) return true;
  return pending_local_changes_of_kind_in(connection->connection(), entity);
}

bool pending_local_changes_of_kind_in(db::Connection& connection, std::string_view entity) {
  auto found = connection.query_optional("SELECT 1 FROM outbox WHERE entity = ? AND dead_at IS NULL LIMIT 1",
                                         [](const db::Row&) { return true; }, entity);
  // A failed query counts as pending; otherwise the answer is whether a live row was found.
  return !found || found->has_value();
}

namespace testing {
// Empties the set for all threads; a guard still alive afterwards releases an id that is no longer
// there, which does nothing.
void clear_in_flight_rows() {
  InFlightSet& set = in_flight_set();
  std::lock_guard lock(set.mutex);
  set.ids.clear();
}
}  // namespace testing

}  // namespace belmo::outbox
