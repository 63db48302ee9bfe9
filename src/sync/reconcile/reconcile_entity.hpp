// Reconciliation of one entity with the server's copy after its upload: the
// local copy follows the server unless the entity still has unsent changes
// or the server's copy is older than the local row. Orders are closed when
// the server closed them (no sale is made here) or take the server's content,
// printing only the kitchen additions nobody has printed yet ("pedido
// fusionado"); every other entity receives the server's copy as a remote
// event. Every write runs with outbox writes suppressed, so reconciling
// never queues an upload; the entity's deferred marker is removed at the end.
//
// - `reconcile_order_with_server` runs in the caller's task and expects the
//   caller to hold APPLY_LOCK (sync/apply_lock.hpp);
// - `reconcile_entity` takes APPLY_LOCK itself, waiting for it;
// - `spawn_reconcile_entity` hands the work to a background task for the
//   business open at the hand-over, dropped when another business is open
//   by the time it runs.
//
// Blocking; call from a task thread inside the business scope. Nothing here
// reports an error to its caller: failures are logged.
#pragma once

#include "db/pool.hpp"
#include "records/sync_enums.hpp"
#include "sync/apply/element.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace belmo::records {
struct Event;
}

namespace belmo::sync {

// What one reconciliation works on. `value`: an object is the server's state
// of the entity, a JSON string (the entity id) its removal on the server,
// none means nothing to apply (only the marker goes).
struct ReconcileRequest {
  std::string entity;  // outbox entity name ("order", "product", ...)
  std::string entity_id;
  std::optional<nlohmann::json> value;
  db::SharedPool pool;  // the open business's database.sqlite
  records::SyncModule module = records::SyncModule::Unknown;
  // For a value from a write's reply, the write's place in the server's
  // order: once the pull has read past it, what came after the write is
  // here already and the value would undo it.
  std::optional<std::int64_t> reply_place;
  // For a value that stands for the server's copy as it was read (a fetch,
  // or a change held back here), the sync cursor when it was taken: a pull
  // that moved the cursor since may have applied a later change of the
  // entity, which the value would undo.
  std::optional<std::int64_t> taken_at;
};

// Caller holds APPLY_LOCK. A value taken before the cursor last moved is
// read again from the server first, for the kinds that are read by id; when
// that read gives nothing the marker stays for a later pass.
void reconcile_order_with_server(const ReconcileRequest& request);

// `reconcile_order_with_server` under APPLY_LOCK (waiting for it; directly
// when the task already holds it).
void reconcile_entity(const ReconcileRequest& request);

// Starts the background reconciliation on a blocking thread of the pool for
// `captured` (the business open when the work was handed over) and returns.
void spawn_reconcile_entity(ReconcileRequest request, std::optional<std::string> captured);

// The body of that task, run in the task's business scope: compares the open
// business with `captured` (both none count as equal), drops the work with a
// yellow line when they differ, else runs `reconcile_entity`.
void reconcile_entity_in_scope(const ReconcileRequest& request, const std::optional<std::string>& captured);

// Applies a remote event with outbox writes suppressed; an UPDATE refused
// with NotFound (the entity is missing here) is applied again as a CREATE.
ApplyResult apply_with_create_fallback(const records::Event& event);

// The event that carries a non-order server copy into the appliers: id
// "reconcile-{entity_id}", DELETE for a JSON string (and for a product whose
// copy says "deleted": true, with the entity id as its data), else UPDATE;
// createdAt now, no seq, no author.
records::Event reconcile_event(records::SyncModule module, std::string_view entity_id, const nlohmann::json& value);

}  // namespace belmo::sync
