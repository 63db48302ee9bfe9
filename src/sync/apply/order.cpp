// Remote ORDER events: CREATE stores an order opened at another till and
// prints its kitchen (and delivery) tickets, UPDATE brings the local order
// to the server's version and prints only what was added and not printed
// yet, DELETE removes it, EXTRA finishes it and makes sure the sale of the
// order ("order-" and its id) exists on this till. An order whose edit the
// server refused as charged takes the server's copy.
#include "http/db_failure.hpp"
#include "sync/shared.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "sync/apply/element.hpp"

#include "db/pool.hpp"
#include "db/row_queries.hpp"
#include "db/sales_database.hpp"
#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/repository.hpp"
#include "records/order_create.hpp"
#include "records/order_item.hpp"
#include "records/order_record.hpp"
#include "records/sale_create.hpp"
#include "records/sync_event.hpp"
#include "runtime/connectivity.hpp"
#include "shell/globals.hpp"
#include "sync/deferred.hpp"
#include "sync/fetch_remote.hpp"
#include "sync/order_diff.hpp"
#include "sync/order_tickets.hpp"
#include "sync/outcome.hpp"
#include "sync/versions.hpp"
#include "util/log.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {

namespace {

namespace log = util::log;
using http::CommandError;

void print_delivery_for(const records::Order& order, std::string_view event_name) {
  if (auto failed = print_remote_delivery_ticket(order)) {
    log::line(log::Stream::Err, log::Color::None,
              fmt::format("✗ Error al imprimir ticket de delivery (evento {}, orden #{}): {}", event_name,
                          order.order_number, *failed));
  }
}

std::expected<db::SharedPool, CommandError> business_pool() {
  auto pool = db::get_pool();
  if (!pool) return http::db_failure("", pool.error());
  return std::move(*pool);
}

// ---- CREATE ----

ApplyResult apply_create(const orders::OrderController& orders, const nlohmann::json& data) {
  auto remote = records::order_from_json_value(data);
  if (!remote) return std::unexpected(CommandError::parse_error());
  const records::OrderCreate form = order_header_copy(*remote);
  log::plain("order create {}", records::order_create_debug_fmt(form));

  // Only a missing order is a new one: an order that could not be read may
  // well be stored, and its kitchen tickets already printed.
  auto existing = orders::services::get_by_id(orders, remote->id);
  if (!existing && !existing.error().is(CommandError::Kind::NotFound)) {
    return std::unexpected(std::move(existing.error()));
  }
  const bool existed = existing.has_value();

  TRY(orders::services::create(orders, form));

  if (existed) {
    log::line(log::Stream::Out, log::Color::Yellow,
              fmt::format("[impresión] orden #{} omitida: ya existe en esta caja, su comanda ya se imprimió",
                          remote->order_number));
  } else if (!prints_suppressed() && order_prints_today(*remote)) {
    print_kitchen_delta(*remote, "evento CREATE");
    print_delivery_for(*remote, "CREATE");
  }
  emit_sync_orders();
  return {};
}

// ---- UPDATE ----

// Whether this till holds the order as charged (its status is "finished").
std::expected<bool, CommandError> charged_here(const db::SharedPool& pool, std::string_view order_id) {
  auto lease = pool->acquire();
  if (!lease) return http::db_failure("No se pudo leer el estado de la orden: ", lease.error());
  auto status = lease->connection().query_optional(
      "SELECT status FROM orders WHERE id = ?", [](const db::Row& r) { return r.get<std::optional<std::string>>(0); },
      order_id);
  if (!status) return http::db_failure("No se pudo leer el estado de la orden: ", status.error(), http::DbText::Plain);
  return status->has_value() && **status == "finished";
}

ApplyResult apply_update(const orders::OrderController& orders, const db::SharedPool& pool,
                         const nlohmann::json& data) {
  auto remote = records::order_from_json_value(data);
  if (!remote) return std::unexpected(CommandError::parse_error());
  const records::OrderCreate form = order_header_copy(*remote);

  auto old = TRY(orders::services::get_by_id(orders, remote->id));
  // An order charged here still takes the server's edit: the server refuses
  // to edit a charged order, so its edit came before this till's charge
  // reached it, and the server charged the order with it. The sale stays as
  // this till charged it, and nothing more goes to the kitchen.
  auto charged = TRY(charged_here(pool, remote->id));
  auto updated = TRY(orders::services::update(orders, remote->id, form));
  if (charged) {
    clear_printed_deltas(pool, remote->id);
    emit_sync_orders();
    return {};
  }

  // What a deferred update of this order already sent to the kitchen.
  const QuantityMap printed = load_printed_deltas(pool, remote->id);
  records::Order ticket = order_additions(old, updated);
  ticket.items = unprinted_item_delta(group_items_by_key(old.items), updated.items, printed);
  if (!printed.empty()) clear_printed_deltas(pool, remote->id);

  if (!prints_suppressed() && order_prints_today(updated)) {
    print_kitchen_delta(ticket, "evento UPDATE");
    print_delivery_for(updated, "UPDATE");
  }
  emit_sync_orders();
  return {};
}

// ---- DELETE ----

ApplyResult apply_delete(const orders::OrderController& orders, const nlohmann::json& data) {
  if (!data.is_string()) return std::unexpected(CommandError::parse_error());
  if (auto done = orders::services::delete_(orders, data.get<std::string>()); !done) return done;
  emit_sync_orders();
  return {};
}

// ---- EXTRA (finish) ----

// Whether the order has live outbox rows; a failed question counts as yes.
bool has_live_rows(const db::SharedPool& pool, std::string_view order_id) {
  auto lease = pool->acquire();
  if (!lease) return true;
  auto count = outbox::count_live_rows(lease->connection(), records::kinds::order, order_id);
  return !count || *count > 0;
}

// The server's current order, when it answers one that reads.
std::optional<records::Order> fetch_server_order(std::string_view order_id) {
  auto fetched = fetch_remote_entity(records::path_of(records::SyncModule::Order), order_id);
  if (!fetched || fetched->kind != RemoteEntity::Kind::Found) return std::nullopt;
  auto order = records::order_from_json_value(fetched->record);
  if (!order) return std::nullopt;
  return std::move(*order);
}

// The order whose sale is made: the server's when local edits or a deferred
// change may make the local copy stale (and the backend can be reached),
// else the deferred change's, else the local order.
records::Order order_to_charge(const db::SharedPool& pool, const records::Order& local) {
  std::optional<DeferredMarker> marker = load_deferred_event(pool, records::kinds::order, local.id);
  if (marker && marker->event_id == db::NEEDS_RECONCILE_EVENT_ID) marker.reset();
  const bool pending = has_live_rows(pool, local.id);
  if (!pending && !marker) return local;
  if (!runtime::is_offline()) {
    if (auto server = fetch_server_order(local.id)) return std::move(*server);
  }
  if (marker && marker->payload) {
    if (auto deferred = records::order_from_json_value(*marker->payload)) return std::move(*deferred);
  }
  return local;
}

ApplyResult apply_finish(const orders::OrderController& orders, const db::SharedPool& pool,
                         const records::Event& event) {
  auto finish = records::finish_order_from_json_value(event.data);
  if (!finish) return std::unexpected(CommandError::parse_error());

  auto local = orders::services::get_by_id(orders, finish->order_id);
  if (!local) {
    if (local.error().is(CommandError::Kind::NotFound)) {
      log::warn("Finish de orden {}: no existe localmente; se intenta traerla del servidor", finish->order_id);
    }
    return std::unexpected(std::move(local.error()));
  }
  if (auto done = orders::services::finish(orders, finish->order_id, std::nullopt); !done) return done;

  const std::string sale_id = std::string(kOrderSalePrefix) + finish->order_id;
  auto stored = TRY(sales::sale_exists_anywhere(pool, sale_id));
  if (stored) {
    emit_sync_orders();
    return {};
  }

  // Charged at another till: its sale is made here.
  const records::Order body = order_to_charge(pool, *local);
  records::SaleCreate sale;
  sale.id = sale_id;
  sale.items.reserve(body.items.size());
  for (const auto& item : body.items) {
    sale.items.push_back({item.product_id, item.quantity, item.product_price, item.product_name});
  }
  sale.destination = body.destination;
  sale.note = body.note;
  sale.payment_method = finish->payment_method;
  sale.created_at = event.created_at;
  const sales::SaleRepository repository(pool);
  TRY(repository.create(sale, false));
  emit_sync_orders();
  return {};
}

}  // namespace

