// Registers the body of every command whose subsystem exists with the
// dispatcher. Called once by the set-up step, before the first dispatch.
#pragma once

namespace belmo::commands {

void register_all_commands();

// The areas, each registering its own commands.
void register_session_commands();
void register_settings_commands();
void register_sync_commands();

}  // namespace belmo::commands
