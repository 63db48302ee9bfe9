#include "outbox/direct.hpp"

#include "json/bounded.hpp"
#include "db/transaction.hpp"
#include "outbox/base.hpp"
#include "outbox/row_waits.hpp"

#include "http/business_identity.hpp"
#include "json/debug.hpp"
#include "json/dump.hpp"
#include "records/entity_kind.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cassert>
#include <new>
#include <limits>
#include <mutex>
#include <set>
#include <span>

namespace belmo::outbox {

namespace {

// ---- the registry ----

// The queue rows that the drain postponed because a ticket of their pair was
// armed, each with the next attempt it was given then.
struct Registry {
  std::mutex mutex;
  std::map<EntityKey, unsigned, std::less<>> counts;
  std::map<EntityKey, std::vector<PostponedRow>, std::less<>> waiting;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: tickets may outlive static teardown
  return *r;
}

// Takes the pair when no armed ticket holds it. One lookup and one insert
// under the lock; nothing else runs while it is held.
bool arm_pair(std::string_view entity, std::string_view entity_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  EntityKey key{std::string(entity), std::string(entity_id)};
  auto it = r.counts.find(key);
  assert(it == r.counts.end() || it->second == 1);  // at most one armed ticket per pair
  if (it != r.counts.end() && it->second > 0) return false;
  r.counts[std::move(key)] = 1;
  return true;
}

DirectAttempt make_ticket(std::string_view entity, std::string_view entity_id, std::string_view op,
                          std::int64_t row_id) {
  DirectAttempt ticket;
  ticket.entity = std::string(entity);
  ticket.entity_id = std::string(entity_id);
  ticket.op = std::string(op);
  ticket.row_id = row_id;
  ticket.armed = true;
  ticket.sent = false;
  return ticket;
}

// Yellow lines of the direct attempt go to standard output.
// ---- references ----

void add_string_ref(std::vector<EntityRef>& out, const nlohmann::json& object, std::string_view key,
                    std::string_view kind) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return;
  const auto& text = it->get_ref<const std::string&>();
  if (text.empty()) return;
  out.push_back({std::string(kind), text});
}

void add_array_refs(std::vector<EntityRef>& out, const nlohmann::json& value, std::string_view array_key,
                    std::string_view key, std::string_view kind) {
  if (!value.is_object()) return;
  auto it = value.find(array_key);
  if (it == value.end() || !it->is_array()) return;
  for (const auto& element : *it) add_string_ref(out, element, key, kind);
}

// The rows of one entity come in the index's order and are put in queue
// order ("seq ASC, id ASC") here: an entity has few rows, and an ORDER BY
// that no index serves would set up a sorter for every read.
constexpr std::string_view SELECT_ENTITY_ROWS_SQL_HEAD = "SELECT ";
constexpr std::string_view SELECT_ENTITY_ROWS_SQL_TAIL = " FROM outbox WHERE entity = ? AND entity_id = ?";

void sort_in_queue_order(std::vector<OutboxRow>& rows) {
  std::sort(rows.begin(), rows.end(),
            [](const OutboxRow& a, const OutboxRow& b) { return std::pair{a.seq, a.id} < std::pair{b.seq, b.id}; });
}

// Whether a row of `entity` can wait for a row of its own kind named in its
// payload: then even a queue of the entity's rows alone needs the payloads
// read.
bool waits_for_own_kind(std::string_view entity) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  if (kind == nullptr) return true;
  return std::any_of(kind->waits_for.begin(), kind->waits_for.end(), [&](const records::KindWait& wait) {
    return records::entity_kind(wait.target)->entity == entity;
  });
}

