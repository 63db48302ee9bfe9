// Installs the live layer's work in the scope layer: the legacy sync queue
// drain, and the notice channel's restart and stop behind the business
// switches and the session hand-over. Called once at start-up, before the
// jobs start. (The daily reconciliation pass is handed to the hourly
// maintenance by the set-up itself.)
#pragma once

namespace belmo::live {

void install_live_hooks();

}  // namespace belmo::live
