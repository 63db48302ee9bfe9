#include "sync/ledger.hpp"

#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "modules/stock_movements/kardex.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_event.hpp"
#include "scope/switch_lock.hpp"
#include "sync/apply.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

namespace belmo::sync {

struct EventLedger::State {
  std::optional<std::filesystem::path> path;
  // The open business's database: a connection of its pool, held for the
  // ledger's life (a pass's pages, their transactions).
  std::optional<db::PooledConnection> lease;
  // A database named by path: a connection of the ledger's own.
  std::optional<db::Connection> own;
  db::Connection* connection = nullptr;  // the one of the two in use
  // The page transaction on `connection`, while one is open.
  std::optional<db::Transaction> page;
  // A write inside the page transaction failed: it was rolled back.
  bool page_failed = false;
  // The level the connection goes back to once its page transaction ends,
  // which commits without waiting for the disk; -1 when it was not lowered.
  int lowered_from = -1;
  // A page transaction committed without waiting for the disk since the
  // log was last synced.
  bool unsynced = false;
  std::mutex mutex;

  // A page transaction still open when the ledger goes (its page was cut
  // short by an exception) is rolled back, and its connection goes back to
  // the pool at the level it came with, or is closed: a connection of the
  // pool never commits a sale without waiting for the disk.
  ~State() {
    page.reset();
    if (lowered_from < 0 || connection == nullptr) return;
    bool restored = false;
    try {
      restored = connection->set_synchronous_level(lowered_from).has_value();
    } catch (...) {
    }
    if (!restored && lease) lease->discard();
  }
};

EventLedger::EventLedger() : state_(std::make_unique<State>()) {}
EventLedger::EventLedger(std::filesystem::path database) : state_(std::make_unique<State>()) {
  state_->path = std::move(database);
}
EventLedger::~EventLedger() = default;

struct LedgerAccess {
  static EventLedger::State& state(EventLedger& ledger) { return *ledger.state_; }
};

namespace {

using records::Event;
using records::SyncEventType;
using records::SyncModule;

constexpr std::string_view LABEL_IS_APPLIED = "leer applied_events";
constexpr std::string_view LABEL_MARK_APPLIED = "anotar el evento aplicado";
constexpr std::string_view LABEL_PARK = "aparcar el evento";
constexpr std::string_view LABEL_LOAD_PARKED = "leer parked_events";
constexpr std::string_view LABEL_PRUNE = "podar applied_events";
constexpr std::string_view LABEL_PAGE = "guardar la página de eventos";
constexpr std::string_view LABEL_NOTES = "leer remote_change_notes";
constexpr std::string_view LABEL_WAKE = "despertar los eventos aparcados";
constexpr std::string_view LABEL_FORGET_NOTES = "borrar notas de remote_change_notes";

constexpr std::string_view SUPERSEDED_SEARCH =
    "SELECT event_id, payload FROM parked_events\n"
    "WHERE module = ? AND type IN ('CREATE', 'UPDATE') AND seq IS NOT NULL AND seq < ?";

constexpr std::string_view PARK_STATEMENT =
    "INSERT INTO parked_events (event_id, seq, module, type, payload, error, attempts, parked_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?8, ?7)\n"
    "ON CONFLICT(event_id) DO UPDATE SET\n"
    "error = excluded.error,\n"
    "attempts = parked_events.attempts + ?8\n"
    "WHERE ?8 = 1 OR parked_events.error IS NOT excluded.error";

void report(std::string_view label, std::string_view error) { util::log::error("[sync] no se pudo {}: {}", label, error); }

// The ledger's connection, opened when there is none; null (after the red
// line) when it cannot be opened.
db::Connection* connection_of(EventLedger::State& state, std::string_view label) {
  if (state.connection != nullptr) return state.connection;
  if (!state.path) {
    auto pool = db::get_pool();
    if (!pool) {
      report(label, pool.error());
      return nullptr;
    }
    auto leased = (*pool)->acquire();
    if (!leased) {
      report(label, leased.error().text());
      return nullptr;
    }
    state.lease.emplace(std::move(*leased));
    state.connection = &state.lease->connection();
    return state.connection;
  }
  auto opened = db::Connection::open(state.path->string());
  if (opened) {
    if (auto migrated = db::run_migrations(*opened); !migrated) opened = std::unexpected(migrated.error());
  }
  if (!opened) {
    report(label, opened.error().text());
    return nullptr;
  }
  state.own.emplace(std::move(*opened));
  state.connection = &*state.own;
  return state.connection;
}

// Lets the connection go: a pooled one is closed rather than given back
// (a failed statement may have left it unusable).
void drop_connection(EventLedger::State& state) {
  state.page.reset();
  state.lowered_from = -1;
  if (state.lease) {
    state.lease->discard();
    state.lease.reset();
  }
  state.own.reset();
  state.connection = nullptr;
}

// A statement failed: the red line, and the connection goes so that the
// next operation opens a fresh one. An open page transaction goes with it
// (rolled back first), and the page learns so at its commit.
void fail(EventLedger::State& state, std::string_view label, const db::DbError& error) {
  report(label, error.text());
  if (state.page) state.page_failed = true;
  drop_connection(state);
}

bool holds_row(EventLedger& ledger, std::string_view label, std::string_view sql, std::string_view event_id) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, label);
  if (connection == nullptr) return false;
  auto row = connection->query_optional(sql, [](const db::Row&) { return 1; }, event_id);
  // A failed lookup counts as "not held" and keeps the connection.
  return row && row->has_value();
}

