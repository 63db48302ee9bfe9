/*
 * Walks the stored deferred markers that have no live outbox row and settles each by dropping it,
 * applying the payload it kept, or re-reading the entity from the server. The list is taken in one
 * read transaction, a pure decision step then picks the action for each marker, and the loop
 * carries it out, handing any value to `reconcile_entity`, which works under the apply lock.
 * Re-reads share a process-wide back-off map guarded by its own mutex. A marker skipped by a
 * limit, the back-off or a failed fetch stays in the table for a later pass.
 */
#include "sync/reconcile/orphan_markers.hpp"

#include "config/store.hpp"
#include "db/connection.hpp"
#include "db/row.hpp"
#include "db/row_queries.hpp"
#include "db/statement.hpp"
#include "db/transaction.hpp"
#include "http/command_error.hpp"
#include "json/bounded.hpp"
#include "outbox/rows.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/connectivity.hpp"
#include "sync/deferred.hpp"
#include "sync/fetch_remote.hpp"
#include "sync/reconcile/after_upload.hpp"
#include "sync/reconcile/reconcile_entity.hpp"
#include "sync/shared.hpp"
#include "util/backoff.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace belmo::sync {

namespace {

namespace log = util::log;
using http::CommandError;
using records::SyncModule;

// `next` is the earliest moment another re-read may start, and `failures` counts the failed ones
// since the entry was made.
struct Backoff {
  RefetchClock::time_point next;
  std::uint32_t failures = 0;
};

using BackoffKey = std::pair<std::string, std::string>;

std::mutex& backoff_mutex() {
  static std::mutex m;
  return m;
}
// Touch the map only with `backoff_mutex()` held. An entry lasts until a re-read succeeds or its
// marker is discarded.
std::map<BackoffKey, Backoff>& backoff_map() {
  static std::map<BackoffKey, Backoff> map;
  return map;
}

// 60 s doubling per failure up to the sixth (1920 s); 3600 s from the
// seventh on.
std::chrono::seconds refetch_delay(std::uint32_t failures) {
  // The second argument is the number of doublings, so `failures` is 1 or more here: 3 failures
  // give 2 doublings, 240 s. Widening before the subtraction keeps it from wrapping as unsigned.
  return util::backoff_delay({.first = std::chrono::seconds(60), .longest = std::chrono::seconds(3600)},
                             std::int64_t{failures} - 1);
}

bool is_network_failure(const CommandError& error) {
  return error.is(CommandError::Kind::Network) || error.is(CommandError::Kind::Timeout);
}

}  // namespace

std::expected<std::vector<OrphanMarker>, db::DbError> list_orphan_markers(const db::SharedPool& pool,
                                                                          std::int64_t limit) {
  return db::with_connection(pool, [&](db::Connection& c) -> std::expected<std::vector<OrphanMarker>, db::DbError> {
    // The markers are read oldest first and each is checked against the
    // queue (one indexed look-up) until `limit` orphans are found, so the
    // limit counts orphans only; a negative limit, as in SQL, is none. One
    // read transaction keeps the markers and the queue at one moment.
    auto snapshot = TRY(db::Transaction::begin(c));
    std::vector<OrphanMarker> out;
    {
      // Handed back (reset) before the commit.
      auto markers = TRY(c.cached("SELECT entity, entity_id, event_id, payload FROM remote_deferred\n"
                                  "ORDER BY deferred_at ASC"));
      while (limit < 0 || std::cmp_less(out.size(), limit)) {
        if (TRY(markers->step()) == db::Step::Done) break;
        auto cells = TRY(markers->row().get_all<std::string, std::string, std::optional<std::string>,
                                                std::optional<std::string>>());
        auto& [entity, entity_id, event_id, payload_text] = cells;
        // This look-up needs `entity` and `entity_id` intact, so it comes before they are moved
        // into the marker.
        const outbox::EntityRows queued = TRY(outbox::entity_rows(c, entity, entity_id));
        if (queued.live) continue;
        OrphanMarker marker{std::move(entity), std::move(entity_id), std::move(event_id), std::nullopt, queued.dead};
        if (payload_text) {
          // Text that does not parse leaves `payload` empty and the marker is still listed, so it
          // can be re-read or discarded.
          nlohmann::json payload = json::parse_bounded(*payload_text);
          if (!payload.is_discarded()) marker.payload = std::move(payload);
        }
        out.push_back(std::move(marker));
      }
    }
    TRY(snapshot.commit());
    return out;
  });
}

// Decides from its arguments alone, and the order of the tests matters: a module with a re-read
// path is fetched even when a usable payload is stored. What no test claims is discarded, such as
// a deferred event without dead rows in a module that cannot be re-read.
MarkerAction reconcile_action_for(std::optional<SyncModule> module, const OrphanMarker& marker) {
  using Kind = MarkerAction::Kind;
  if (!module || *module == SyncModule::Ingredient) return {Kind::Discard, {}};
  const bool recheck = marker.event_id == db::NEEDS_RECONCILE_EVENT_ID;
  if (marker.has_dead_rows && recheck) return {Kind::Discard, {}};
  if (auto path = refetch_resource(*module)) return {Kind::Refetch, std::string(*path)};
  // A settled delete left what the server holds of the record: nothing.
  if (recheck && marker.payload && marker.payload->is_string()) return {Kind::ApplyStored, {}};
  if (marker.has_dead_rows && !recheck && marker.payload) return {Kind::ApplyStored, {}};
  return {Kind::Discard, {}};
}

