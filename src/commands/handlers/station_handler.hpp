// The station commands of the front end ("get_stations", "create_stations",
// "update_stations", "delete_stations"), synchronous: each runs on the
// thread that delivers the invocation, on the shared database.sqlite
// connection. Registered once at start-up.
#pragma once

namespace belmo::commands {

void register_station_commands();

}  // namespace belmo::commands