// The entity a mark supersedes parked changes of: only CREATE, UPDATE and
// DELETE events of modules other than ingredients and stock movements.
std::optional<std::string> superseding_entity(const Event& event) {
  const bool kind = event.type == SyncEventType::CREATE || event.type == SyncEventType::UPDATE ||
                    event.type == SyncEventType::DELETE;
  if (!kind || event.module == SyncModule::Ingredient || event.module == SyncModule::StockMovement) {
    return std::nullopt;
  }
  return records::json_entity_id(event);
}

// The wire names of the kinds whose events name a record of `module`: the
// kinds whose rows hold its id, and the kind itself (a change of the record
// parked before its create arrived).
const std::string& naming_modules(SyncModule module) {
  static const std::vector<std::string> by_module = [] {
    std::vector<std::string> out;
    for (const records::EntityKind& target : records::entity_kinds()) {
      nlohmann::json names = nlohmann::json::array();
      names.push_back(target.wire);
      for (const records::EntityKind& holder : records::entity_kinds()) {
        for (const records::HoldsId& hold : holder.holds) {
          if (hold.target == target.module && &holder != &target) {
            names.push_back(holder.wire);
            break;
          }
        }
      }
      out.push_back(names.dump());
    }
    return out;
  }();
  static const std::string none = "[]";
  const auto index = static_cast<std::size_t>(module);
  return index < by_module.size() ? by_module[index] : none;
}

// An id written as it stands inside a JSON text, so that a payload naming it
// holds it byte for byte.
bool written_as_is(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  });
}

std::atomic<bool>& parked_woken() {
  static std::atomic<bool> woken{false};
  return woken;
}

// A record arrived (the event that creates or states it was applied): the
// parked events that may have failed for it are tried on the next retry,
// whatever their count or next time. An id that cannot be looked for as
// written wakes every parked event of the kinds that name its kind; a wake
// too many costs one attempt.
std::expected<void, db::DbError> wake_parked_naming(db::Connection& connection, const Event& event) {
  if (event.type != SyncEventType::CREATE && event.type != SyncEventType::UPDATE) return {};
  const std::optional<std::string> id = records::json_entity_id(event);
  if (!id) return {};
  const std::string needle = written_as_is(*id) ? "\"" + *id + "\"" : std::string();
  const std::int64_t woken = TRY(connection.execute_with(
      "UPDATE parked_events SET woken = 1 WHERE woken = 0 AND event_id <> ? "
      "AND module IN (SELECT value FROM json_each(?)) AND (? = '' OR instr(payload, ?) > 0)",
      event.id, naming_modules(event.module), needle, needle));
  if (woken > 0) parked_woken().store(true);
  return {};
}

