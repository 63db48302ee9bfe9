/*
 * Registers three free functions with the scope layer by address, calling none of them itself.
 */
#include "live/hooks.hpp"

#include "live/event_source.hpp"
#include "live/legacy_drain.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"

namespace belmo::live {

void install_live_hooks() {
  // A drain that overlaps a running one returns success at once, having sent nothing.
  scope::hooks::set_drain_pending_sync(&drain_pending_sync);
  scope::hooks::set_restart_notice_channel(&restart_event_source);
  scope::hooks::set_stop_notice_channel(&stop_event_source);
}

}  // namespace belmo::live
