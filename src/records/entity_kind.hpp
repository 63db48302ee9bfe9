// The table of entity kinds: one `EntityKind` for every kind of record the
// sync protocol names (every `SyncModule` but the catch-all), saying the names
// it goes by (wire text, outbox entity name, local table, URL path, Spanish
// label) and what the till does with it (versions, soft deletes, server ids,
// pruning, the members that name other kinds). The per-kind tables of the
// other layers read it instead of spelling the kinds again; a kind left out of
// a question answers "no" through an empty name or a false flag, never
// through a missing entry. Constant data: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace belmo::records {

enum class SyncModule : std::uint8_t;

// The outbox entity names, as the queued rows and the conflict notices spell
// them.
namespace kinds {
inline constexpr std::string_view product = "product";
inline constexpr std::string_view category = "category";
inline constexpr std::string_view sale = "sale";
inline constexpr std::string_view customer = "customer";
inline constexpr std::string_view order = "order";
inline constexpr std::string_view company = "company";
inline constexpr std::string_view zone = "zone";
inline constexpr std::string_view table = "table";
inline constexpr std::string_view ingredient = "ingredient";
inline constexpr std::string_view stock_movement = "stock_movement";
inline constexpr std::string_view recipe = "recipe";
inline constexpr std::string_view supplier = "supplier";
inline constexpr std::string_view expense = "expense";
}  // namespace kinds

// A member of a queued payload of one kind that holds the id of a record of
// another (`target`): where an adopted server id is written in place of the
// local one. `keys` are the member names, at any depth of the payload.
struct KindReference {
  SyncModule target;
  std::span<const std::string_view> keys;
};

// Where a queued payload of one kind names a record whose queued create the
// row waits for: `key` at the payload's top (`Within::Top`, `member` empty),
// in its object `member`, or in each element of its array `member`. These
// are fixed positions in the repositories' own spelling, unlike
// `references`, which the id rewrite follows at any depth. Every record a
// kind's own row names is waited for: the server keeps the id as sent, and
// a record that reached it before what it names cannot be written on the
// tills that hold the name under a foreign key.
struct KindWait {
  enum class Within : std::uint8_t { Top, Object, EachOf };
  SyncModule target;
  Within within;
  std::string_view member;
  std::string_view key;
};

// Where a kind's queued create moves ingredients' stock on the server: each
// element of its array `member` names an ingredient under `key`, and one that
// holds `count_key` sets that ingredient's stock to a counted figure instead
// of moving it (empty: the kind never counts). An empty `member` for a kind
// whose rows move no stock. The server takes a count as the stock it holds
// when the count arrives, so two rows that move one ingredient's stock, one
// of them a count of it, go up in the order this till made them: a movement
// made after the count and received before it would be taken into it.
struct StockMoves {
  std::string_view member;
  std::string_view key;
  std::string_view count_key;
};

// A local column that holds a kind's id. `unique_with` names the column that
// makes a pair unique with it (one recipe line per product and ingredient):
// where the server's record is already stored, its rows whose pair the local
// record also has go first, so the local line is the one kept.
struct HeldIn {
  std::string_view table;
  std::string_view column;
  std::string_view unique_with = {};
};

// A column of a kind's own tables that holds the id of a record of another
// kind (`target`): an order's table in `order_details.table_id`. Declared by
// the kind whose rows hold it, so that a new kind that points at another is
// counted wherever the target's id is followed: renamed along with the
// record when it adopts the server's id (`held_in`), and keeping the record
// from being pruned while a row still names it (`kept_by`).
struct HoldsId {
  SyncModule target;
  HeldIn column;
};

// How a remote change for a record this till lacks is healed.
enum class HealPath : std::uint8_t {
  None,        // it is not
  Fetch,       // the record is read from the server (GET <path>/<id>)
  FromUpdate,  // an UPDATE's own data creates it
};

// The events of a kind that state the whole value of one entity, and how
// that entity is named.
enum class WholeValue : std::uint8_t {
  None,
  // A create, an update or a delete of a record named by the event's id.
  Records,
  // An update (the value written whole) or a delete of the value of the
  // record of `keyed_by` that the event names (a product's recipe); a
  // create carries nothing.
  Keyed,
  // An update of the business's single record (`single_id`).
  Single,
};

struct EntityKind {
  SyncModule module;
  std::string_view debug;  // the name in the program ("StockMovement")
  std::string_view wire;   // the protocol's text ("STOCK_MOVEMENT")
  // The outbox entity name ("stock_movement"); empty when the till never
  // queues the kind.
  std::string_view entity;
  // The local table and the column holding the record's id; empty when the
  // kind has no table of its own.
  std::string_view table;
  std::string_view id_column;
  // The backend resource its queued rows go to ("inventory/recipes"); empty
  // when none.
  std::string_view path;
  // How the queue's messages name one record ("la venta"); empty when none.
  std::string_view label;

  // A pulled change of this kind and this till's queued rows name the same
  // record (entity name and id): pending local changes hold the change back,
  // rewinds and deferred changes are keyed by it.
  bool queue_matched = false;
  // Its rows carry a `version` that a stale remote update may not lower.
  bool versioned = false;
  // A deleted record keeps its row (deleted_at set).
  bool soft_deleted = false;
  // A created record takes the id the server answers with.
  bool adopts_server_ids = false;
  // Records the server no longer has are pruned by the full resync.
  bool prunable = false;
  // The server answers GET <path>/<id> with the record's current state.
  bool fetched = false;
  // An edit may be pushed at once (PUT <path>/<id>) ahead of the queue.
  bool direct_update = false;
  // Which of its events state the whole value of one entity (see
  // `WholeValue`): this till's own such event is applied again when a remote
  // change of the same entity came before it in the server's order.
  WholeValue whole_value = WholeValue::None;
  // The id its one record goes by in the queue, for a kind of which a
  // business has a single record (the company); empty for the others.
  std::string_view single_id;
  HealPath heal = HealPath::None;
  // The kind whose id its records are keyed by (a recipe by its product's);
  // none when they have ids of their own.
  std::optional<SyncModule> keyed_by;
  std::span<const KindReference> references;
  // The columns of its tables that hold other kinds' ids.
  std::span<const HoldsId> holds;
  // The queued creates a row of this kind waits for; every target is also
  // among `references`, so what the row waited for is rewritten once adopted.
  std::span<const KindWait> waits_for;
  // Where its creates move stock (see `StockMoves`).
  StockMoves moves_stock{};
};

// Every registered kind, in the order of `SyncModule`.
std::span<const EntityKind> entity_kinds();

// The entry of a kind; none for the catch-all.
const EntityKind* entity_kind(SyncModule module);

// Where a kind's id is held in the local tables, as the kinds that hold it
// declare it (`holds`), in the order of the holders' kinds.
// - `held_in`: the columns renamed along with the record when it adopts the
//   server's id; empty for a kind that does not adopt.
// - `kept_by`: the columns whose rows keep a record of a prunable kind from
//   being deleted by the full resync; empty for a kind that is not pruned,
//   and for one whose delete keeps the row (`soft_deleted`), since the row
//   stays for what names it.
std::span<const HeldIn> held_in(SyncModule module);
std::span<const HeldIn> kept_by(SyncModule module);

// A kind's backend resource and its outbox entity name, as its entry gives
// them; empty for the catch-all.
std::string_view path_of(SyncModule module);
std::string_view entity_of(SyncModule module);

// Lookups byte for byte; none for a name no kind has (the empty name
// included).
const EntityKind* entity_kind_by_wire(std::string_view wire);
const EntityKind* entity_kind_by_entity(std::string_view entity);

}  // namespace belmo::records
