// Installs the live layer's work in the maintenance cycle and the drain
// loop of the scope layer: the daily reconciliation pass and the legacy sync
// queue drain; and the notice channel's restart and stop behind the business
// switches and the session hand-over. Called once at start-up, before the
// jobs start.
#pragma once

namespace belmo::live {

void install_live_hooks();

}  // namespace belmo::live
