#include "outbox/row_waits.hpp"

#include "db/business_files.hpp"
#include "db/connection.hpp"
#include "db/relaxed_durability.hpp"
#include "http/business_identity.hpp"
#include "json/dump.hpp"
#include "outbox/base.hpp"
#include "outbox/direct.hpp"
#include "records/entity_kind.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

namespace belmo::outbox {

namespace {

// Noted waits stay at most this many; past it the ones whose postponement
// has run out anyway are dropped.
constexpr std::size_t kPruneAbove = 4096;

// A queued row named by id and by what it is, so that an id the queue gave
// again to another row is not taken for it.
struct NotedRow {
  std::int64_t id = 0;
  std::string entity;
  std::string entity_id;
  std::string op;
};

// The rows of one business whose direct upload did not start: creates by the
// record's id (their command knows no row id), the others by row.
struct Unstarted {
  std::set<std::string> create_ids;
  std::vector<NotedRow> rows;
};

struct RowWaits {
  std::mutex mutex;
  // Waited row id -> the rows postponed behind it.
  std::map<std::int64_t, std::vector<PostponedRow>> waiting;
  std::size_t noted = 0;
  // Business -> its rows without a direct upload.
  std::map<std::string, Unstarted, std::less<>> unstarted;
};

RowWaits& row_waits() {
  static RowWaits* waits = new RowWaits();  // never destroyed: tickets may outlive static teardown
  return *waits;
}

// Under the lock: drops the waits whose postponement is over.
void prune_expired(RowWaits& w) {
  const std::string now = util::to_rfc3339(util::now());
  w.noted = 0;
  for (auto it = w.waiting.begin(); it != w.waiting.end();) {
    std::erase_if(it->second, [&](const PostponedRow& row) { return row.until < now; });
    w.noted += it->second.size();
    it = it->second.empty() ? w.waiting.erase(it) : std::next(it);
  }
}

}  // namespace

void release_postponed_rows(const std::vector<PostponedRow>& rows) {
  if (rows.empty()) return;
  auto lease = lease_database_for("liberar filas que esperaban un intento directo");
  if (!lease) return;
  release_postponed_rows(lease->connection(), rows);
}

void release_postponed_rows(db::Connection& on, const std::vector<PostponedRow>& rows) {
  if (rows.empty()) return;
  db::Connection* connection = &on;
  // A held row the drain left out of its schedule keeps its time: the drain
  // is woken when it is still queued live (nearly always the upload settled
  // it, and nothing runs).
  const bool wake = std::any_of(rows.begin(), rows.end(), [&](const PostponedRow& row) {
    if (!row.until.empty()) return false;
    auto left = connection->query_optional("SELECT 1 FROM outbox WHERE id = ? AND dead_at IS NULL",
                                           [](const db::Row& r) { return r.int64(0); }, row.row_id);
    return !left || left->has_value();
  });
  if (wake) runtime::wake_drain();
  if (std::none_of(rows.begin(), rows.end(), [](const PostponedRow& row) { return !row.until.empty(); })) return;
  // Nearly always the attempt settled the row itself (it is gone): a read
  // says so without the write lock or the durability switch. When the read
  // fails the update below runs and reports.
  const bool any_left = std::any_of(rows.begin(), rows.end(), [&](const PostponedRow& row) {
    auto left = connection->query_optional("SELECT 1 FROM outbox WHERE id = ? AND next_attempt_at = ?",
                                           [](const db::Row& r) { return r.int64(0); }, row.row_id, row.until);
    return !left || left->has_value();
  });
  if (!any_left) return;
  // Only the time of the next attempt moves: a release lost with the system
  // leaves the row to its postponed time.
  db::RelaxedDurability relaxed(*connection);
  const std::string now = util::to_rfc3339(util::now());
  std::int64_t freed = 0;
  for (const PostponedRow& row : rows) {
    auto done = connection->execute_with("UPDATE outbox SET next_attempt_at = ? WHERE id = ? AND next_attempt_at = ?",
                                         now, row.row_id, row.until);
    if (!done) {
      util::log::error("No se pudo liberar la fila de outbox #{}: {}", row.row_id, done.error().text());
      continue;
    }
    freed += *done;
  }
  if (freed > 0) runtime::signal_drain();
}

void note_waiting_for_row(std::int64_t waited_row_id, PostponedRow row) {
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  if (w.noted >= kPruneAbove) prune_expired(w);
  w.waiting[waited_row_id].push_back(std::move(row));
  ++w.noted;
}

namespace {

// What became of the row an attempt was about.
enum class Settled { Live, Gone, Dead };

Settled settled_state(db::Connection& connection, const AttemptedRow& row) {
  auto live = connection.query_optional(
      "SELECT dead_at IS NULL FROM outbox WHERE id = ? AND entity = ? AND entity_id = ? AND op = ?",
      [](const db::Row& r) { return r.int64(0) != 0; }, row.row_id, row.entity, row.entity_id, row.op);
  // Unreadable: taken as settled; a row released too early is postponed
  // again by the drain.
  if (!live || !*live) return Settled::Gone;
  return **live ? Settled::Live : Settled::Dead;
}

// The live rows still held back by their head start alone: never tried, no
// failure recorded, not due yet.
constexpr std::string_view kHeldByHeadStart =
    "dead_at IS NULL AND next_attempt_at > ? AND attempts = 0 AND last_error IS NULL";

// The kinds whose rows wait for a queued create of `entity`.
std::vector<std::string_view> kinds_waiting_for(std::string_view entity) {
  std::vector<std::string_view> out;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    for (const records::KindWait& wait : kind.waits_for) {
      if (records::entity_kind(wait.target)->entity == entity) {
        out.push_back(kind.entity);
        break;
      }
    }
  }
  return out;
}

// The later rows of the row's own entity that only their head start holds.
std::vector<PostponedRow> same_entity_rows_held(db::Connection& connection, const AttemptedRow& row,
                                                const std::string& now) {
  static const std::string sql = "SELECT id, next_attempt_at FROM outbox WHERE entity = ? AND entity_id = ? AND id <> ? AND " +
                                 std::string(kHeldByHeadStart);
  auto rows = connection.query_all(
      sql, [](const db::Row& r) { return PostponedRow{r.int64(0), r.text(1)}; }, row.entity, row.entity_id, row.row_id,
      now);
  return rows ? std::move(*rows) : std::vector<PostponedRow>{};
}

// The rows naming the record whose create the row was that only their head
// start holds.
std::vector<PostponedRow> referring_rows_held(db::Connection& connection, const AttemptedRow& row,
                                              const std::string& now) {
  if (row.op != "create") return {};
  const std::vector<std::string_view> kinds = kinds_waiting_for(row.entity);
  if (kinds.empty()) return {};
  nlohmann::json names = nlohmann::json::array();
  for (std::string_view kind : kinds) names.push_back(kind);
  // A payload that names the id holds it as written; one that cannot hold
  // it so is read whole.
  static const std::string sql =
      "SELECT id, entity, op, payload, next_attempt_at FROM outbox WHERE entity IN (SELECT value FROM json_each(?)) "
      "AND (? = '' OR instr(payload, ?) > 0) AND " +
      std::string(kHeldByHeadStart);
  const std::string needle = written_as_is(row.entity_id) ? "\"" + std::string(row.entity_id) + "\"" : std::string();
  struct Candidate {
    PostponedRow row;
    std::vector<EntityRef> refs;
  };
  auto read = connection.query_all(
      sql,
      [](const db::Row& r) {
        return Candidate{PostponedRow{r.int64(0), r.text(4)}, payload_references(r.text(1), r.text(2), r.text(3))};
      },
      json::dump_compact(names), needle, needle, now);
  if (!read) return {};
  const EntityRef named{std::string(row.entity), std::string(row.entity_id)};
  std::vector<PostponedRow> out;
  for (Candidate& candidate : *read) {
    if (std::binary_search(candidate.refs.begin(), candidate.refs.end(), named)) out.push_back(std::move(candidate.row));
  }
  return out;
}

// After a create of a kind that moves stock, the rows of such kinds that only
// their head start holds: one may have waited for it, its own direct upload
// having found it queued (an expense's purchase behind a count of its
// ingredient). The attempt's row is gone by now, and what it moved with it,
// so all of them go: one that still waits for another row is postponed
// again by the drain.
std::vector<PostponedRow> same_stock_rows_held(db::Connection& connection, const AttemptedRow& row,
                                               const std::string& now) {
  if (row.op != "create") return {};
  const records::EntityKind* kind = records::entity_kind_by_entity(row.entity);
  if (kind == nullptr || kind->moves_stock.member.empty()) return {};
  static const std::string kinds = [] {
    nlohmann::json names = nlohmann::json::array();
    for (const records::EntityKind& each : records::entity_kinds()) {
      if (!each.moves_stock.member.empty() && !each.entity.empty()) names.push_back(each.entity);
    }
    return json::dump_compact(names);
  }();
  static const std::string sql =
      "SELECT id, next_attempt_at FROM outbox WHERE entity IN (SELECT value FROM json_each(?)) AND NOT (entity = ? AND "
      "entity_id = ?) AND " +
      std::string(kHeldByHeadStart);
  auto rows = connection.query_all(
      sql, [](const db::Row& r) { return PostponedRow{r.int64(0), r.text(1)}; }, kinds, row.entity, row.entity_id,
      now);
  return rows ? std::move(*rows) : std::vector<PostponedRow>{};
}

// The rows that only their head start holds behind the row an attempt was
// about, beyond its own entity's: those naming its record and those of the
// same stock.
std::vector<PostponedRow> rows_held_behind(db::Connection& connection, const AttemptedRow& row,
                                           const std::string& now) {
  std::vector<PostponedRow> out = referring_rows_held(connection, row, now);
  std::vector<PostponedRow> stock = same_stock_rows_held(connection, row, now);
  out.insert(out.end(), std::make_move_iterator(stock.begin()), std::make_move_iterator(stock.end()));
  return out;
}

// The single attempt's release: on `given` when there is one (its reads and
// its writes), else the reads off the writer and the writes on a lease of
// their own. True when its read found the queue without a row, or the
// caller's (`seen_empty`, see release_rows_waiting_for) did.
bool release_one_attempt(db::Connection* given, const AttemptedRow& attempted, bool seen_empty) {
  RowWaits& w = row_waits();
  std::vector<PostponedRow> waiting;
  {
    std::lock_guard lock(w.mutex);
    if (auto it = w.waiting.find(attempted.row_id); it != w.waiting.end()) {
      waiting = std::move(it->second);
      w.waiting.erase(it);
      w.noted -= std::min(w.noted, waiting.size());
    }
  }
  // Reads only, off the writer unless a connection is given: nearly always
  // nothing waits.
  Settled settled = Settled::Gone;
  std::vector<PostponedRow> same_entity;
  std::vector<PostponedRow> referring;
  bool queue_empty = false;
  auto read = [&](db::Connection& connection) {
    // Nearly always the settled row was the whole queue: no row is left to
    // be held behind it, and one read says so. A read that fails looks.
    if (waiting.empty()) {
      if (seen_empty) {
        queue_empty = true;
        return false;
      }
      static const std::string empty_sql = "SELECT " + std::string(QUEUE_EMPTY_SQL);
      auto empty = connection.query_one(empty_sql, [](const db::Row& r) { return r.int64(0) != 0; });
      if (empty && *empty) {
        queue_empty = true;
        return false;
      }
    }
    const std::string now = util::to_rfc3339(util::now());
    same_entity = same_entity_rows_held(connection, attempted, now);
    referring = rows_held_behind(connection, attempted, now);
    if (waiting.empty() && same_entity.empty() && referring.empty()) return false;
    settled = settled_state(connection, attempted);
    return true;
  };
  if (given != nullptr) {
    if (!read(*given)) return queue_empty;
  } else if (auto lease = read_lease_for("mirar si se resolvió la fila esperada")) {
    if (!read(lease->connection())) return queue_empty;
  }
  if (settled == Settled::Live) {
    // Still queued live (the attempt failed): the rows keep waiting for it.
    if (waiting.empty()) return false;
    std::lock_guard lock(w.mutex);
    auto& rows = w.waiting[attempted.row_id];
    rows.insert(rows.end(), std::make_move_iterator(waiting.begin()), std::make_move_iterator(waiting.end()));
    w.noted += waiting.size();
    return false;
  }
  // A dead row other than an update keeps holding the later rows of its
  // entity; a dead create no longer holds the rows that name its record.
  if (settled == Settled::Dead && attempted.op != "update") same_entity.clear();
  waiting.insert(waiting.end(), std::make_move_iterator(same_entity.begin()), std::make_move_iterator(same_entity.end()));
  waiting.insert(waiting.end(), std::make_move_iterator(referring.begin()), std::make_move_iterator(referring.end()));
  if (given != nullptr) {
    release_postponed_rows(*given, waiting);
  } else {
    release_postponed_rows(waiting);
  }
  return false;
}

}  // namespace

