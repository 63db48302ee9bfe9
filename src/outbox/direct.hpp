// The direct attempt: right after a command stores a change and queues its
// row, the entity's sync member uploads the row itself instead of waiting for
// the drain. This header decides whether it may go ahead, and owns the three
// structures that keep direct attempts, the drain and the sale batch from
// overtaking one another:
//
// - IN_FLIGHT_DIRECT_ATTEMPTS, the registry of attempts in flight: at most
//   one armed ticket per (entity, entity_id). A ticket (`DirectAttempt`) is
//   released exactly once, explicitly or when it is destroyed, on every path.
//   The registry's mutex is held only for one lookup and one update, never
//   across database work or a request.
// - the entity references found in row payloads and the queued rows related
//   to one entity (the entity's own rows plus those of what they reference);
// - the queue index with its wait reasons: a row waits while an older row of
//   its own entity, the live create of a record it references, or an older
//   row that moves the stock of an ingredient it moves (one of the two
//   counting it) is queued.
//
// Two entry points. A create asks `begin_direct_create`, which takes a ticket
// too, so that the drain never sends the same create (or the same sale) while
// the direct request runs, however slow it is; `should_wait_in_queue` is the
// same decision without the ticket. An attempt on a row already queued under
// a known id (update, delete, finish, company update) asks
// `decide_direct_update`. The member holds the ticket while its request runs
// and hands it to the outcome handling (direct_outcome.hpp), which releases it.
// The drain claims an entity the same way (`try_claim_entity`) for as long as
// it sends one of its rows, so neither side can send while the other does.
//
// Any thread (the sync members' tasks and the drain pass). The decisions
// take a connection of the open business's database.sqlite pool and
// never change the queue, except that `decide_direct_update` without a row id
// queues the change.
#pragma once

#include "outbox/queue.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::outbox {

// ---- references ----

// A record a row's payload refers to: kind "product", "ingredient", "table"
// or "zone", and its id. Ordered by kind, then id, byte by byte.
struct EntityRef {
  std::string kind;
  std::string id;
  friend auto operator<=>(const EntityRef&, const EntityRef&) = default;
  friend bool operator==(const EntityRef&, const EntityRef&) = default;
};

// The records a payload refers to, sorted and without repeats. Empty for
// "delete" and "finish" rows and for a payload that is not JSON.
std::vector<EntityRef> payload_references(std::string_view entity, std::string_view op, std::string_view payload);

// An id written as it stands inside a JSON text (no escaping needed), so
// that a payload naming it holds it, quoted, byte for byte: a search of the
// stored text for it finds every row that names it.
bool written_as_is(std::string_view id);

// ---- stock order ----

// An ingredient whose stock a queued create moves on the server, and whether
// the row counts it (sets its stock) rather than moving it.
struct StockTouch {
  std::string ingredient;
  bool counts = false;
  friend bool operator==(const StockTouch&, const StockTouch&) = default;
};

// The ingredients a row moves, sorted, one entry each (counted when any of
// its movements of it counts). Empty for a kind that moves no stock, for a
// row other than a create and for a payload that is not JSON.
std::vector<StockTouch> stock_touches(std::string_view entity, std::string_view op, std::string_view payload);

// ---- queue index ----

struct IndexedRow {
  std::string op;
  bool dead = false;
  std::vector<StockTouch> stock;  // of a live row (`stock_touches`)
};

// (seq, id) of a row: queue order.
using QueuePosition = std::pair<std::int64_t, std::int64_t>;
using EntityKey = std::pair<std::string, std::string>;  // (entity, entity_id)

// For every (entity, entity_id) among the rows it was built from, that
// entity's rows in queue order. Built per decision, never stored.
struct QueueIndex {
  std::map<EntityKey, std::map<QueuePosition, IndexedRow>> entities;
};

QueueIndex build_queue_index(const std::vector<OutboxRow>& rows);

// Why a row must wait.
struct WaitReason {
  // StockOrder: an older live row moves the stock of an ingredient the row
  // moves too, and one of the two counts it.
  enum class Kind { SameEntity, Reference, StockOrder };
  Kind kind = Kind::SameEntity;
  std::string op;      // SameEntity: the op of the older row
  std::string entity;  // Reference: the kind of the referenced record; StockOrder: the older row's entity
  std::string id;      // Reference: its id; StockOrder: the older row's entity id
  friend bool operator==(const WaitReason&, const WaitReason&) = default;

  static WaitReason same_entity(std::string op) { return {Kind::SameEntity, std::move(op), {}, {}}; }
  static WaitReason reference(std::string entity, std::string id) {
    return {Kind::Reference, {}, std::move(entity), std::move(id)};
  }
  static WaitReason stock_order(std::string entity, std::string id) {
    return {Kind::StockOrder, {}, std::move(entity), std::move(id)};
  }
};

// SameEntity { op: "create" }, Reference { entity: "zone", id: "z1" },
// StockOrder { entity: "stock_movement", id: "b1" }.
std::string wait_reason_debug(const WaitReason& reason);

// An older live row of the same entity (any op), an older dead row that is
// not an update, a queued live create of a referenced record, or an older
// live row that moves the stock of an ingredient the row moves when one of
// the two counts it.
std::optional<WaitReason> find_wait_reason(const QueueIndex& index, const OutboxRow& row);

