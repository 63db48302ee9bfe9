// The set-up step: run once, on the main thread, before the first command is
// dispatched. It fills the process globals with the application folder and
// the shell, takes the folder's lock (a second process on the folder ends
// there, with status 1), wires the layers together (database paths, token refresh, the
// business switch's reopen of AppState, the network-recovery job, the
// sequence capability), loads the settings, opens sync.sqlite and
// database.sqlite into AppState, creates or migrates sales.sqlite, registers
// the commands and starts the background jobs. Failures of the process's own
// set-up are fatal; the jobs report their own failures and go on.
#pragma once

#include "shell/globals.hpp"

#include <functional>

namespace belmo::app {

// `window_steps` (the window's decorations and the deep links) run right
// after the globals are set, before the settings are loaded.
void setup_app(shell::AppHandle shell, const std::function<void()>& window_steps = {});

}  // namespace belmo::app
