#include "sync/resync/gate.hpp"

#include "sync/runner_state.hpp"

namespace belmo::sync::resync {

void run_full_resync_if_due(const FullResyncRequest&) {}

}  // namespace belmo::sync::resync