void release_rows_waiting_for(const AttemptedRow& attempted) { (void)release_one_attempt(nullptr, attempted, false); }

bool release_rows_waiting_for(db::Connection& connection, const AttemptedRow& attempted, bool queue_seen_empty) {
  return release_one_attempt(&connection, attempted, queue_seen_empty);
}

void release_rows_waiting_for(const std::vector<AttemptedRow>& attempted) {
  if (attempted.size() == 1) return release_rows_waiting_for(attempted.front());
  if (attempted.empty()) return;
  // The attempts' keys as one JSON text; an id that cannot be written so
  // (not UTF-8) has each attempt looked at on its own.
  nlohmann::json array = nlohmann::json::array();
  for (const AttemptedRow& row : attempted) array.push_back({row.entity, row.entity_id, row.row_id});
  auto written = json::dump_compact_strict(array);
  if (!written) {
    for (const AttemptedRow& row : attempted) release_rows_waiting_for(row);
    return;
  }
  const std::string keys = std::move(*written);
  RowWaits& w = row_waits();
  struct Released {
    std::vector<PostponedRow> waiting;
    std::vector<PostponedRow> same_entity;
    std::vector<PostponedRow> referring;
    Settled settled = Settled::Gone;
  };
  std::vector<Released> each(attempted.size());
  {
    std::lock_guard lock(w.mutex);
    for (std::size_t i = 0; i < attempted.size(); ++i) {
      if (auto it = w.waiting.find(attempted[i].row_id); it != w.waiting.end()) {
        each[i].waiting = std::move(it->second);
        w.waiting.erase(it);
        w.noted -= std::min(w.noted, each[i].waiting.size());
      }
    }
  }
  // Reads only, off the writer, one lease and one read of the rows of the
  // attempts' entities for them all: nearly always nothing waits.
  if (auto lease = read_lease_for("mirar si se resolvió la fila esperada")) {
    db::Connection& connection = lease->connection();
    const std::string now = util::to_rfc3339(util::now());
    static const std::string sql =
        "SELECT j.key, o.id, o.next_attempt_at FROM json_each(?) j JOIN outbox o ON "
        "o.entity = json_extract(j.value, '$[0]') AND o.entity_id = json_extract(j.value, '$[1]') AND "
        "o.id <> json_extract(j.value, '$[2]') WHERE " +
        std::string(kHeldByHeadStart) + " ORDER BY j.key, o.id";
    auto rows = connection.query_all(
        sql, [](const db::Row& r) { return std::pair{r.int64(0), PostponedRow{r.int64(1), r.text(2)}}; },
        keys, now);
    if (rows) {
      for (auto& [index, row] : *rows) {
        if (index >= 0 && static_cast<std::size_t>(index) < each.size()) {
          each[static_cast<std::size_t>(index)].same_entity.push_back(std::move(row));
        }
      }
    }
    for (std::size_t i = 0; i < attempted.size(); ++i) {
      Released& one = each[i];
      one.referring = rows_held_behind(connection, attempted[i], now);
      if (one.waiting.empty() && one.same_entity.empty() && one.referring.empty()) {
        one.settled = Settled::Live;  // nothing to release, nothing kept
        continue;
      }
      one.settled = settled_state(connection, attempted[i]);
    }
  }
  std::vector<PostponedRow> released;
  for (std::size_t i = 0; i < attempted.size(); ++i) {
    Released& one = each[i];
    if (one.settled == Settled::Live) {
      // Still queued live (the attempt failed): the rows keep waiting for it.
      if (one.waiting.empty()) continue;
      std::lock_guard lock(w.mutex);
      auto& rows = w.waiting[attempted[i].row_id];
      rows.insert(rows.end(), std::make_move_iterator(one.waiting.begin()), std::make_move_iterator(one.waiting.end()));
      w.noted += one.waiting.size();
      continue;
    }
    // A dead row other than an update keeps holding the later rows of its
    // entity; a dead create no longer holds the rows that name its record.
    if (one.settled == Settled::Dead && attempted[i].op != "update") one.same_entity.clear();
    for (auto* part : {&one.waiting, &one.same_entity, &one.referring}) {
      released.insert(released.end(), std::make_move_iterator(part->begin()), std::make_move_iterator(part->end()));
    }
  }
  release_postponed_rows(released);
}