// The rows of the kinds that move stock, other than the entity's own, whose
// payload names one of `ingredients` (quoted, as written): a row that moves
// one of their stocks is among them. Read whole (every row of those kinds)
// when an id cannot be searched for as written.
std::expected<std::vector<OutboxRow>, db::DbError> rows_moving_stock_of(db::Connection& connection,
                                                                       const std::set<std::string>& ingredients,
                                                                       std::string_view entity,
                                                                       std::string_view entity_id) {
  nlohmann::json needles = nlohmann::json::array();
  for (const std::string& ingredient : ingredients) {
    if (!written_as_is(ingredient)) {
      needles = nlohmann::json::array();
      break;
    }
    std::string quoted = "\"";
    quoted += ingredient;
    quoted += '"';
    needles.push_back(std::move(quoted));
  }
  static const std::string sql = [] {
    std::string text = "SELECT ";
    text += OUTBOX_ROW_COLUMNS;
    text +=
        " FROM outbox WHERE entity = ?1 AND (entity <> ?2 OR entity_id <> ?3) AND (json_array_length(?4) = 0 OR "
        "EXISTS (SELECT 1 FROM json_each(?4) WHERE instr(outbox.payload, json_each.value) > 0))";
    return text;
  }();
  const std::string needle_text = json::dump_compact(needles);
  std::vector<OutboxRow> out;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.moves_stock.member.empty() || kind.entity.empty()) continue;
    auto rows = TRY(connection.query_all(sql, [](const db::Row& r) { return read_outbox_row(r); }, kind.entity,
                                         entity, entity_id, needle_text));
    for (auto& row : rows) out.push_back(std::move(row));
  }
  return out;
}

std::string select_entity_rows_sql() {
  std::string sql(SELECT_ENTITY_ROWS_SQL_HEAD);
  sql += OUTBOX_ROW_COLUMNS;
  sql += SELECT_ENTITY_ROWS_SQL_TAIL;
  return sql;
}

bool same_change(const OutboxRow& row, std::string_view entity, std::string_view entity_id, std::string_view op) {
  return row.entity == entity && row.entity_id == entity_id && row.op == op;
}

// The shared part of both create decisions: the queue read and the wait.
// `Waits` when the row must stay for the drain; `Missing` when no live row of
// the change is queued; `Ready` with the row's id otherwise. Open or read
// failures give `Ready` without a row (the create is sent, as before any
// queue read).
struct CreateVerdict {
  enum class Kind { Waits, Missing, Ready } kind = Kind::Ready;
  std::optional<std::int64_t> row_id;
};

// The entity's rows by place and state alone, each with whether it is of the
// change's op and whether the queue holds any row of another entity: one
// statement, so one moment of the queue, and no payload read.
constexpr std::string_view SELECT_OWN_STATES_SQL =
    "SELECT id, seq, op = ?3, op = 'update', dead_at IS NOT NULL, "
    "EXISTS(SELECT 1 FROM outbox WHERE entity <> ?1 OR entity_id <> ?2) "
    "FROM outbox WHERE entity = ?1 AND entity_id = ?2";

struct OwnState {
  QueuePosition position;
  bool same_op = false;
  bool update = false;
  bool dead = false;
};

struct OwnStates {
  std::vector<OwnState> rows;
  bool others = false;  // a row of another entity is queued
};

std::expected<OwnStates, db::DbError> read_own_states(db::Connection& c, std::string_view entity,
                                                       std::string_view entity_id, std::string_view op) {
  static const std::string sql(SELECT_OWN_STATES_SQL);
  auto stmt = TRY(c.cached(sql));
  TRY(stmt->bind_all(entity, entity_id, op));
  // Stepped here rather than through for_each_row: the columns are read by
  // position, so no table of their names is built for each judgement.
  OwnStates out;
  for (;;) {
    auto step = stmt->step();
    if (!step) {
      stmt->reset();
      return std::unexpected(std::move(step.error()));
    }
    if (*step == db::Step::Done) break;
    const db::Row r = stmt->row();
    out.rows.push_back(OwnState{{r.int64(1), r.int64(0)}, r.int64(2) != 0, r.int64(3) != 0, r.int64(4) != 0});
    out.others = out.others || r.int64(5) != 0;
  }
  stmt->reset();
  return out;
}

// Whether an older row of an entity keeps the entity's later rows behind
// it: every one does, live or dead, but a dead update, which no longer holds
// anything back.
bool keeps_entity_order(bool dead, bool update) { return !(dead && update); }