std::string stored_payload(const Event& event) {
  try {
    return records::event_to_json(event);
  } catch (const std::exception&) {
    return "{}";  // a value JSON cannot hold (text that is not UTF-8)
  }
}

std::mutex& prune_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::optional<std::chrono::steady_clock::time_point>& last_prune() {
  static std::optional<std::chrono::steady_clock::time_point> last;
  return last;
}
std::function<std::chrono::steady_clock::time_point()>& prune_clock() {
  static std::function<std::chrono::steady_clock::time_point()> clock;
  return clock;
}

}  // namespace

bool ledger_is_applied(EventLedger& ledger, std::string_view event_id) {
  return holds_row(ledger, LABEL_IS_APPLIED, "SELECT 1 FROM applied_events WHERE event_id = ?", event_id);
}

bool ledger_is_parked(EventLedger& ledger, std::string_view event_id) {
  return holds_row(ledger, LABEL_LOAD_PARKED, "SELECT 1 FROM parked_events WHERE event_id = ?", event_id);
}

namespace {

// The rows of `ledger_mark_applied` on the ledger's connection.
std::expected<void, db::DbError> mark_applied_rows(db::Connection& connection, const Event& event);

}  // namespace

void ledger_mark_applied(EventLedger& ledger, const Event& event) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_MARK_APPLIED);
  if (connection == nullptr) return;
  if (auto done = mark_applied_rows(*connection, event); !done) fail(state, LABEL_MARK_APPLIED, done.error());
}

void ledger_mark_applied(EventLedger& ledger, const Event& event, const std::vector<std::string>& noted) {
  if (noted.empty()) return ledger_mark_applied(ledger, event);
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_MARK_APPLIED);
  if (connection == nullptr) return;
  std::optional<db::Transaction> own;
  if (!state.page) {
    auto begun = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
    if (!begun) return report(LABEL_MARK_APPLIED, begun.error().text());
    own.emplace(std::move(*begun));
  }
  auto done = mark_applied_rows(*connection, event);
  if (done) done = stock_movements::note_remote_changes(*connection, noted, event.seq);
  if (done && own) done = own->commit();
  if (!done) {
    // The transaction of its own ends before its connection goes.
    if (own && own->active()) (void)own->rollback();
    own.reset();
    fail(state, LABEL_MARK_APPLIED, done.error());
  }
}

std::optional<std::int64_t> ledger_noted_seq(EventLedger& ledger, std::string_view entity) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_NOTES);
  if (connection == nullptr) return std::nullopt;
  auto row = connection->query_optional("SELECT seq FROM remote_change_notes WHERE entity = ?",
                                        [](const db::Row& r) { return r.int64(0); }, entity);
  if (!row) {
    report(LABEL_NOTES, row.error().text());
    return std::nullopt;
  }
  return *row;
}

std::vector<std::pair<std::string, std::int64_t>> ledger_notes(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_NOTES);
  if (connection == nullptr) return {};
  auto rows = connection->query_all(
      "SELECT entity, seq FROM remote_change_notes ORDER BY entity",
      [](const db::Row& r) { return std::pair<std::string, std::int64_t>(r.text(0), r.int64(1)); });
  if (!rows) {
    fail(state, LABEL_NOTES, rows.error());
    return {};
  }
  return std::move(*rows);
}

void ledger_forget_notes(EventLedger& ledger, const std::vector<std::pair<std::string, std::int64_t>>& notes) {
  if (notes.empty()) return;
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_FORGET_NOTES);
  if (connection == nullptr) return;
  // One commit for all of them: a pull that read thousands of events may
  // leave thousands of notes to forget, and a durable commit for each cost
  // the pull more than its pages did.
  std::optional<db::Transaction> own;
  if (!state.page) {
    auto begun = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
    if (!begun) return report(LABEL_FORGET_NOTES, begun.error().text());
    own.emplace(std::move(*begun));
  }
  std::expected<void, db::DbError> done;
  for (const auto& [entity, seq] : notes) {
    auto deleted = connection->execute_with("DELETE FROM remote_change_notes WHERE entity = ? AND seq = ?", entity, seq);
    if (!deleted) {
      done = std::unexpected(std::move(deleted.error()));
      break;
    }
  }
  if (done && own) done = own->commit();
  if (!done) {
    // The transaction of its own ends before its connection goes.
    if (own && own->active()) (void)own->rollback();
    own.reset();
    fail(state, LABEL_FORGET_NOTES, done.error());
  }
}

