// The full resynchronisation gate: decides whether a run happens now (one at
// a time, none right after another run succeeded, none during the back-off
// that a failing sales download leaves), takes over the server's cursor,
// runs it with outbox writes suppressed and records the outcome in the
// business's cursor.
//
// Called by the page application of a pull pass (through the runner's gate
// hook), inside the pass's business scope and holding the read side of the
// business-switch lock. Blocking; never fails.
#pragma once

#include <functional>
#include <string>

namespace belmo::sync {
struct FullResyncRequest;
}

namespace belmo::sync::resync {

void run_full_resync_if_due(const FullResyncRequest& request);

namespace testing {
// Puts `run` in place of the full resynchronisation run (with the business
// and prune it would be given); empty restores it.
void replace_full_resync_run(std::function<bool(const std::string&, bool)> run);
}  // namespace testing

}  // namespace belmo::sync::resync