// The verdict among the entity's own rows when nothing else can hold the
// change back: its oldest live row waits while an older row of the entity
// keeps it behind (find_waited_row's first rule, which alone can apply to a
// queue of the entity's rows).
CreateVerdict verdict_among_own(const std::vector<OwnState>& rows) {
  const OwnState* found = nullptr;
  for (const OwnState& row : rows) {
    if (row.same_op && !row.dead && (found == nullptr || row.position < found->position)) found = &row;
  }
  if (found == nullptr) return {CreateVerdict::Kind::Missing, std::nullopt};
  for (const OwnState& row : rows) {
    if (row.position < found->position && keeps_entity_order(row.dead, row.update)) {
      return {CreateVerdict::Kind::Waits, std::nullopt};
    }
  }
  return {CreateVerdict::Kind::Ready, found->position.second};
}

// The whole judgement from rows read with their payloads: the entity's rows,
// those of what they name and those that move the same stock. The caller
// holds them in one read transaction, so that all of them are the queue as
// it stood at one moment.
CreateVerdict judge_create_from_rows(db::Connection& c, std::string_view entity, std::string_view entity_id,
                                     std::string_view op) {
  auto rows = select_entity_rows(c, entity, entity_id);
  if (!rows) return {};
  rows = add_referenced_rows(c, std::move(*rows), entity, entity_id, {});
  if (!rows) return {};
  auto found = std::find_if(rows->begin(), rows->end(), [&](const OutboxRow& row) {
    return same_change(row, entity, entity_id, op) && !row.dead;
  });
  if (found == rows->end()) return {CreateVerdict::Kind::Missing, std::nullopt};
  const QueueIndex index = build_queue_index(*rows);
  if (find_wait_reason(index, *found)) return {CreateVerdict::Kind::Waits, std::nullopt};
  return {CreateVerdict::Kind::Ready, found->id};
}

CreateVerdict judge_create(std::string_view entity, std::string_view entity_id, std::string_view op) {
  // The writer when its gate and the writer itself are free at once: its
  // cache holds the pages the change's own commit just wrote, where a
  // reader's cache was dropped by that commit and would read them again.
  // Otherwise a reader, so that the judgement never waits for a writer.
  // The writer's turn is held for the one statement below only.
  std::optional<db::PooledConnection> lease = db::try_acquire_pooled_writer();
  const bool on_writer = lease.has_value();
  if (!lease) {
    auto reader = read_lease_for("decidir si esperar en la cola");
    if (!reader) return {};
    lease.emplace(std::move(*reader));
  }
  // On a reader everything is read in one read transaction: were the rows
  // read again whole in a transaction of their own, a commit in between
  // (the next sale's) would drop the reader's cache and have it read the
  // same pages twice. The writer's one statement needs none.
  std::optional<db::Transaction> snapshot;
  if (!on_writer) {
    auto begun = db::Transaction::begin(lease->connection(), db::TransactionKind::Deferred);
    if (!begun) return {};
    snapshot.emplace(std::move(*begun));
  }
  auto own = read_own_states(lease->connection(), entity, entity_id, op);
  if (!own) return {};
  // The change's own row is among the entity's rows: when none is live (the
  // drain has settled it), the rows it could wait for need no reading.
  if (std::none_of(own->rows.begin(), own->rows.end(),
                   [](const OwnState& row) { return row.same_op && !row.dead; })) {
    return {CreateVerdict::Kind::Missing, std::nullopt};
  }
  // Nearly always the queue holds nothing but the change's own rows: no row
  // is there for its payload to name or whose stock it could share, and the
  // only rows it can wait for are the older rows of its own entity, which
  // their places, ops and dead marks decide. Otherwise the rows are read
  // again whole, off the writer: what other rows there are to read has no
  // bound, and no writer waits for it.
  if (!own->others && !waits_for_own_kind(entity)) return verdict_among_own(own->rows);
  if (on_writer) {
    if (!lease->leave_writer()) return {};
    auto begun = db::Transaction::begin(lease->connection(), db::TransactionKind::Deferred);
    if (!begun) return {};
    snapshot.emplace(std::move(*begun));
  }
  return judge_create_from_rows(lease->connection(), entity, entity_id, op);
}

// Steps 1 and 2 shared by the create decisions: launched for another business
// (yellow line) or no session of the open business.
bool launched_elsewhere_or_no_session(std::string_view entity, std::string_view entity_id, std::string_view op) {
  if (http::origin_business_if_switched()) {
    yellow_out(fmt::format("Outbox: {} {} ({}) se lanzó con otro negocio abierto; queda en la cola de su negocio", op,
                           entity, entity_id));
    return true;
  }
  return !http::session_business_for_open().has_value();
}

}  // namespace