namespace {

std::expected<void, db::DbError> mark_applied_rows(db::Connection& connection, const Event& event) {
  TRY(connection.execute_with(
      "INSERT OR IGNORE INTO applied_events (event_id, seq, applied_at) VALUES (?, ?, ?)", event.id, event.seq,
      util::to_rfc3339(util::now())));

  TRY(connection.execute_with("DELETE FROM parked_events WHERE event_id = ?", event.id));
  TRY(wake_parked_naming(connection, event));

  const std::optional<std::string> entity = superseding_entity(event);
  if (!entity || !event.seq) return {};
  auto rows = TRY(connection.query_all(
      SUPERSEDED_SEARCH, [](const db::Row& r) { return std::pair<std::string, std::string>(r.text(0), r.text(1)); },
      records::wire_text(event.module), *event.seq));
  for (const auto& [parked_id, payload] : rows) {
    auto parked = records::event_from_json(payload);
    if (!parked) continue;
    if (records::json_entity_id(*parked) != entity) continue;
    TRY(connection.execute_with("DELETE FROM parked_events WHERE event_id = ?", parked_id));
  }
  return {};
}

}  // namespace

bool ledger_park(EventLedger& ledger, const Event& event, std::string_view error, bool counted) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_PARK);
  if (connection == nullptr) return false;
  const std::int64_t increment = counted ? 1 : 0;
  auto parked = connection->execute_with(PARK_STATEMENT, event.id, event.seq, records::wire_text(event.module),
                                         records::wire_text(event.type), stored_payload(event), error,
                                         util::to_rfc3339(util::now()), increment);
  if (!parked) {
    fail(state, LABEL_PARK, parked.error());
    return false;
  }
  if (!counted) return true;
  // A counted attempt sets when the next one is due, and spends a wake.
  auto next = connection->query_one(
      "SELECT attempts FROM parked_events WHERE event_id = ?", [](const db::Row& r) { return r.int64(0); }, event.id);
  std::expected<std::int64_t, db::DbError> set =
      next ? connection->execute_with("UPDATE parked_events SET next_retry_at = ?, woken = 0 WHERE event_id = ?",
                                      util::to_rfc3339(util::now() + outbox::parked_retry_delay(*next)), event.id)
           : std::unexpected(next.error());
  if (!set) {
    fail(state, LABEL_PARK, set.error());
    return false;
  }
  return true;
}

std::vector<ParkedEvent> ledger_load_parked(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_LOAD_PARKED);
  if (connection == nullptr) return {};
  auto rows = outbox::load_parked_events(*connection);
  if (!rows) {
    fail(state, LABEL_LOAD_PARKED, rows.error());
    return {};
  }
  const util::Instant now = util::now();
  std::vector<ParkedEvent> due;
  for (ParkedEvent& row : *rows) {
    if (outbox::parked_event_due(row, now)) due.push_back(std::move(row));
  }
  return due;
}

void ledger_prune(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_PRUNE);
  if (connection == nullptr) return;
  const std::string cutoff = util::to_rfc3339(util::now() - kAppliedRetention);
  auto pruned = connection->execute_with("DELETE FROM applied_events WHERE applied_at < ?", cutoff);
  if (!pruned) return fail(state, LABEL_PRUNE, pruned.error());
  if (*pruned > 0) util::log::idle("[sync] libro de eventos: {} entrada(s) podada(s)", *pruned);
}

void prune_ledger_if_due() {
  {
    std::lock_guard lock(prune_mutex());
    const auto now = prune_clock() ? prune_clock()() : std::chrono::steady_clock::now();
    auto& last = last_prune();
    if (last && now - *last < kLedgerPruneEvery) return;
    // Taken before the prune: a failed prune is not tried again within the day.
    last = now;
  }
  EventLedger ledger;
  ledger_prune(ledger);
}

