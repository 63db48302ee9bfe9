#include "live/hooks.hpp"

#include "live/legacy_drain.hpp"
#include "live/reconciliation.hpp"
#include "scope/scoped_passes.hpp"

namespace belmo::live {

void install_live_hooks() {
  scope::hooks::set_reconcile_recent_days(&daily_reconciliation_pass);
  scope::hooks::set_drain_pending_sync(&drain_pending_sync);
}

}  // namespace belmo::live