namespace {

// The open business, trimmed; none when no business is open.
std::optional<std::string> open_business_trimmed() {
  return http::trimmed_business_id(db::current_business_id().value_or(""));
}

}  // namespace

void note_create_without_direct_attempt(std::string_view entity_id) {
  const std::optional<std::string> business = open_business_trimmed();
  if (!business) return;
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  w.unstarted[*business].create_ids.insert(std::string(entity_id));
}

void note_row_without_direct_attempt(const AttemptedRow& row) {
  const std::optional<std::string> business = open_business_trimmed();
  if (!business) return;
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  w.unstarted[*business].rows.push_back(
      NotedRow{row.row_id, std::string(row.entity), std::string(row.entity_id), std::string(row.op)});
}

namespace {

// The noted creates and rows released at most this many to a statement.
constexpr std::size_t RELEASE_BATCH = 100;

// The creates of the ids of a JSON array (?3) among the kinds of another
// (?2): each id is a probe of the entity index per kind.
constexpr std::string_view RELEASE_NOTED_CREATES_SQL =
    "UPDATE outbox SET next_attempt_at = ?1 WHERE entity IN (SELECT value FROM json_each(?2)) "
    "AND entity_id IN (SELECT value FROM json_each(?3)) AND op = 'create' AND next_attempt_at > ?1 "
    "AND dead_at IS NULL AND attempts = 0 AND last_error IS NULL";

constexpr std::string_view RELEASE_NOTED_ROW_SQL =
    "UPDATE outbox SET next_attempt_at = ? WHERE id = ? AND entity = ? AND entity_id = ? AND op = ? "
    "AND next_attempt_at > ? AND dead_at IS NULL AND attempts = 0 AND last_error IS NULL";

}  // namespace

