#include "sync/reconcile/after_upload.hpp"

#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/row_queries.hpp"
#include "http/command_error.hpp"
#include "json/bounded.hpp"
#include "outbox/base.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/entity_kind.hpp"
#include "runtime/task_pool.hpp"
#include "scope/scoped_passes.hpp"
#include "sync/apply/element.hpp"
#include "sync/apply_lock.hpp"
#include "sync/deferred.hpp"
#include "sync/reconcile/reconcile_entity.hpp"
#include "sync/shared.hpp"
#include "util/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {

namespace {

namespace log = util::log;
using records::SyncModule;

bool is_refetchable(SyncModule module) { return refetch_resource(module).has_value(); }

// The value of a settled upload that was not refused: the server's result
// merged over what went up, for an update the sequence protocol answered.
std::optional<nlohmann::json> merged_reply_value(const outbox::hooks::UploadFollowUp& follow_up) {
  if (!follow_up.reply || follow_up.op != "update") return std::nullopt;
  if (outbox::sequence_capability() != outbox::SequenceCapability::Supported) return std::nullopt;
  const nlohmann::json& reply = *follow_up.reply;
  if (!reply.is_object()) return std::nullopt;
  const auto result = reply.find("result");
  if (result == reply.end() || !result->is_object()) return std::nullopt;
  return merge_server_result(follow_up.payload, *result);
}

// Whether a record the till deleted stands here again: a remote create of
// it applied while the delete waited for its upload. (A sale's delete is its
// void: the sale stays.)
bool stands_again(const db::SharedPool& pool, SyncModule module, std::string_view entity_id) {
  if (module == SyncModule::Sale) return false;
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || kind->table.empty() || kind->id_column.empty()) return false;
  const std::string sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?{})", kind->table, kind->id_column,
                                      kind->soft_deleted ? " AND deleted_at IS NULL" : "");
  auto found = db::with_connection(pool, [&](db::Connection& c) {
    return c.query_one(sql, [](const db::Row& row) { return row.int64(0) != 0; }, entity_id);
  });
  return found && *found;
}

// Whether the deferred event stands after the write at `placed_at` in the
// server's order: the server took another till's change after this till's.
bool deferred_after(const db::SharedPool& pool, const std::optional<std::string>& event_id, std::int64_t placed_at) {
  if (!event_id) return false;
  auto seq = db::with_connection(pool, [&](db::Connection& c) {
    return c.query_optional("SELECT seq FROM applied_events WHERE event_id = ? AND seq IS NOT NULL",
                            [](const db::Row& row) { return row.int64(0); }, *event_id);
  });
  return seq && *seq && **seq > placed_at;
}

bool charged_elsewhere(const std::optional<DeferredMarker>& marker) {
  return marker && marker->event_id == db::CHARGED_ELSEWHERE_EVENT_ID;
}

// An edit of the order was refused because the server charged the order
// (the outbox left the mark): the server takes no later edit of it either,
// so the rows still queued here (the closing of this till's own charge, an
// edit after the refused one) change nothing of what the server holds, and
// the server's copy is taken at once. The mark goes once it is taken; while
// it stays, the order's last settled row, or the pull's pass over marks
// without live rows, reads the server's copy again.
void take_charged_order(const std::string& order_id) {
  auto take = [order_id] {
    auto taken = take_charged_order_from_server(order_id);
    if (!taken) {
      log::warn("[sync] no se pudo tomar del servidor el pedido cobrado {}: {}", order_id,
                http::command_error_debug_fmt(taken.error()));
      return;
    }
    auto pool = db::get_pool();
    if (!pool) return;
    auto done = db::with_connection(*pool, [&](db::Connection& c) {
      return db::clear_mark(c, records::kinds::order, order_id, db::CHARGED_ELSEWHERE_EVENT_ID);
    });
    if (!done) log::error("[sync] no se pudo limpiar la marca del pedido cobrado: {}", done.error().pool_text());
  };
  if (try_with_apply_lock(take)) return;
  const std::optional<std::string> business = db::current_business_id();
  runtime::pool().spawn_blocking([business, take] {
    scope::reconcile_entity_task(business, [&] {
      if (db::current_business_id() != business) return;
      with_apply_lock(take);
    });
  });
}

}  // namespace

std::optional<std::string_view> refetch_resource(SyncModule module) {
  const records::EntityKind* kind = records::entity_kind(module);
  if (!kind || !kind->fetched) return std::nullopt;
  return kind->path;
}

nlohmann::json merge_server_result(std::optional<std::string_view> payload, const nlohmann::json& result) {
  if (!payload) return result;
  nlohmann::json merged = json::parse_bounded(outbox::strip_edit_marker(*payload));
  if (merged.is_discarded() || !merged.is_object() || !result.is_object()) return result;
  for (const auto& [key, value] : result.items()) merged[key] = value;
  return merged;
}