std::size_t retry_parked_events(EventLedger& ledger, const ApplyContext& context) {
  std::size_t done = 0;
  for (const ParkedEvent& parked : ledger_load_parked(ledger)) {
    if (scope::switch_waiting()) break;
    if (ledger_is_applied(ledger, parked.event.id)) {
      ledger_mark_applied(ledger, parked.event);
      ++done;
      continue;
    }
    const ApplyOutcome outcome = apply(parked.event, ledger, context);
    if (outcome == ApplyOutcome::Applied || outcome == ApplyOutcome::Skipped || outcome == ApplyOutcome::Deferred) {
      ++done;
    }
  }
  if (done > 0) util::log::success("[sync] {} evento(s) aparcado(s) se aplicaron en el reintento", done);
  return done;
}

bool take_parked_wakes() { return parked_woken().exchange(false); }

void wake_parked_events(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  db::Connection* connection = connection_of(state, LABEL_WAKE);
  if (connection == nullptr) return;
  auto woken = connection->execute_with("UPDATE parked_events SET woken = 1 WHERE woken = 0");
  if (!woken) return fail(state, LABEL_WAKE, woken.error());
  if (*woken > 0) parked_woken().store(true);
}

namespace {

// The page transaction ended: its connection's level back as it was, so
// that the ledger's other writes wait for the disk as they always did.
void restore_level(EventLedger::State& state) {
  if (state.lowered_from < 0 || state.connection == nullptr) return;
  const int level = std::exchange(state.lowered_from, -1);
  if (!state.connection->set_synchronous_level(level)) drop_connection(state);
}

// With `state.mutex` held: commits the open page transaction, waiting for
// the disk unless `early`.
bool commit_page(EventLedger::State& state, bool early) {
  if (state.page_failed) {
    state.page_failed = false;
    restore_level(state);
    return false;
  }
  if (state.page) {
    const bool lowered = state.lowered_from >= 0;
    auto committed = state.page->commit();
    state.page.reset();
    if (!committed) {
      report(LABEL_PAGE, committed.error().text());
      drop_connection(state);
      return false;
    }
    state.unsynced = state.unsynced || lowered;
    restore_level(state);
  }
  if (early || !state.unsynced) return true;
  // The connection that wrote them is gone: the caller cannot count on them.
  if (state.connection == nullptr) {
    state.unsynced = false;
    return false;
  }
  // One sync for every commit of the page that did not wait: the page is
  // durable before the cursor moves past it.
  if (auto synced = db::sync_log(*state.connection); !synced) {
    report(LABEL_PAGE, synced.error().text());
    drop_connection(state);
    return false;
  }
  state.unsynced = false;
  return true;
}

}  // namespace

db::Connection* ledger_page_connection(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  if (state.page_failed) return nullptr;
  if (state.page) return state.connection;
  db::Connection* connection = connection_of(state, LABEL_PAGE);
  if (connection == nullptr) return nullptr;
  // The level is set outside the transaction (SQLite refuses it inside); a
  // connection that cannot be lowered commits waiting, as before.
  if (auto level = connection->synchronous_level(); level && *level > 1 && connection->set_synchronous_level(1)) {
    state.lowered_from = *level;
  }
  auto begun = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
  if (!begun) {
    report(LABEL_PAGE, begun.error().text());
    restore_level(state);
    return nullptr;
  }
  state.page.emplace(std::move(*begun));
  return connection;
}

bool ledger_commit_page(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  return commit_page(state, false);
}

bool ledger_commit_page_early(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  return commit_page(state, true);
}

bool ledger_page_open(EventLedger& ledger) {
  auto& state = LedgerAccess::state(ledger);
  std::lock_guard lock(state.mutex);
  return state.page.has_value() || state.page_failed;
}

namespace testing {

void reset_ledger_prune() {
  std::lock_guard lock(prune_mutex());
  last_prune().reset();
}

void set_ledger_prune_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lock(prune_mutex());
  prune_clock() = std::move(clock);
}

}  // namespace testing

}  // namespace belmo::sync
