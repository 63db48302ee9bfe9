// The supplier commands of the front end ("get_suppliers",
// "create_suppliers", "update_suppliers", "delete_suppliers"), registered
// with the dispatcher once at start-up, before the first dispatch. Each body
// runs as a task of its invocation.
#pragma once

namespace belmo::commands {

void register_supplier_commands();

}  // namespace belmo::commands
