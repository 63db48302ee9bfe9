/*
 * Decides what a pull does with one event from a rewound window. Local tests come first, and only
 * an event that passes them all goes on to a read of the entity by id. The verdict then selects
 * one of three outcomes: count the event as applied, leave it unapplied, or apply a creation built
 * from the server's record. Remembered verdicts and two failure instants keep a long window from
 * repeating reads that would bring nothing new. The verdicts must be cleared before a retried
 * rewind, or the old answers would be used again.
 */
#include "sync/rewind.hpp"

#include "config/sync_cursor.hpp"
#include "db/main_database.hpp"
#include "outbox/rows.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "runtime/connectivity.hpp"
#include "sync/fetch_remote.hpp"
#include "sync/shared.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace belmo::sync {

namespace {

using records::SyncEventType;
using records::SyncModule;
using Decision = RewindDecision::Kind;
using SteadyClock = std::chrono::steady_clock;

// Without this gate, 20 events against a silent server could each wait out the 3 s read limit,
// about 60 s in all.
constexpr std::chrono::seconds kUnreachableGate{60};
constexpr std::chrono::seconds kFailedGate{15};

// The local table, its id column and the confirmation resource of a module.
// Fixed texts of the table of kinds: the only names the existence query is
// built with.
struct ModuleTable {
  std::string_view table;
  std::string_view id_column;
  std::optional<std::string_view> confirmation;
};

// Gives nullopt for a kind that is not queue-matched or has no table, and its events then count as
// applied. A kind that is not fetched still gets its table, but without a confirmation resource,
// so needs_server_check turns it down at its last test.
std::optional<ModuleTable> module_table(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || !kind->queue_matched || kind->table.empty()) return std::nullopt;
  std::optional<std::string_view> confirmation;
  if (kind->fetched) confirmation = kind->path;
  return ModuleTable{kind->table, kind->id_column, confirmation};
}

// ---- process-wide memory ----

using VerdictKey = std::pair<SyncModule, std::string>;

std::mutex& verdicts_mutex() {
  static std::mutex m;
  return m;
}
std::map<VerdictKey, RewindVerdict>& verdicts() {
  static std::map<VerdictKey, RewindVerdict> map;
  return map;
}

// An empty `at` means the failure has not happened, and its gate is open.
struct Stamp {
  std::mutex mutex;
  std::optional<SteadyClock::time_point> at;
};
Stamp& unreachable_at() {
  static Stamp i;
  return i;
}
Stamp& failed_at() {
  static Stamp i;
  return i;
}

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::function<SteadyClock::time_point()>& clock_override() {
  static std::function<SteadyClock::time_point()> f;
  return f;
}

// The override is copied under the lock and called after the lock is released, so a replacement
// clock may itself call set_rewind_clock without a deadlock.
SteadyClock::time_point monotonic_now() {
  std::function<SteadyClock::time_point()> f;
  {
    std::lock_guard lock(clock_mutex());
    f = clock_override();
  }
  return f ? f() : SteadyClock::now();
}

// The clock is read before the stamp's lock is taken, so the clock's mutex and a stamp's mutex are
// not held together.
void stamp(Stamp& instant) {
  const auto now = monotonic_now();
  std::lock_guard lock(instant.mutex);
  instant.at = now;
}

// The limit itself counts as old: with a 60 s gate, 59 s after the stamp still blocks and 60 s
// does not.
bool younger_than(Stamp& instant, SteadyClock::duration age) {
  const auto now = monotonic_now();
  std::lock_guard lock(instant.mutex);
  return instant.at && now - *instant.at < age;
}

std::optional<RewindVerdict> remembered(const VerdictKey& key) {
  std::lock_guard lock(verdicts_mutex());
  const auto found = verdicts().find(key);
  if (found == verdicts().end()) return std::nullopt;
  return found->second;
}

void remember(VerdictKey key, RewindVerdict verdict) {
  std::lock_guard lock(verdicts_mutex());
  verdicts()[std::move(key)] = verdict;
}

// ---- step A: the local decision ----

// Whether the event goes on to the server check; every other answer is
// "record it as applied".
bool needs_server_check(const records::Event& event, std::string& entity_id) {
  // The tests run from local knowledge to the need for a server read, and `entity_id` is written
  // only when the answer is true. A database that does not open, or a query that fails, answers
  // false.
  auto connection = db::open_database();
  if (!connection) return false;
  if (event.module == SyncModule::Company) return false;
  const auto id = records::json_entity_id(event);
  if (!id) return false;
  const auto table = module_table(event.module);
  if (!table) return false;

  const std::string exists_sql =
      fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?)", table->table, table->id_column);
  auto exists = connection->query_one(exists_sql, [](const db::Row& row) { return row.get<bool>(0); }, *id);
  // An entity that exists here is left as it is, whatever the event carries.
  if (!exists || *exists) return false;

  // An order from an earlier business day is not brought back. One whose "createdAt" is missing or
  // is not text skips this test and goes on.
  if (event.module == SyncModule::Order && event.data.is_object()) {
    const auto created = event.data.find("createdAt");
    if (created != event.data.end() && created->is_string() &&
        is_before_current_business_day(created->get_ref<const std::string&>())) {
      return false;
    }
  }
  // The entity is already missing here, so a deletion has nothing left to do. Other event types go
  // on, because the server's record can create the entity whichever of them named it.
  if (event.type == SyncEventType::DELETE) return false;

  const auto entity = module_entity_name(event.module);
  if (!entity) return false;
  // A delete row in the outbox means the entity was removed on this device; creating it again
  // would undo that.
  auto deleted_here = outbox::has_row_of(*connection, *entity, *id, "delete");
  if (!deleted_here || *deleted_here) return false;

  if (!table->confirmation) return false;
  entity_id = *id;
  return true;
}