// ---- references ----

std::vector<EntityRef> payload_references(std::string_view entity, std::string_view op, std::string_view payload) {
  std::vector<EntityRef> out;
  if (op == "delete" || op == "finish") return out;
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  if (kind == nullptr || kind->waits_for.empty()) return out;
  const nlohmann::json value = json::parse_bounded(payload);
  if (value.is_discarded()) return out;
  for (const records::KindWait& wait : kind->waits_for) {
    const std::string_view target = records::entity_kind(wait.target)->entity;
    switch (wait.within) {
      case records::KindWait::Within::Top: add_string_ref(out, value, wait.key, target); break;
      case records::KindWait::Within::Object:
        if (value.is_object()) {
          if (auto member = value.find(wait.member); member != value.end()) {
            add_string_ref(out, *member, wait.key, target);
          }
        }
        break;
      case records::KindWait::Within::EachOf: add_array_refs(out, value, wait.member, wait.key, target); break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool written_as_is(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
}

// ---- stock order ----

std::vector<StockTouch> stock_touches(std::string_view entity, std::string_view op, std::string_view payload) {
  std::vector<StockTouch> out;
  if (op != "create") return out;
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  if (kind == nullptr || kind->moves_stock.member.empty()) return out;
  const records::StockMoves& moves = kind->moves_stock;
  const nlohmann::json value = json::parse_bounded(payload);
  if (!value.is_object()) return out;
  const auto list = value.find(moves.member);
  if (list == value.end() || !list->is_array()) return out;
  for (const auto& element : *list) {
    if (!element.is_object()) continue;
    const auto id = element.find(moves.key);
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    bool counts = false;
    if (!moves.count_key.empty()) {
      const auto set_to = element.find(moves.count_key);
      counts = set_to != element.end() && !set_to->is_null();
    }
    out.push_back({id->get<std::string>(), counts});
  }
  // One entry per ingredient, its counting movement first: the one kept is
  // counted when any of its movements counts.
  std::sort(out.begin(), out.end(), [](const StockTouch& a, const StockTouch& b) {
    return a.ingredient != b.ingredient ? a.ingredient < b.ingredient : a.counts && !b.counts;
  });
  out.erase(std::unique(out.begin(), out.end(),
                        [](const StockTouch& a, const StockTouch& b) { return a.ingredient == b.ingredient; }),
            out.end());
  return out;
}

namespace {

// Both rows move one ingredient's stock and one of them counts it.
bool ordered_by_a_count(const std::vector<StockTouch>& a, const std::vector<StockTouch>& b) {
  auto left = a.begin();
  auto right = b.begin();
  while (left != a.end() && right != b.end()) {
    if (left->ingredient < right->ingredient) {
      ++left;
    } else if (right->ingredient < left->ingredient) {
      ++right;
    } else {
      if (left->counts || right->counts) return true;
      ++left;
      ++right;
    }
  }
  return false;
}

// The oldest live row older than `row` that moves the stock of an ingredient
// `row` moves, one of the two counting it. What `row` moves is the index's
// reading of its payload when the index holds it live.
std::optional<WaitedRow> older_row_of_the_same_stock(const QueueIndex& index, const OutboxRow& row) {
  const QueuePosition own{row.seq, row.id};
  std::vector<StockTouch> read;
  const std::vector<StockTouch>* touches = nullptr;
  if (auto entity = index.entities.find(EntityKey{row.entity, row.entity_id}); entity != index.entities.end()) {
    if (auto at = entity->second.find(own); at != entity->second.end() && !at->second.dead) touches = &at->second.stock;
  }
  if (touches == nullptr) {
    read = stock_touches(row.entity, row.op, row.payload);
    touches = &read;
  }
  if (touches->empty()) return std::nullopt;
  std::optional<QueuePosition> first;
  std::optional<WaitedRow> waited;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.moves_stock.member.empty() || kind.entity.empty()) continue;
    for (auto it = index.entities.lower_bound(EntityKey{std::string(kind.entity), std::string()});
         it != index.entities.end() && it->first.first == kind.entity; ++it) {
      for (const auto& [position, indexed] : it->second) {
        if (position >= own || (first && position >= *first)) break;
        if (indexed.dead || !ordered_by_a_count(*touches, indexed.stock)) continue;
        first = position;
        waited = WaitedRow{WaitReason::stock_order(it->first.first, it->first.second), position.second, false};
        break;
      }
    }
  }
  return waited;
}

bool index_holds_kind(const QueueIndex& index, std::string_view kind) {
  auto it = index.entities.lower_bound(EntityKey{std::string(kind), std::string()});
  return it != index.entities.end() && it->first.first == kind;
}

}  // namespace

// ---- queue index ----

QueueIndex build_queue_index(const std::vector<OutboxRow>& rows) {
  QueueIndex index;
  for (const auto& row : rows) {
    IndexedRow indexed{row.op, row.dead, {}};
    if (!row.dead) indexed.stock = stock_touches(row.entity, row.op, row.payload);
    index.entities[EntityKey{row.entity, row.entity_id}][QueuePosition{row.seq, row.id}] = std::move(indexed);
  }
  return index;
}

std::string wait_reason_debug(const WaitReason& reason) {
  if (reason.kind == WaitReason::Kind::SameEntity) return "SameEntity { op: " + json::debug_quoted(reason.op) + " }";
  if (reason.kind == WaitReason::Kind::StockOrder) {
    return "StockOrder { entity: " + json::debug_quoted(reason.entity) + ", id: " + json::debug_quoted(reason.id) + " }";
  }
  return "Reference { entity: " + json::debug_quoted(reason.entity) + ", id: " + json::debug_quoted(reason.id) + " }";
}

bool has_live_create(const QueueIndex& index, std::string_view entity, std::string_view entity_id,
                     std::optional<QueuePosition> ignored) {
  auto it = index.entities.find(EntityKey{std::string(entity), std::string(entity_id)});
  if (it == index.entities.end()) return false;
  for (const auto& [position, indexed] : it->second) {
    if (indexed.op == "create" && !indexed.dead && (!ignored || position != *ignored)) return true;
  }
  return false;
}

std::optional<WaitedRow> find_waited_row(const QueueIndex& index, const OutboxRow& row) {
  const QueuePosition own{row.seq, row.id};
  if (auto it = index.entities.find(EntityKey{row.entity, row.entity_id}); it != index.entities.end()) {
    for (const auto& [position, indexed] : it->second) {
      if (position >= own) break;
      if (!keeps_entity_order(indexed.dead, indexed.op == "update")) continue;
      return WaitedRow{WaitReason::same_entity(indexed.op), position.second, indexed.dead};
    }
  }
  const records::EntityKind* kind = records::entity_kind_by_entity(row.entity);
  if (kind == nullptr) return std::nullopt;
  // The payload is read only when the queue holds something it could name.
  bool may_wait = false;
  for (const records::KindWait& wait : kind->waits_for) {
    may_wait = may_wait || index_holds_kind(index, records::entity_kind(wait.target)->entity);
  }
  if (may_wait) {
    for (const auto& ref : payload_references(row.entity, row.op, row.payload)) {
      auto it = index.entities.find(EntityKey{ref.kind, ref.id});
      if (it == index.entities.end()) continue;
      for (const auto& [position, indexed] : it->second) {
        if (indexed.op == "create" && !indexed.dead) {
          return WaitedRow{WaitReason::reference(ref.kind, ref.id), position.second, false};
        }
      }
    }
  }
  if (kind->moves_stock.member.empty()) return std::nullopt;
  return older_row_of_the_same_stock(index, row);
}

std::optional<WaitReason> find_wait_reason(const QueueIndex& index, const OutboxRow& row) {
  auto waited = find_waited_row(index, row);
  if (!waited) return std::nullopt;
  return std::move(waited->reason);
}

// ---- rows of the queue ----

std::expected<std::vector<OutboxRow>, db::DbError> select_entity_rows(db::Connection& connection,
                                                                      std::string_view entity,
                                                                      std::string_view entity_id) {
  static const std::string sql = select_entity_rows_sql();
  auto rows = TRY(connection.query_all(sql, [](const db::Row& r) { return read_outbox_row(r); }, entity, entity_id));
  sort_in_queue_order(rows);
  return rows;
}

std::expected<std::vector<OutboxRow>, db::DbError> collect_related_rows(db::Connection& connection,
                                                                        std::string_view entity,
                                                                        std::string_view entity_id,
                                                                        const std::vector<EntityRef>& missing) {
  auto own = TRY(select_entity_rows(connection, entity, entity_id));
  return add_referenced_rows(connection, std::move(own), entity, entity_id, missing);
}

std::expected<std::vector<OutboxRow>, db::DbError> add_referenced_rows(db::Connection& connection,
                                                                       std::vector<OutboxRow> own,
                                                                       std::string_view entity,
                                                                       std::string_view entity_id,
                                                                       const std::vector<EntityRef>& missing) {
  std::set<EntityRef> refs;
  for (const auto& row : own) {
    for (auto& ref : payload_references(row.entity, row.op, row.payload)) refs.insert(std::move(ref));
  }
  refs.insert(missing.begin(), missing.end());
  refs.erase(EntityRef{std::string(entity), std::string(entity_id)});
  std::set<std::string> ingredients;
  for (const auto& row : own) {
    for (auto& touch : stock_touches(row.entity, row.op, row.payload)) ingredients.insert(std::move(touch.ingredient));
  }
  std::vector<OutboxRow> all = std::move(own);
  for (const auto& ref : refs) {
    auto theirs = TRY(select_entity_rows(connection, ref.kind, ref.id));
    for (auto& row : theirs) all.push_back(std::move(row));
  }
  if (!ingredients.empty()) {
    auto theirs = TRY(rows_moving_stock_of(connection, ingredients, entity, entity_id));
    for (auto& row : theirs) all.push_back(std::move(row));
  }
  std::stable_sort(all.begin(), all.end(),
                   [](const OutboxRow& a, const OutboxRow& b) { return std::pair{a.seq, a.id} < std::pair{b.seq, b.id}; });
  return all;
}

// ---- tickets ----

DirectAttempt::DirectAttempt(DirectAttempt&& other) noexcept
    : entity(std::move(other.entity)),
      entity_id(std::move(other.entity_id)),
      op(std::move(other.op)),
      row_id(other.row_id),
      armed(std::exchange(other.armed, false)),
      sent(other.sent) {}

DirectAttempt& DirectAttempt::operator=(DirectAttempt&& other) noexcept {
  if (this != &other) {
    direct_attempt_guard_drop(*this);
    entity = std::move(other.entity);
    entity_id = std::move(other.entity_id);
    op = std::move(other.op);
    row_id = other.row_id;
    armed = std::exchange(other.armed, false);
    sent = other.sent;
  }
  return *this;
}

DirectAttempt::~DirectAttempt() { direct_attempt_guard_drop(*this); }

// Run from the ticket's destructor, where nothing may throw: the mark is
// given back without allocating (the key takes the ticket's own strings,
// which the ticket no longer needs), and the rows it held back are released
// as well as memory allows: one not released now is due at its own time.
namespace {

// Under no lock: gives back the ticket's registry mark, adds the rows that
// waited for its pair to `released`, and disarms it. The ticket's strings
// go into `key`.
void give_back_mark(DirectAttempt& ticket, std::vector<PostponedRow>& released, EntityKey& key) {
  key = EntityKey{std::move(ticket.entity), std::move(ticket.entity_id)};
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.counts.find(key);
    // An armed ticket holds its pair, and arm_pair hands a pair to one ticket
    // at a time: the pair is counted, and counted once.
    assert(it != r.counts.end() && it->second == 1);
    if (it != r.counts.end()) {
      const unsigned before = it->second;
      if (before < 2) {
        r.counts.erase(it);
        if (auto waiting = r.waiting.find(key); waiting != r.waiting.end()) {
          if (released.empty()) {
            released = std::move(waiting->second);
          } else {
            released.insert(released.end(), std::make_move_iterator(waiting->second.begin()),
                            std::make_move_iterator(waiting->second.end()));
          }
          r.waiting.erase(waiting);
        }
      } else {
        it->second = before - 1;
      }
    }
  }
  ticket.armed = false;
}

}  // namespace

