// The order commands of the front end ("create_orders", "update_orders",
// "update_orders_finish", "get_orders", "get_orders_by_id",
// "delete_orders"), registered with the dispatcher once at start-up, before
// the first dispatch. Each body runs as a task of its invocation.
#pragma once

namespace belmo::commands {

void register_order_commands();

}  // namespace belmo::commands