// ---- step B: the server check ----

bool server_seq_capable() { return outbox::sequence_capability() == outbox::SequenceCapability::Supported; }

// Fills `record` only when the verdict is Alive.
RewindVerdict read_verdict(SyncModule module, std::string_view resource, const std::string& entity_id,
                           std::optional<nlohmann::json>& record) {
  // These three answers send no request and do not renew the stamps, so each gate runs from the
  // last real failure and not from the last event it held back.
  if (runtime::is_offline()) return RewindVerdict::Unreachable;
  if (younger_than(unreachable_at(), kUnreachableGate)) return RewindVerdict::Unreachable;
  if (younger_than(failed_at(), kFailedGate)) return RewindVerdict::Failed;

  auto fetched = fetch_remote_entity(resource, entity_id, kRewindConfirmLimit);
  if (!fetched) {
    const auto& error = fetched.error();
    // Only a network error or a timeout counts as no answer. Any other error is Failed and closes
    // the shorter gate.
    if (error.is(http::CommandError::Kind::Network) || error.is(http::CommandError::Kind::Timeout)) {
      stamp(unreachable_at());
      return RewindVerdict::Unreachable;
    }
    util::log::error("[sync] ventana rebobinada: error al confirmar {}/{}: {:?}", resource, entity_id, error);
    stamp(failed_at());
    return RewindVerdict::Failed;
  }
  switch (fetched->kind) {
    case RemoteEntity::Kind::Found: {
      bool alive = true;
      // An order is alive only while its status is the text "pending"; with another status, or
      // none, it is Gone. For the other modules a found record is enough.
      if (module == SyncModule::Order) {
        const auto status = fetched->record.find("status");
        alive = status != fetched->record.end() && status->is_string() && status->get_ref<const std::string&>() == "pending";
      }
      if (!alive) return RewindVerdict::Gone;
      record = std::move(fetched->record);
      return RewindVerdict::Alive;
    }
    case RemoteEntity::Kind::Gone:
      // Until the backend is known to support sequences, a Gone reply about a product is not taken
      // as proof and becomes ReadByIdMissing. An Empty reply is treated that way for every module.
      if (server_seq_capable()) return RewindVerdict::Gone;
      return module == SyncModule::Product ? RewindVerdict::ReadByIdMissing : RewindVerdict::Gone;
    case RemoteEntity::Kind::Empty: break;
  }
  return server_seq_capable() ? RewindVerdict::Gone : RewindVerdict::ReadByIdMissing;
}

}  // namespace

RewindDecision confirm_rewound_create(const records::Event& event) {
  std::string entity_id;
  if (!needs_server_check(event, entity_id)) return {Decision::SkipAsApplied, std::nullopt};
  // The dereference relies on needs_server_check having returned true, which it does only after
  // finding this table and its confirmation resource.
  const std::string_view resource = *module_table(event.module)->confirmation;

  VerdictKey key{event.module, entity_id};
  std::optional<nlohmann::json> record;
  RewindVerdict verdict;
  const auto earlier = remembered(key);
  if (earlier) {
    verdict = *earlier;
  } else {
    verdict = read_verdict(event.module, resource, entity_id, record);
    // Only these two verdicts are kept. Unreachable and Failed may change once their gates reopen,
    // and an Alive verdict would be of no use later without its record.
    if (verdict == RewindVerdict::Gone || verdict == RewindVerdict::ReadByIdMissing) remember(key, verdict);
    if (verdict == RewindVerdict::ReadByIdMissing) config::mark_seq_rewind_retry();
  }

  // A remembered verdict was already reported when it was first reached, so later events of the
  // same entity add no log line.
  const bool quiet = earlier.has_value();
  const auto name = records::debug_name(event.module);
  switch (verdict) {
    case RewindVerdict::Alive: {
      records::Event replacement = event;
      replacement.type = SyncEventType::CREATE;
      // `record` has a value here: Alive is not remembered, so it comes from a read made in this
      // call. The type becomes CREATE even when the event was of another type.
      replacement.data = std::move(*record);
      return {Decision::ApplyReplacement, std::move(replacement)};
    }
    case RewindVerdict::Gone:
    case RewindVerdict::Unreachable:
      if (!quiet) {
        util::log::warn("[sync] ventana rebobinada: {} {} no se inserta (el servidor no confirma que siga vivo)", name,
                        entity_id);
      }
      return {Decision::SkipAsApplied, std::nullopt};
    case RewindVerdict::Failed:
      if (!quiet) {
        util::log::warn("[sync] ventana rebobinada: {} {} no se inserta (el servidor respondió con error al confirmar)",
                        name, entity_id);
      }
      return {Decision::SkipAsApplied, std::nullopt};
    case RewindVerdict::ReadByIdMissing:
      if (!quiet) {
        util::log::warn(
            "[sync] ventana rebobinada: {} {} sin confirmar (el backend no tiene todavía la lectura por id nueva); se "
            "reintenta el rebobinado cuando la tenga",
            name, entity_id);
      }
      return {Decision::LeaveUnapplied, std::nullopt};
  }
  return {Decision::SkipAsApplied, std::nullopt};
}

void clear_rewind_verdicts() {
  std::lock_guard lock(verdicts_mutex());
  verdicts().clear();
}

namespace testing {

void reset_rewind_state() {
  clear_rewind_verdicts();
  for (Stamp* instant : {&unreachable_at(), &failed_at()}) {
    std::lock_guard lock(instant->mutex);
    instant->at.reset();
  }
  set_rewind_clock({});
}

void set_rewind_clock(std::function<SteadyClock::time_point()> clock) {
  std::lock_guard lock(clock_mutex());
  clock_override() = std::move(clock);
}

}  // namespace testing

}  // namespace belmo::sync