std::expected<std::int64_t, db::DbError> release_rows_without_direct_attempt(
    db::Connection& connection, std::string_view business, const std::string& now,
    const std::function<void()>& between_batches) {
  Unstarted noted;
  {
    RowWaits& w = row_waits();
    std::lock_guard lock(w.mutex);
    auto it = w.unstarted.find(business);
    if (it == w.unstarted.end()) return 0;
    noted = std::move(it->second);
    w.unstarted.erase(it);
  }
  // Only a row still in its head start moves: one the drain has tried, or
  // one another step rescheduled, keeps its time. The rows go in bounded
  // batches, each found through an index, and the caller may let the
  // writers waiting in between (a sale waits for one batch at most).
  std::int64_t moved = 0;
  if (!noted.create_ids.empty()) {
    // A create is noted by its record's id alone; the kinds the queue can
    // hold give the entity index its first column.
    static const std::string kinds = [] {
      nlohmann::json names = nlohmann::json::array();
      for (const records::EntityKind& kind : records::entity_kinds()) {
        if (!kind.entity.empty()) names.push_back(kind.entity);
      }
      return json::dump_compact(names);
    }();
    std::vector<std::string> ids(noted.create_ids.begin(), noted.create_ids.end());
    for (std::size_t first = 0; first < ids.size(); first += RELEASE_BATCH) {
      if (first > 0 && between_batches) between_batches();
      nlohmann::json batch = nlohmann::json::array();
      for (std::size_t i = first; i < std::min(ids.size(), first + RELEASE_BATCH); ++i) batch.push_back(ids[i]);
      // An id that is not UTF-8 is written with U+FFFD in its place: it names
      // no queued row, and the other ids of its batch are released still.
      moved += TRY(connection.execute_with(RELEASE_NOTED_CREATES_SQL, now, kinds, json::dump_compact(batch)));
    }
  }
  if (!noted.rows.empty()) {
    for (std::size_t first = 0; first < noted.rows.size(); first += RELEASE_BATCH) {
      if (first > 0 && between_batches) between_batches();
      for (std::size_t i = first; i < std::min(noted.rows.size(), first + RELEASE_BATCH); ++i) {
        const NotedRow& row = noted.rows[i];
        moved += TRY(connection.execute_with(RELEASE_NOTED_ROW_SQL, now, row.id, row.entity, row.entity_id, row.op, now));
      }
    }
  }
  return moved;
}

namespace testing {

void clear_row_waits() {
  RowWaits& w = row_waits();
  std::lock_guard lock(w.mutex);
  w.waiting.clear();
  w.noted = 0;
  w.unstarted.clear();
}

}  // namespace testing

}  // namespace belmo::outbox
