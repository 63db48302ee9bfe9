#include "sync/reconcile/reconcile_entity.hpp"

#include "config/store.hpp"
#include "db/business_files.hpp"
#include "http/command_error.hpp"
#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "outbox/base.hpp"
#include "outbox/queue.hpp"
#include "records/order_create.hpp"
#include "records/order_record.hpp"
#include "records/sync_event.hpp"
#include "runtime/task_pool.hpp"
#include "scope/scoped_passes.hpp"
#include "shell/globals.hpp"
#include "sync/apply_lock.hpp"
#include "sync/deferred.hpp"
#include "sync/fetch_remote.hpp"
#include "sync/order_diff.hpp"
#include "sync/order_tickets.hpp"
#include "sync/outcome.hpp"
#include "sync/reconcile/after_upload.hpp"
#include "sync/reconcile/orphan_markers.hpp"
#include "sync/shared.hpp"
#include "sync/versions.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {

namespace {

namespace log = util::log;
using http::CommandError;
using records::SyncModule;

constexpr std::string_view kMergedOrderLabel = "pedido fusionado";

// The order's status on the server when it is closed there.
std::optional<std::string> closed_status(const nlohmann::json& copy) {
  if (!copy.is_object() || !remote_order_is_closed(SyncModule::Order, copy)) return std::nullopt;
  return copy.at("status").get<std::string>();
}

// NotFound: no local order; any other failure passes on.
std::expected<std::optional<records::Order>, CommandError> local_order(const orders::OrderController& orders,
                                                                       std::string_view id) {
  auto local = orders::services::get_by_id(orders, id);
  if (local) return std::optional<records::Order>(std::move(*local));
  if (local.error().is(CommandError::Kind::NotFound)) return std::optional<records::Order>();
  return std::unexpected(std::move(local.error()));
}

void finish_order_steps(const db::SharedPool& pool, std::string_view order_id) {
  clear_printed_deltas(pool, order_id);
  clear_deferred_marker(pool, records::kinds::order, order_id);
  emit_sync_orders();
}

// The server closed the order: a finished one is finished here (with the
// server's items when they read and can be taken), a canceled one deleted.
// No sale is made: the sale belongs to the till that charged the order.
ApplyResult close_local_order(const ReconcileRequest& request, const std::string& status) {
  auto orders = TRY(modules::build_order_controller());
  auto local = TRY(local_order(orders, request.entity_id));

  if (local) {
    log::out(log::Color::Yellow, "[sync] el pedido {} está {} en el servidor: se cierra local (no se reabre)",
             request.entity_id, status);
    const bool finished = status == "finished";
    std::optional<records::Order> server;
    if (finished) {
      if (auto read = records::order_from_json_value(*request.value)) {
        server = std::move(*read);
      } else {
        log::out(log::Color::Yellow,
                 "[sync] el pedido cobrado {} llegó en una forma ilegible: se cierra con los ítems locales",
                 request.entity_id);
      }
    }
    ApplyResult closed = outbox::with_outbox_suppressed([&]() -> ApplyResult {
      if (!finished) return orders::services::delete_(orders, request.entity_id);
      if (server) {
        if (auto taken = orders::services::update(orders, request.entity_id, order_header_copy(*server)); !taken) {
          log::warn(
              "[sync] no se pudieron tomar los ítems del servidor para el pedido cobrado {}: {}; se cierra con los "
              "ítems locales",
              request.entity_id, http::command_error_debug_fmt(taken.error()));
        }
      }
      return orders::services::finish(orders, request.entity_id, std::nullopt);
    });
    if (!closed) return closed;
  }
  finish_order_steps(request.pool, request.entity_id);
  return {};
}

// The server's order is still open: the local order takes its content, and
// the kitchen gets what the server has beyond the local order and beyond
// what remote changes already printed.
ApplyResult reconcile_open_order(const ReconcileRequest& request) {
  auto server = records::order_from_json_value(*request.value);
  if (!server) return std::unexpected(CommandError::parse_error());
  auto orders = TRY(modules::build_order_controller());
  auto local = TRY(local_order(orders, server->id));

  const QuantityMap local_totals = local ? group_items_by_key(local->items) : QuantityMap{};
  const QuantityMap printed = load_printed_deltas(request.pool, server->id);
  std::vector<records::OrderItem> additions = unprinted_item_delta(local_totals, server->items, printed);
  const records::OrderCreate form = order_header_copy(*server);

  TRY(outbox::with_outbox_suppressed([&] {
    return local ? orders::services::update(orders, server->id, form) : orders::services::create(orders, form);
  }));

  if (!additions.empty() && !prints_suppressed() && order_prints_today(*server)) {
    records::Order ticket = *server;
    ticket.items = std::move(additions);
    print_kitchen_delta(ticket, kMergedOrderLabel);
  }
  finish_order_steps(request.pool, server->id);
  return {};
}

ApplyResult apply_step(const ReconcileRequest& request) {
  const nlohmann::json& copy = *request.value;
  if (request.module == SyncModule::Order) {
    if (copy.is_string()) {
      clear_printed_deltas(request.pool, request.entity_id);
    } else if (copy.is_object()) {
      if (auto status = closed_status(copy)) return close_local_order(request, *status);
      return reconcile_open_order(request);
    }
  }
  return apply_with_create_fallback(reconcile_event(request.module, request.entity_id, copy));
}

}  // namespace

