/*
 * Turns an order into a sale of this till and then closes the order, in steps that can be
 * repeated. charge_order reads the order, refuses one already finished, asks the sales side
 * whether the sale exists and whose it is, stores the sale if there is none, and only then marks
 * the order finished. Retries meet on the sale id, which is derived from the order id alone. The
 * sale has to be stored before the order is closed: a failure in between leaves an open order
 * whose next charge finds the sale and just closes it.
 */
#include "modules/orders/charge.hpp"

#include "db/pool.hpp"
#include "http/command_error.hpp"
#include "json/write.hpp"
#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "modules/orders/try_sync.hpp"
#include "modules/sales/order_sales.hpp"
#include "modules/sales/push.hpp"
#include "modules/sales/repository.hpp"
#include "outbox/queue.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/background_task.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::orders {

namespace {

using Refusal = std::unexpected<std::string>;

constexpr std::string_view kAlreadyCharged = "ORDER_ALREADY_CHARGED: Esta orden ya fue cobrada en otra caja";
// Sent when the sale is stored but the finish failed. Its promise rests on the CloseOnly case: the
// next charge finds the sale and creates none.
constexpr std::string_view kSaleKeptOrderOpen =
    "La venta se guardó, pero no se pudo cerrar el pedido. Intenta de nuevo: no se cobra dos veces.";

std::string display(const http::CommandError& error) { return http::command_error_display_fmt(error); }

// The charge's yellow lines go to standard output.
template <class... A>
void yellow(fmt::format_string<A...> format, A&&... args) {
  util::log::line(util::log::Stream::Out, util::log::Color::Yellow, fmt::format(format, std::forward<A>(args)...));
}

// Prints the reason and gives the coded refusal the front end shows.
template <class... A>
Refusal refuse(fmt::format_string<A...> format, A&&... args) {
  yellow(format, std::forward<A>(args)...);
  return Refusal(std::string(kAlreadyCharged));
}

// EXISTS gives one row whatever the id, so an unknown order reads as not finished rather than as
// an error. The lease ends with the function.
std::expected<bool, db::DbError> order_is_finished(const db::SharedPool& pool, std::string_view id) {
  auto lease = TRY(pool->acquire());
  return lease.connection().query_one("SELECT EXISTS(SELECT 1 FROM orders WHERE id = ? AND status = 'finished')",
                                       [](const db::Row& r) { return r.int64(0) != 0; }, id);
}

// The order as a sale of this till: its items with the names and prices the
// order read gives, its destination and note, the charge's payment method;
// the store stamps the time.
records::SaleCreate sale_of_order(const records::Order& order, std::string sale_id, std::uint8_t payment_method) {
  records::SaleCreate sale;
  sale.id = std::move(sale_id);
  sale.items.reserve(order.items.size());
  for (const auto& item : order.items) {
    sale.items.push_back({item.product_id, item.quantity, item.product_price, item.product_name});
  }
  sale.destination = order.destination;
  sale.note = order.note;
  sale.payment_method = payment_method;
  return sale;
}

}  // namespace

// Depends on nothing but the order id, so each attempt for order A1 arrives at order-A1 and can
// find what an earlier one stored.
std::string order_sale_id(std::string_view order_id) { return fmt::format("order-{}", order_id); }

std::string order_finish_payload(std::uint8_t payment_method, std::string_view sale_id) {
  // Doubled braces are fmt's escape for one literal brace. The id goes through the JSON writer
  // because it may hold characters that need escaping.
  std::string out = fmt::format("{{\"paymentMethod\":{},\"saleId\":", static_cast<unsigned>(payment_method));
  json::append_json_string(out, sale_id);
  out += '}';
  return out;
}

std::expected<void, std::string> charge_order(const std::string& id, const records::OrderFinish& finish) {
  auto controller = modules::build_order_controller();
  if (!controller) return Refusal(display(controller.error()));
  auto order = services::get_by_id(*controller, id);
  if (!order) return Refusal(display(order.error()));
  const std::string sale_id = order_sale_id(id);

  auto pool = db::get_pool();
  if (!pool) return Refusal(pool.error());

  auto finished = order_is_finished(*pool, id);
  if (!finished) {
    util::log::error("No se pudo leer el estado de la orden: {}", finished.error().pool_text());
    return Refusal(display(http::CommandError::unknown()));
  }
  // Comes before the sale is looked at, so a finished order is refused even when the sale is this
  // till's own.
  if (*finished) return refuse("Orden {}: ya está cobrada (cerrada local); el cobro se rechaza", id);

  auto decision = sales::order_charge_decision(*pool, sale_id);
  if (!decision) return Refusal(display(decision.error()));
  switch (*decision) {
    case sales::OrderChargeDecision::ChargedElsewhere:
      return refuse("Orden {}: su venta {} la creó otra caja; el cobro se rechaza", id, sale_id);
    case sales::OrderChargeDecision::CloseOnly:
      yellow("Orden {}: su venta {} ya existe (cobro propio anterior), solo se cierra la orden", id, sale_id);
      break;
    case sales::OrderChargeDecision::CreateSale: {
      auto sales_controller = modules::build_sale_controller();
      if (!sales_controller) return Refusal(display(sales_controller.error()));
      auto stored = (*sales_controller)->create(sale_of_order(*order, sale_id, finish.payment_method), true);
      if (!stored) return Refusal(display(stored.error()));
      scope::spawn_create_upload([copy = std::move(*stored)]() mutable { sales::try_sync::create(std::move(copy)); });
      // The store hands back a sale of the same id that appeared meanwhile
      // unchanged: only this till's own may close the order.
      auto own = sales::is_own_order_sale(*pool, sale_id);
      if (!own) return Refusal(display(own.error()));
      if (!*own) return refuse("Orden {}: su venta {} llegó de otra caja durante el cobro; se rechaza", id, sale_id);
      break;
    }
  }

  std::string payload = order_finish_payload(finish.payment_method, sale_id);
  // The payload is used by reference here and moved into the background task below, so the finish
  // has to come first. The call gives the result and the id of the queued row, if there is one.
  auto [closed, row_id] = outbox::track_command_changes([&] { return services::finish(*controller, id, payload); });
  // Done before the result is checked, so a queued row wakes the drain even when closing failed.
  if (row_id) runtime::signal_drain();
  if (!closed) {
    util::log::error("Orden {}: venta {}, guardada pero no se pudo cerrar el pedido: {}", id, sale_id,
                     http::command_error_debug_fmt(closed.error()));
    return Refusal(std::string(kSaleKeptOrderOpen));
  }
  // Holds its own row id and order id, since the task can outlive this call and its reference
  // parameter.
  scope::spawn_background_task([row_id = row_id, id, payload = std::move(payload)]() mutable {
    try_sync::finish(row_id, std::move(id), std::move(payload));
  });
  return {};
}

}  // namespace belmo::orders
