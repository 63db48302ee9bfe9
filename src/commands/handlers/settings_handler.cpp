// "get_config": the settings record as the front end reads it, its keys in
// their declared order.
#include "commands/dispatcher.hpp"
#include "commands/registration.hpp"
#include "config/config_json.hpp"

namespace belmo::commands {

void register_settings_commands() {
  register_command("get_config", [](const Arguments&) -> Reply { return config::get_config(); });
}

}  // namespace belmo::commands
