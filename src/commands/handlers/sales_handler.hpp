// The sale commands of the front end ("create_sale", "get_sales",
// "delete_sale"), registered with the dispatcher once at start-up, before the
// first dispatch. Each body runs as a task of its invocation.
#pragma once

namespace belmo::commands {

void register_sales_commands();

}  // namespace belmo::commands
