// The orders' services and controller: plain forwarding to the repository,
// results unchanged. The order commands, the start-up purge and the remote
// order events call these; `modules::build_order_controller` makes the
// controller of one call.
#pragma once

#include "modules/factories.hpp"
#include "modules/orders/repository.hpp"

#include <memory>

namespace belmo::orders {

using OrderController = std::shared_ptr<const OrderRepository>;

namespace services {
inline Result<std::vector<records::Order>> get_all(const OrderController& c) { return c->list_orders(); }
inline Result<records::Order> create(const OrderController& c, const records::OrderCreate& order) {
  return c->insert_order(order);
}
inline Result<void> delete_(const OrderController& c, std::string_view id) { return c->delete_order(id); }
inline Result<records::Order> update(const OrderController& c, std::string_view id, const records::OrderCreate& data) {
  return c->update_order(id, data);
}
inline Result<records::Order> get_by_id(const OrderController& c, std::string_view id) { return c->get_order(id); }
inline Result<void> finish(const OrderController& c, std::string_view id, const std::optional<std::string>& payload) {
  return c->finish_order(id, payload);
}
inline Result<void> purge_old_orders(const OrderController& c) { return c->purge_old_orders(); }
}  // namespace services

}  // namespace belmo::orders

namespace belmo::modules {
// The controller of one call, around the pool of database.sqlite.
inline Built<orders::OrderController> build_order_controller() { return build_on_main_pool<const orders::OrderRepository>(); }
}  // namespace belmo::modules
