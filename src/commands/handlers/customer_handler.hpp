// The customer commands of the front end ("get_customers",
// "create_customers", "update_customers", "delete_customers"), registered
// with the dispatcher once at start-up, before the first dispatch. Each body
// runs as a task of its invocation.
#pragma once

namespace belmo::commands {

void register_customer_commands();

}  // namespace belmo::commands