std::optional<nlohmann::json> pick_reconcile_value(const RemoteEntityResult& fetched,
                                                   const std::optional<nlohmann::json>& fallback,
                                                   std::string_view entity_id) {
  if (!fetched) return fallback;
  switch (fetched->kind) {
    case RemoteEntity::Kind::Found: return fetched->record;
    case RemoteEntity::Kind::Gone: return nlohmann::json(std::string(entity_id));
    case RemoteEntity::Kind::Empty: break;
  }
  return std::nullopt;
}

void clear_reconcile_marker(const db::SharedPool& pool, std::string_view entity, std::string_view entity_id) {
  auto done = db::with_connection(pool, [&](db::Connection& c) {
    return db::clear_mark(c, entity, entity_id, db::NEEDS_RECONCILE_EVENT_ID);
  });
  if (!done) log::error("[sync] no se pudo limpiar la marca de reconciliación: {}", done.error().pool_text());
}

void resolve_deferred_after_upload(const outbox::hooks::UploadFollowUp& follow_up) {
  const auto module = outbox_entity_to_module(follow_up.entity);
  if (!module) return;
  if (follow_up.reply && !follow_up.rejected) report_conflicts(follow_up.entity, follow_up.entity_id, *follow_up.reply);
  // Other rows of the entity still go up: the last one settles the marker.
  if (outbox::has_pending_local_changes(follow_up.entity, follow_up.entity_id)) {
    if (*module == SyncModule::Order && follow_up.rejected && follow_up.op == "update") {
      if (auto pool = db::get_pool();
          pool && charged_elsewhere(load_deferred_event(*pool, follow_up.entity, follow_up.entity_id))) {
        take_charged_order(follow_up.entity_id);
      }
    }
    return;
  }

  auto pool = db::get_pool();
  if (!pool) {
    log::error("[sync] no se pudo abrir la base para reconciliar {} {}: {}", follow_up.entity, follow_up.entity_id,
               pool.error());
    return;
  }
  const std::optional<DeferredMarker> marker = load_deferred_event(*pool, follow_up.entity, follow_up.entity_id);
  const bool has_event = marker && marker->event_id != db::NEEDS_RECONCILE_EVENT_ID;
  const std::optional<nlohmann::json> deferred_payload = has_event ? marker->payload : std::nullopt;

  std::optional<nlohmann::json> value;
  std::optional<std::int64_t> reply_place;
  // The copy of the server's taken below (read now, or held back here) is
  // as new as what the pull has taken in so far.
  const std::optional<std::int64_t> cursor = config::config_snapshot().sync_seq;
  std::optional<std::int64_t> taken_at;
  if (*module == SyncModule::Ingredient) {
    // Ingredients are never reconciled with a value.
  } else if (charged_elsewhere(marker) && is_refetchable(*module)) {
    // An edit refused as charged: the server's copy, whatever row came last.
    value = pick_reconcile_value(fetch_remote_entity(*refetch_resource(*module), follow_up.entity_id), std::nullopt,
                                 follow_up.entity_id);
    if (!value) return;
    taken_at = cursor;
  } else if (follow_up.rejected) {
    // A refused update leaves here a change the server never took: the till
    // follows the server's copy, whether or not a change of it came meanwhile.
    if ((has_event || follow_up.op == "update") && is_refetchable(*module)) {
      value = pick_reconcile_value(fetch_remote_entity(*refetch_resource(*module), follow_up.entity_id),
                                   deferred_payload, follow_up.entity_id);
      // Nothing the server says can be used yet: the next pull retries.
      if (!value && has_event) return;
      taken_at = cursor;
    } else if (has_event) {
      value = deferred_payload;
    }
  } else if (follow_up.op == "finish" && has_event) {
    // The order's edit the server took before this till's charge reached
    // it: the server charged the order with it.
    value = deferred_payload;
  } else if (follow_up.op == "delete" && stands_again(*pool, *module, follow_up.entity_id)) {
    // The server has the record no more, whatever came before the delete in
    // its order: it goes here too.
    value = nlohmann::json(follow_up.entity_id);
  } else if (has_event && follow_up.placed_at && deferred_after(*pool, marker->event_id, *follow_up.placed_at)) {
    // Another till's change the server took after this till's write, held
    // back while the write was on its way: it is the server's value.
    value = deferred_payload;
    taken_at = cursor;
  } else {
    value = merged_reply_value(follow_up);
    reply_place = follow_up.placed_at;
  }

  if (!value && !has_event) {
    if (marker) clear_reconcile_marker(*pool, follow_up.entity, follow_up.entity_id);
    return;
  }

  const std::optional<std::string> business = db::current_business_id();
  ReconcileRequest request{follow_up.entity, follow_up.entity_id, std::move(value), *pool, *module, reply_place,
                           taken_at};
  const bool ran = try_with_apply_lock([&] { reconcile_order_with_server(request); });
  if (!ran) spawn_reconcile_entity(std::move(request), business);
}

}  // namespace belmo::sync
