// Sales made from orders. Charging an order makes a sale whose id is
// "order-" followed by the order's id (compared byte for byte); only the till
// that charged it uploads it. That till marks the sale in own_order_sales
// when it records it; copies of other tills' order sales arrive from the
// backend without the mark.
//
// The pool queries block their task thread and take a pooled connection of
// their own; the rest are pure functions. Any thread. The connection form of
// the own set is outbox::own_order_sale_ids, and the cashier's notice of a
// copy dropped by the backend is outbox::notify_sale_duplicate_dropped.
#pragma once

#include "db/pool.hpp"
#include "http/command_error.hpp"

#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace belmo::sales {

using OwnOrderSales = std::set<std::string, std::less<>>;

// Whether own_order_sales holds the sale; Unknown after the red line
// "No se pudo leer own_order_sales: {}".
std::expected<bool, http::CommandError> is_own_order_sale(const db::SharedPool& pool, std::string_view sale_id);
// Every sale id of own_order_sales (same failure).
std::expected<OwnOrderSales, http::CommandError> own_order_sale_ids(const db::SharedPool& pool);
// Whether the hot sales table holds the sale; Unknown after the red line.
std::expected<bool, http::CommandError> sale_exists(const db::SharedPool& pool, std::string_view sale_id);

// What charging an order may do, by its sale ("order-" + the order's id):
// store it and close the order (it exists nowhere), only close the order (it
// exists and this till stored it), or refuse (another till made it).
enum class OrderChargeDecision { CreateSale, CloseOnly, ChargedElsewhere };

// Whether the sale is in the hot sales table of `main` or, when not there,
// in the history's sales.sqlite of the open business. A failure of either
// file is sale_exists's red line and Unknown ("No se pudo consultar si
// existe la venta {}: {}" for a history that cannot be opened), never "no
// sale": an archived sale taken for a missing one would be stored again.
std::expected<bool, http::CommandError> sale_exists_anywhere(const db::SharedPool& main, std::string_view sale_id);
// sale_exists_anywhere, then is_own_order_sale on `main` when it exists
// (their failures as they give them).
std::expected<OrderChargeDecision, http::CommandError> order_charge_decision(const db::SharedPool& main,
                                                                           std::string_view sale_id);

// An "order-" sale that is not in the own set (every one when it is empty).
bool is_foreign_order_sale(std::string_view sale_id, const OwnOrderSales& own);
// A queued create of a foreign order sale.
bool is_foreign_order_sale_create(std::string_view entity, std::string_view op, std::string_view entity_id,
                                  const OwnOrderSales& own);
// For entity "sale": the payload with "orderId" added from an "order-" id
// (outbox::add_order_id_from_id_prefix); any other entity's payload as given.
std::string patch_order_id(std::string_view entity, std::string_view payload);

}  // namespace belmo::sales