// Run from the ticket's destructor, where nothing may throw: the mark is
// given back without allocating (the key takes the ticket's own strings,
// which the ticket no longer needs), and the rows it held back are released
// as well as memory allows: one not released now is due at its own time.
void direct_attempt_guard_drop(DirectAttempt& ticket) {
  if (!ticket.armed) return;
  std::vector<PostponedRow> released;
  EntityKey key;
  give_back_mark(ticket, released, key);
  try {
    release_postponed_rows(released);
    // What waited for the row the attempt was about is due once it is settled.
    if (ticket.row_id != 0) release_rows_waiting_for({ticket.row_id, key.first, key.second, ticket.op});
  } catch (const std::bad_alloc&) {
  }
  // The key took the ticket's strings; the steps after the drop (bringing
  // forward what waited behind the attempt) still name the entity.
  ticket.entity = std::move(key.first);
  ticket.entity_id = std::move(key.second);
}

bool direct_attempt_guard_drop(DirectAttempt& ticket, db::Connection& connection, bool queue_seen_empty) {
  if (!ticket.armed) return false;
  std::vector<PostponedRow> released;
  EntityKey key;
  give_back_mark(ticket, released, key);
  bool queue_empty = false;
  try {
    release_postponed_rows(connection, released);
    if (ticket.row_id != 0) {
      queue_empty =
          release_rows_waiting_for(connection, {ticket.row_id, key.first, key.second, ticket.op}, queue_seen_empty);
    }
  } catch (const std::bad_alloc&) {
  }
  // The key took the ticket's strings; its later steps still name the entity.
  ticket.entity = std::move(key.first);
  ticket.entity_id = std::move(key.second);
  return queue_empty;
}

