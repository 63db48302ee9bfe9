// The zone commands of the front end ("get_zones", "get_zones_by_id",
// "create_zones", "update_zones", "delete_zones"), registered with the
// dispatcher once at start-up, before the first dispatch. Each body runs as a
// task of its invocation.
#pragma once

namespace belmo::commands {

void register_zone_commands();

}  // namespace belmo::commands
