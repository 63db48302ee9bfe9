#include "sync/runner.hpp"

#include "business/company.hpp"
#include "http/command_error.hpp"
#include "outbox/neighbours.hpp"
#include "scope/background_task.hpp"
#include "scope/scoped_passes.hpp"
#include "sync/pull.hpp"
#include "sync/reconcile/after_upload.hpp"
#include "sync/resync/gate.hpp"
#include "sync/runner_state.hpp"
#include "sync/sequence_observation.hpp"

namespace belmo::sync {

std::expected<void, std::string> sync_now() {
  const scope::PassResult pass = scope::run_sync_pass_locked(&pull_in_scope);
  if (!pass) return std::unexpected(http::command_error_display_fmt(pass.error()));
  return {};
}

void install_sync_runner() {
  hooks::set_delayed_pull([](std::chrono::milliseconds rest) { schedule_pull_after_window(rest, &sync_now); });
  hooks::set_full_resync_gate(&resync::run_full_resync_if_due);
  hooks::set_orphan_marker_settling(&settle_orphan_deferred_markers);
  outbox::hooks::set_resolve_deferred_after_upload(&resolve_deferred_after_upload);
  // A list's pull runs as a job of its own for the business open at the
  // launch; its failure is dropped (the pass prints what it has to say).
  outbox::hooks::set_start_pull_job([] { scope::spawn_background_task(&sync_now); });
  business::hooks::set_company_pull(&pull_in_scope);
}

}  // namespace belmo::sync