void release_claims(std::vector<DirectAttempt>& tickets) {
  std::vector<PostponedRow> released;
  std::vector<EntityKey> keys;
  std::vector<AttemptedRow> attempted;
  try {
    keys.reserve(tickets.size());
    attempted.reserve(tickets.size());
  } catch (const std::bad_alloc&) {
    tickets.clear();  // each on its own
    return;
  }
  for (DirectAttempt& ticket : tickets) {
    if (!ticket.armed) continue;
    EntityKey& key = keys.emplace_back();
    give_back_mark(ticket, released, key);
    if (ticket.row_id != 0) attempted.push_back({ticket.row_id, key.first, key.second, ticket.op});
  }
  try {
    release_postponed_rows(released);
    // What waited for the rows the attempts were about is due once each is
    // settled.
    release_rows_waiting_for(attempted);
  } catch (const std::bad_alloc&) {
  }
  tickets.clear();
}

void note_waiting_for_direct_attempt(std::string_view entity, std::string_view entity_id, std::int64_t row_id,
                                     std::string until) {
  std::vector<PostponedRow> released;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    EntityKey key{std::string(entity), std::string(entity_id)};
    PostponedRow row{row_id, std::move(until)};
    if (r.counts.contains(key)) {
      r.waiting[std::move(key)].push_back(std::move(row));
    } else {
      released.push_back(std::move(row));  // the attempt ended in between
    }
  }
  release_postponed_rows(released);
}