// A key without an entry is due at once; otherwise it is due from `next` on, that moment included.
bool refetch_is_due(const std::string& entity, const std::string& entity_id, RefetchClock::time_point now) {
  std::lock_guard lock(backoff_mutex());
  const auto found = backoff_map().find({entity, entity_id});
  return found == backoff_map().end() || now >= found->second.next;
}

void record_refetch_failure(const std::string& entity, const std::string& entity_id, RefetchClock::time_point now) {
  std::lock_guard lock(backoff_mutex());
  Backoff& entry = backoff_map()[{entity, entity_id}];
  // Stops at the maximum, since wrapping to 0 would start the delays again from the shortest.
  if (entry.failures < UINT32_MAX) ++entry.failures;
  entry.next = now + refetch_delay(entry.failures);
}

void clear_refetch_backoff(const std::string& entity, const std::string& entity_id) {
  std::lock_guard lock(backoff_mutex());
  backoff_map().erase({entity, entity_id});
}

void reconcile_orphan_markers() {
  auto pool = db::get_pool();
  if (!pool) {
    log::error("[sync] no se pudieron leer las marcas huérfanas: {}", pool.error());
    return;
  }
  // Stays empty when the listing fails, so the loop below has nothing to do.
  std::vector<OrphanMarker> markers;
  if (auto listed = list_orphan_markers(*pool, kOrphanMarkerLimit)) {
    markers = std::move(*listed);
  } else {
    log::error("[sync] no se pudieron leer las marcas huérfanas: {}", listed.error().pool_text());
  }

  // Holds back re-reads only; discards and stored payloads are still settled while offline.
  bool stop_refetch = runtime::is_offline();
  const bool seq_capable = outbox::sequence_capability() == outbox::SequenceCapability::Supported;
  unsigned fetch_count = 0;

  for (OrphanMarker& marker : markers) {
    const std::optional<SyncModule> module = outbox_entity_to_module(marker.entity);
    const MarkerAction action = reconcile_action_for(module, marker);
    std::optional<nlohmann::json> value;
    std::optional<std::int64_t> taken_at;
    switch (action.kind) {
      case MarkerAction::Kind::Discard:
        clear_deferred_marker(*pool, marker.entity, marker.entity_id);
        clear_refetch_backoff(marker.entity, marker.entity_id);
        continue;
      case MarkerAction::Kind::ApplyStored:
        value = std::move(marker.payload);
        break;
      case MarkerAction::Kind::Refetch: {
        if (stop_refetch || fetch_count >= kOrphanRefetchLimit) continue;
        if (module == SyncModule::Product && !seq_capable) continue;
        if (!refetch_is_due(marker.entity, marker.entity_id, RefetchClock::now())) continue;
        // Counted after the skips and before the call, so a skipped marker uses up none of the
        // limit while a failed fetch does.
        ++fetch_count;
        // Read before the fetch on purpose. If the cursor is 40 here and 43 once the apply lock is
        // held, a pull ran in between and the reconcile reads the entity again. Taken after the
        // fetch, it could hide such a pull and let an older copy through.
        taken_at = config::config_snapshot().sync_seq;
        const RemoteEntityResult fetched = fetch_remote_entity(
            action.path, marker.entity_id, std::chrono::duration_cast<std::chrono::milliseconds>(kOrphanRefetchTimeout));
        if (!fetched) {
          if (is_network_failure(fetched.error())) {
            // A lost connection says nothing about this entity, so its key gets no back-off; the
            // remaining re-reads of this run are skipped instead.
            stop_refetch = true;
          } else {
            // Takes the time anew, so the wait runs from the end of the fetch and not from its
            // start.
            record_refetch_failure(marker.entity, marker.entity_id, RefetchClock::now());
          }
          continue;
        }
        // A reply without an entity counts as a failure. Passed on, it would become an empty
        // value, for which the reconcile just clears the marker.
        if (fetched->kind == RemoteEntity::Kind::Empty) {
          record_refetch_failure(marker.entity, marker.entity_id, RefetchClock::now());
          continue;
        }
        clear_refetch_backoff(marker.entity, marker.entity_id);
        // An entity gone from the server comes back as its id in a JSON string, which the
        // reconcile applies as a delete.
        value = pick_reconcile_value(fetched, std::nullopt, marker.entity_id);
        break;
      }
    }
    log::notice("[sync] reconciliando {} {} (marca de diferido sin filas en la cola)", marker.entity,
                marker.entity_id);
    // `*module` is set here, because a marker without a module was discarded above. For a stored
    // payload `taken_at` is empty, so the reconcile makes no cursor comparison.
    reconcile_entity(ReconcileRequest{marker.entity, marker.entity_id, std::move(value), *pool, *module,
                                      std::nullopt, taken_at});
  }
}

void settle_orphan_deferred_markers() { reconcile_orphan_markers(); }

namespace testing {
void reset_refetch_backoff() {
  std::lock_guard lock(backoff_mutex());
  backoff_map().clear();
}
}  // namespace testing

}  // namespace belmo::sync
