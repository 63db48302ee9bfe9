// The places where the system's own background and synchronisation work
// enters the business scope: the hourly maintenance cycle, the start-up
// backfills, the company refreshes, the legacy queue drain entry, the sync
// pass wrapper and the entity reconciliation task. Each fixes its runner
// (read side only, the session's business, or a business captured by its
// starter) and what it reports when no session exists for the open business.
//
// The operations they run belong to subsystems built above this layer. Where
// the caller of an entry point links them (the set-up starts the maintenance
// and the backfills, the business layer its company refresh) it hands them
// in; the others are registered once at start-up through the hooks below,
// for the passes this layer starts itself. While a hook is unset (an
// operation handed in is empty) its pass does nothing and reports success.
// Hooks are copied out under a short lock and called without it; they and
// the operations handed in must not throw.
//
// Every entry point blocks its caller until its work is done: call them from
// a task thread (the long-lived ones, `periodic_sales_archive` and the
// backfills, from a blocking thread of the pool).
#pragma once

#include "http/command_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace belmo::scope {

using PassResult = std::expected<void, http::CommandError>;

// The steps of the hourly maintenance, which belong to the layers above
// (the sales history, the live layer's reconciliation, the inventory).
struct MaintenancePasses {
  std::function<PassResult()> archive_old_sales;    // copies old sales into the history
  std::function<void()> reconcile_recent_days;      // the reconciliation of the recent business days
  std::function<void()> prune_old_stock_movements;  // deletes stock movements older than 60 days
};

// The hourly maintenance task: one maintenance cycle at once, then one
// every `period` (3600 s), for ever.
[[noreturn]] void periodic_sales_archive(MaintenancePasses passes,
                                         std::chrono::seconds period = std::chrono::seconds(3600));

// One cycle of the hourly task: the archive under the read side (a failure
// prints the yellow line), the recent-days reconciliation in the session's
// business (skipped without a line when there is none), then the prune of old
// stock movements with no lock at all. Each holding of the read side is
// separate, so a switch can take place between the steps.
void run_maintenance_cycle(const MaintenancePasses& passes);

// The archive pass `archive` under the read side only: no session test, no
// scope.
PassResult archive_old_sales_locked(const std::function<PassResult()>& archive);

// Once a session of the open business exists, `backfill` (the expenses' or
// the suppliers' start-up backfill, run with outbox writes suppressed) in the
// session's business; nothing when the session went away meanwhile. One run
// of each per start of the program.
void backfill_at_start(const std::function<void()>& backfill);

// Re-reads the company identity of the open business (`reply`: the backend's
// "business" reply): `refresh` (session business B, trimmed settings business
// T, reply R) in the session's business; nothing when the settings name no
// business. The business layer hands its own refresh, so no hook is needed.
using RefreshCompanySettings =
    std::function<void(const std::string& session_business, const std::string& settings_business,
                       const nlohmann::json& reply)>;
void refresh_company_settings_task(nlohmann::json reply, const RefreshCompanySettings& refresh);

// The company and business fetch after a switch changed the data folder.
void fetch_business_after_switch();

// Launches `fetch_business_after_switch` as a task of its own.
void spawn_fetch_business_after_switch();

// The legacy queue drain for the session's business. With no session:
// "pending_sync: sin sesión para el negocio abierto, no se sube nada" and
// success. An error comes back as its debug text.
std::expected<void, std::string> drain_pending_sync_entry(const std::string& base_url);

// The sync pass: `pull` (the pull of the synchronizer, given the session's
// business) in the session's business. With no session: the yellow
// "[sync] omitido: …" line and success.
using PullInScope = std::function<PassResult(const std::string& business)>;
PassResult run_sync_pass_locked(const PullInScope& pull);

// Runs `reconcile` for the business captured when it was started (in that
// business's scope), or under the read side alone when none was captured.
// Its result is dropped.
void reconcile_entity_task(std::optional<std::string> captured, const std::function<void()>& reconcile);

namespace hooks {

// Business: the company, then the business data. Unset: nothing.
void set_sync_company_then_fetch_business(std::function<void()> hook);
// Legacy queue: replays pending_sync for business B. Unset: success.
using DrainPendingSync = std::function<PassResult(const std::string& business, const std::string& base_url)>;
void set_drain_pending_sync(DrainPendingSync hook);

namespace testing {
// Unsets every hook above.
void reset_hooks();
}  // namespace testing

}  // namespace hooks
}  // namespace belmo::scope