bool direct_attempt_in_flight(std::string_view entity, std::string_view entity_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counts.find(EntityKey{std::string(entity), std::string(entity_id)});
  return it != r.counts.end() && it->second > 0;
}

std::optional<DirectAttempt> try_claim_entity(std::string_view entity, std::string_view entity_id,
                                              std::string_view op, std::int64_t row_id) {
  if (!arm_pair(entity, entity_id)) return std::nullopt;
  return make_ticket(entity, entity_id, op, row_id);
}

// ---- decisions ----

std::string_view direct_decision_name(DirectDecision decision) {
  switch (decision) {
    case DirectDecision::Send: return "Send";
    case DirectDecision::Gone: return "Gone";
    case DirectDecision::Superseded: return "Superseded";
    case DirectDecision::Blocked: return "Blocked";
  }
  return "Blocked";
}

bool should_wait_in_queue(std::string_view entity, std::string_view entity_id, std::string_view op) {
  if (launched_elsewhere_or_no_session(entity, entity_id, op)) return true;
  return judge_create(entity, entity_id, op).kind == CreateVerdict::Kind::Waits;
}

std::optional<DirectAttempt> begin_direct_create(std::string_view entity, std::string_view entity_id,
                                                 std::string_view op) {
  if (launched_elsewhere_or_no_session(entity, entity_id, op)) {
    // Without a session no direct attempt comes for the create: the first
    // pass after a sign-in takes it.
    if (op == "create" && !http::origin_business_if_switched()) note_create_without_direct_attempt(entity_id);
    return std::nullopt;
  }
  // The ticket is taken before the queue is read: once it is armed the drain
  // leaves the entity alone, so a row still found live below cannot be on its
  // way to the server through the drain at the same time.
  std::optional<DirectAttempt> ticket = try_claim_entity(entity, entity_id, op, 0);
  if (!ticket) return std::nullopt;
  CreateVerdict verdict = judge_create(entity, entity_id, op);
  switch (verdict.kind) {
    case CreateVerdict::Kind::Waits:
    case CreateVerdict::Kind::Missing:
      // Waiting, or already uploaded and settled by the drain.
      return std::nullopt;  // the ticket is released on the way out
    case CreateVerdict::Kind::Ready:
      if (verdict.row_id) ticket->row_id = *verdict.row_id;
      return ticket;
  }
  return std::nullopt;
}