// The same with the row it waits for: the older row of its entity, the live
// create of the record it names or the older row of the same stock, and
// whether that row is dead.
struct WaitedRow {
  WaitReason reason;
  std::int64_t row_id = 0;
  bool dead = false;
};
std::optional<WaitedRow> find_waited_row(const QueueIndex& index, const OutboxRow& row);

// A live create of the pair is indexed, other than the one at `ignored`.
bool has_live_create(const QueueIndex& index, std::string_view entity, std::string_view entity_id,
                     std::optional<QueuePosition> ignored = std::nullopt);

// A yellow line on the standard output: the console note of a change kept
// for the drain instead of going up directly.
void yellow_out(std::string_view text);

// ---- rows of the queue ----

// All rows of one entity (dead ones included), in queue order.
std::expected<std::vector<OutboxRow>, db::DbError> select_entity_rows(db::Connection& connection,
                                                                      std::string_view entity,
                                                                      std::string_view entity_id);

// The entity's rows, the rows of every record they (or `missing`) refer to,
// the entity itself left out, and the rows that move the stock of an
// ingredient its rows move, in queue order.
std::expected<std::vector<OutboxRow>, db::DbError> collect_related_rows(db::Connection& connection,
                                                                        std::string_view entity,
                                                                        std::string_view entity_id,
                                                                        const std::vector<EntityRef>& missing);

// The same, from the entity's rows `own` read a moment ago.
std::expected<std::vector<OutboxRow>, db::DbError> add_referenced_rows(db::Connection& connection,
                                                                       std::vector<OutboxRow> own,
                                                                       std::string_view entity,
                                                                       std::string_view entity_id,
                                                                       const std::vector<EntityRef>& missing);

// ---- the registry and its tickets ----

// The ticket of one direct attempt (or of the drain's claim on an entity).
// Movable, not copyable; the moved-from ticket is disarmed. Destroying an
// armed ticket releases it.
struct DirectAttempt {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::int64_t row_id = 0;
  bool armed = false;  // holds its registry entry
  bool sent = false;   // the row carries the sent mark (set by the update push)

  DirectAttempt() = default;
  DirectAttempt(const DirectAttempt&) = delete;
  DirectAttempt& operator=(const DirectAttempt&) = delete;
  DirectAttempt(DirectAttempt&& other) noexcept;
  DirectAttempt& operator=(DirectAttempt&& other) noexcept;
  ~DirectAttempt();
};

// Releases the ticket's registry entry once; a disarmed ticket is left alone.
void direct_attempt_guard_drop(DirectAttempt& ticket);
// The same with the rows it held back released on `connection` (no
// transaction open), for a caller that holds the writer: the ticket keeps
// its entity and id for the steps that follow. True when the release read
// the queue and found no row in it at all: while the caller keeps the
// writer's lease no row can come, so nothing of the entity waits either.
// `queue_seen_empty`: the caller read the queue empty in the transaction
// that settled the row and has held the write gate since: no read then.
bool direct_attempt_guard_drop(DirectAttempt& ticket, db::Connection& connection, bool queue_seen_empty = false);

// Releases the tickets' registry entries, then the rows that waited for any
// of them, all at once (one read of the queue for them all), as dropping
// each in turn would; the tickets are gone after.
void release_claims(std::vector<DirectAttempt>& tickets);

// An armed ticket exists for the pair.
bool direct_attempt_in_flight(std::string_view entity, std::string_view entity_id);

// Notes that the drain postponed queue row `row_id` of the pair, to `until`,
// only because a ticket of the pair was armed. When the pair's last ticket is
// released the row is made due at once and the drain is signalled, unless
// its next attempt changed meanwhile (the attempt's own outcome, a later
// pass). A pair with no armed ticket any more releases the row at once. The
// release takes a connection of the open business's database.sqlite pool.
void note_waiting_for_direct_attempt(std::string_view entity, std::string_view entity_id, std::int64_t row_id,
                                     std::string until);

// Arms a ticket for the pair unless one is armed already (none then). No
// database work. The drain takes one for each row it is about to send and
// postpones the row when it gets none.
std::optional<DirectAttempt> try_claim_entity(std::string_view entity, std::string_view entity_id,
                                              std::string_view op, std::int64_t row_id);

// ---- the decisions ----

enum class DirectDecision { Send, Gone, Superseded, Blocked };
std::string_view direct_decision_name(DirectDecision decision);

// Whether a create must not be sent now (launched for another business, no
// session of the open business, or its row waits in the queue).
bool should_wait_in_queue(std::string_view entity, std::string_view entity_id, std::string_view op);

// The create's decision with its ticket: none when it must wait, when an
// attempt or a drain upload of the entity is in flight, or when its row is no
// longer queued live (the drain settled it already: sending again would
// upload it twice). The ticket names the queued row.
std::optional<DirectAttempt> begin_direct_create(std::string_view entity, std::string_view entity_id,
                                                 std::string_view op);

// The decision for a queued row; an armed ticket when the attempt goes ahead.
// Without a row id the change is queued now (into the origin business when
// the task was launched for another one) and no attempt is made.
std::optional<DirectAttempt> decide_direct_update(std::optional<std::int64_t> row_id, std::string_view entity,
                                                  std::string_view entity_id, std::string_view op,
                                                  std::string_view payload);

namespace testing {
// The registry's count for a pair (0 when absent).
unsigned registry_count(std::string_view entity, std::string_view entity_id);
std::size_t registry_size();
}  // namespace testing

}  // namespace belmo::outbox