records::Event reconcile_event(SyncModule module, std::string_view entity_id, const nlohmann::json& value) {
  records::Event event;
  event.id = "reconcile-" + std::string(entity_id);
  event.module = module;
  event.created_at = util::to_rfc3339(util::now());
  const bool product_deleted = module == SyncModule::Product && value.is_object() &&
                               remote_order_is_closed(SyncModule::Product, value);
  if (product_deleted) {
    event.data = std::string(entity_id);
  } else {
    event.data = value;
  }
  event.type = event.data.is_string() ? records::SyncEventType::DELETE : records::SyncEventType::UPDATE;
  return event;
}

ApplyResult apply_with_create_fallback(const records::Event& event) {
  return outbox::with_outbox_suppressed([&]() -> ApplyResult {
    ApplyResult first = apply_element_event(event);
    if (first || !first.error().is(CommandError::Kind::NotFound) || event.type != records::SyncEventType::UPDATE) {
      return first;
    }
    records::Event create = event;
    create.type = records::SyncEventType::CREATE;
    return apply_element_event(create);
  });
}

void reconcile_order_with_server(const ReconcileRequest& given) {
  // Unsent local changes win; the marker waits for their upload.
  if (outbox::has_pending_local_changes(given.entity, given.entity_id)) return;
  const std::optional<std::int64_t> cursor = config::config_snapshot().sync_seq;
  std::optional<ReconcileRequest> reread;
  if (given.taken_at && cursor && *cursor != *given.taken_at) {
    // A pull took in more of the server's changes while the value waited
    // for the lock. With no queued row left, this entity's are applied as
    // they come, so the value may be older than the local row: a copy of an
    // order read before another till deleted it would bring it back. Under
    // the lock no pull moves the row again before the new copy is applied.
    if (const auto path = refetch_resource(given.module)) {
      log::notice("[sync] {} {}: el servidor cambió mientras se elegía su copia; se vuelve a leer", given.entity,
                  given.entity_id);
      std::optional<nlohmann::json> value = pick_reconcile_value(
          fetch_remote_entity(*path, given.entity_id,
                              std::chrono::duration_cast<std::chrono::milliseconds>(kOrphanRefetchTimeout)),
          std::nullopt, given.entity_id);
      // Nothing usable now: the marker stays for the next pass.
      if (!value) return;
      reread = given;
      reread->value = std::move(value);
      reread->taken_at.reset();
    }
  }
  const ReconcileRequest& request = reread ? *reread : given;
  const bool read_past = request.reply_place && cursor && *cursor > *request.reply_place;
  if (!request.value || read_past) {
    clear_deferred_marker(request.pool, request.entity, request.entity_id);
    return;
  }
  const nlohmann::json& copy = *request.value;
  if (copy.is_object()) {
    const auto local = read_entity_version(request.module, request.entity_id);
    const auto remote = payload_version(copy);
    if (local && remote && *remote < *local) {
      clear_deferred_marker(request.pool, request.entity, request.entity_id);
      return;
    }
  }
  const ApplyResult applied = apply_step(request);
  if (!applied) {
    log::warn("[sync] no se pudo reconciliar {} {} tras subir: {}", request.entity, request.entity_id,
              http::command_error_debug_fmt(applied.error()));
  } else if (copy.is_object()) {
    save_entity_version(request.module, request.entity_id, copy);
  }
  clear_deferred_marker(request.pool, request.entity, request.entity_id);
}

void reconcile_entity(const ReconcileRequest& request) {
  with_apply_lock([&] { reconcile_order_with_server(request); });
}

void reconcile_entity_in_scope(const ReconcileRequest& request, const std::optional<std::string>& captured) {
  if (db::current_business_id() != captured) {
    log::warn("[sync] reconciliación de {} {} descartada: cambió el negocio", request.entity, request.entity_id);
    return;
  }
  reconcile_entity(request);
}

void spawn_reconcile_entity(ReconcileRequest request, std::optional<std::string> captured) {
  runtime::pool().spawn_blocking([request = std::move(request), captured = std::move(captured)] {
    scope::reconcile_entity_task(captured, [&] { reconcile_entity_in_scope(request, captured); });
  });
}

}  // namespace belmo::sync