std::optional<DirectAttempt> decide_direct_update(std::optional<std::int64_t> row_id, std::string_view entity,
                                                  std::string_view entity_id, std::string_view op,
                                                  std::string_view payload) {
  if (!row_id) {
    if (auto queued = enqueue({entity, entity_id, op, payload}, QueueDatabase::Origin); !queued) {
      util::log::error("No se pudo encolar {} {} ({}): {:?}", op, entity, entity_id, queued.error());
    }
    return std::nullopt;
  }
  if (http::origin_business_if_switched()) {
    yellow_out(fmt::format("Outbox #{}: {} {} ({}) se lanzó con otro negocio abierto; queda en la cola de su negocio",
                           *row_id, op, entity, entity_id));
    return std::nullopt;
  }
  if (!http::session_business_for_open()) {
    // No direct attempt comes for the row: the first pass after a sign-in
    // takes it.
    note_row_without_direct_attempt({*row_id, entity, entity_id, op});
    return std::nullopt;
  }

  std::optional<DirectAttempt> ticket = try_claim_entity(entity, entity_id, op, *row_id);
  if (!ticket) return std::nullopt;  // another attempt of this entity is in flight

  DirectDecision decision = DirectDecision::Blocked;
  if (auto connection = lease_database_for("decidir el intento directo")) {
    if (auto rows = collect_related_rows(connection->connection(), entity, entity_id, {})) {
      auto found = std::find_if(rows->begin(), rows->end(), [&](const OutboxRow& row) {
        return row.id == *row_id && same_change(row, entity, entity_id, op);
      });
      if (found == rows->end() || found->dead) {
        decision = DirectDecision::Gone;
      } else if (op == "update" && std::any_of(rows->begin(), rows->end(), [&](const OutboxRow& other) {
                   return other.id != found->id && !other.dead && same_change(other, entity, entity_id, "update") &&
                          std::pair{other.seq, other.id} > std::pair{found->seq, found->id};
                 })) {
        decision = DirectDecision::Superseded;
      } else if (find_wait_reason(build_queue_index(*rows), *found)) {
        decision = DirectDecision::Blocked;
      } else {
        decision = DirectDecision::Send;
      }
    }
  }
  if (decision == DirectDecision::Send) return ticket;
  util::log::idle("Outbox #{} ({} {}): sin intento directo ({}), queda para el drenaje", *row_id, op, entity,
                  direct_decision_name(decision));
  direct_attempt_guard_drop(*ticket);
  return std::nullopt;
}

namespace testing {

unsigned registry_count(std::string_view entity, std::string_view entity_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counts.find(EntityKey{std::string(entity), std::string(entity_id)});
  return it == r.counts.end() ? 0 : it->second;
}

std::size_t registry_size() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.counts.size();
}

}  // namespace testing

}  // namespace belmo::outbox
