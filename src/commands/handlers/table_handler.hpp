// The table commands of the front end ("get_tables", "get_tables_by_id",
// "create_tables", "update_tables", "delete_tables"), registered with the
// dispatcher once at start-up, before the first dispatch. Each body runs as a
// task of its invocation.
#pragma once

namespace belmo::commands {

void register_table_commands();

}  // namespace belmo::commands
