// Orphan deferred markers: rows of remote_deferred whose entity has no live
// outbox row left, so no upload will come to settle them. The pull pass
// settles them before it takes APPLY_LOCK (`settle_orphan_deferred_markers`,
// sync/reconcile/after_upload.hpp): each is dropped, reconciled with the
// payload it kept, or reconciled with the entity re-read from the server.
// Re-reads are few per pass (at most 20, 5 s each, none after a network
// failure) and a key whose re-read failed waits 60 s, doubling up to 3600 s
// (REFETCH_BACKOFF, process-wide, never stored).
//
// Blocking; the settling runs in the task of a pull pass inside its business
// scope. The back-off map has its own mutex, held only around one look-up or
// update; any thread.
#pragma once

#include "db/db_error.hpp"
#include "db/pool.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace belmo::sync {

inline constexpr std::int64_t kOrphanMarkerLimit = 200;
inline constexpr unsigned kOrphanRefetchLimit = 20;
inline constexpr std::chrono::seconds kOrphanRefetchTimeout{5};

struct OrphanMarker {
  std::string entity;
  std::string entity_id;
  std::optional<std::string> event_id;
  std::optional<nlohmann::json> payload;  // none: NULL or not JSON
  bool has_dead_rows = false;             // a dead outbox row of the entity exists
};

// Oldest deferred_at first, at most `limit`.
std::expected<std::vector<OrphanMarker>, db::DbError> list_orphan_markers(const db::SharedPool& pool,
                                                                          std::int64_t limit);

struct MarkerAction {
  enum class Kind : std::uint8_t { Discard, ApplyStored, Refetch };
  Kind kind = Kind::Discard;
  std::string path;  // Refetch only
};

MarkerAction reconcile_action_for(std::optional<records::SyncModule> module, const OrphanMarker& marker);

// REFETCH_BACKOFF, keyed by (entity, entity_id), on the monotonic clock.
using RefetchClock = std::chrono::steady_clock;
bool refetch_is_due(const std::string& entity, const std::string& entity_id, RefetchClock::time_point now);
void record_refetch_failure(const std::string& entity, const std::string& entity_id, RefetchClock::time_point now);
void clear_refetch_backoff(const std::string& entity, const std::string& entity_id);

// One run over the orphan markers (no session or switch test: the caller's).
void reconcile_orphan_markers();

namespace testing {
void reset_refetch_backoff();
}

}  // namespace belmo::sync