ApplyResult take_charged_order_from_server(std::string_view order_id) {
  auto fetched = fetch_remote_entity(records::path_of(records::SyncModule::Order), order_id);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Gone or unreadable there: what this till holds is all there is.
  if (fetched->kind != RemoteEntity::Kind::Found) return {};
  auto server = records::order_from_json_value(fetched->record);
  if (!server) return std::unexpected(CommandError::parse_error());
  auto pool = TRY(business_pool());
  auto orders = TRY(modules::build_order_controller());
  auto local = orders::services::get_by_id(orders, order_id);
  if (!local) {
    if (local.error().is(CommandError::Kind::NotFound)) return {};
    return std::unexpected(std::move(local.error()));
  }
  const bool closed_there = remote_order_is_closed(records::SyncModule::Order, fetched->record) &&
                            fetched->record.at("status") == "finished";
  const bool closed_here = TRY(charged_here(pool, order_id));

  // The order was charged with the server's items: nothing of them goes to
  // the kitchen again, and no sale is made here (the sale belongs to the
  // till that charged the order, and this till's own charge is a copy).
  TRY(outbox::with_outbox_suppressed([&]() -> ApplyResult {
    TRY(orders::services::update(orders, order_id, order_header_copy(*server)));
    if (closed_there && !closed_here) TRY(orders::services::finish(orders, order_id, std::nullopt));
    return {};
  }));
  save_entity_version(records::SyncModule::Order, order_id, fetched->record);
  clear_printed_deltas(pool, order_id);
  log::out(log::Color::Yellow, "[sync] el pedido {} ya estaba cobrado en el servidor: se toma su copia", order_id);
  emit_sync_orders();
  return {};
}

ApplyResult apply_order_event(const records::Event& event) {
  if (event.type == records::SyncEventType::Unknown) return {};
  auto pool = TRY(business_pool());
  auto orders = TRY(modules::build_order_controller());
  switch (event.type) {
    case records::SyncEventType::CREATE: return apply_create(orders, event.data);
    case records::SyncEventType::UPDATE: return apply_update(orders, pool, event.data);
    case records::SyncEventType::DELETE: return apply_delete(orders, event.data);
    case records::SyncEventType::EXTRA: return apply_finish(orders, pool, event);
    case records::SyncEventType::Unknown: break;
  }
  return {};
}

}  // namespace belmo::sync
