// After an upload: brings an entity whose remote changes waited behind its
// local ones into line with the server, and settles the deferred markers
// that no outbox row keeps any more.
//
// - `resolve_deferred_after_upload` is the outbox's follow-up of one settled
//   upload (start-up registers it): it reports the fields the server kept,
//   picks the server's side of the entity and reconciles it at once when the
//   apply lock is free, else in a background task for the business open now.
//   The server's order decides the side: a change held back behind the
//   write that the server placed after it (the write's place comes from its
//   reply) stands; the reply's own value never undoes what a pull that read
//   past the write applied; a refused update takes the server's copy.
// - `settle_orphan_deferred_markers` runs at the start of a pull pass, before
//   the pull takes the apply lock.
//
// Call from a task thread; blocking. Nothing here queues an upload.
#pragma once

#include "db/pool.hpp"
#include "records/sync_enums.hpp"
#include "sync/fetch_remote.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>

namespace belmo::outbox::hooks {
struct UploadFollowUp;
}

namespace belmo::sync {

void resolve_deferred_after_upload(const outbox::hooks::UploadFollowUp& follow_up);
void settle_orphan_deferred_markers();

// The resource an entity of the module is re-read from by id: "products",
// "orders", "suppliers", "expenses"; none for every other module.
std::optional<std::string_view> refetch_resource(records::SyncModule module);

// The uploaded payload (edit marker removed) with every member of the
// server's result written over it; the result unchanged when the payload is
// missing, not JSON or not an object.
nlohmann::json merge_server_result(std::optional<std::string_view> payload, const nlohmann::json& result);

// The server's side after a refused upload: the fetched entity, the entity
// id as a JSON string when it is gone, none when the reply held no entity,
// and `fallback` (the deferred payload) when the fetch failed.
std::optional<nlohmann::json> pick_reconcile_value(const RemoteEntityResult& fetched,
                                                   const std::optional<nlohmann::json>& fallback,
                                                   std::string_view entity_id);

// Deletes the entity's re-check marker only ("needs-reconcile"), so a
// deferred event stored meanwhile survives. A failure is logged red.
void clear_reconcile_marker(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id);

}  // namespace belmo::sync
