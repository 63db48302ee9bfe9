/*
 * Wraps the sync, archive and maintenance passes so that each runs under the lock or business
 * scope it needs. The passes themselves come in as parameters or from a small hook table, and an
 * empty one counts as a pass with nothing to do. Those bound to the session go through
 * `in_session_scope`, whose empty result means that no pass ran. Callers that report an outcome
 * keep that case apart from a pass that failed.
 */
#include "scope/scoped_passes.hpp"

#include "config/store.hpp"
#include "http/business_identity.hpp"
#include "runtime/background.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/task_pool.hpp"
#include "scope/switch_lock.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <utility>

namespace belmo::scope {

namespace {

struct Hooks {
  std::function<void()> sync_company_then_fetch_business;
  hooks::DrainPendingSync drain_pending_sync;
};

std::mutex& pass_hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}

Hooks& hook_table() {
  static Hooks table;
  return table;
}

// The returned copy is made before the guard is released, so the hook then runs without the mutex
// and may replace hooks itself.
template <class H>
H copy_hook(H Hooks::*member) {
  std::lock_guard lock(pass_hooks_mutex());
  return hook_table().*member;
}

template <class H>
void store_hook(H Hooks::*member, H hook) {
  std::lock_guard lock(pass_hooks_mutex());
  hook_table().*member = std::move(hook);
}

// Runs `work` in the session's business; nothing when there is no session
// or no work.
void in_session_scope_run(const std::function<void()>& work) {
  (void)in_session_scope([&work](const std::string&) {
    return [&work] {
      if (work) work();
    };
  });
}

}  // namespace

PassResult archive_old_sales_locked(const std::function<PassResult()>& archive) {
  return with_switch_read_lock([&archive]() -> PassResult {
    if (!archive) return {};
    return archive();
  });
}

void run_maintenance_cycle(const MaintenancePasses& passes) {
  // Nobody waits for these passes: a command's write goes ahead of theirs.
  const runtime::BackgroundWorkScope background;
  // A failed archive is only logged, and the other two passes still run. An exception is
  // different: it leaves the cycle, skipping the passes after it, and is caught by the periodic
  // loop.
  if (PassResult archived = archive_old_sales_locked(passes.archive_old_sales); !archived) {
    util::log::warn("Archivado periódico de ventas falló: {}", archived.error());
  }
  in_session_scope_run(passes.reconcile_recent_days);
  // The prune opens the open business's database itself, outside the lock.
  if (passes.prune_old_stock_movements) passes.prune_old_stock_movements();
}

// Never returns, so it needs a thread of its own. The pause begins when a round ends: with a
// period of 3600 s and a round of 40 s, the next one starts 3640 s after the last.
void periodic_sales_archive(MaintenancePasses passes, std::chrono::seconds period) {
  // The first tick is at once, then one every period.
  for (;;) {
    try {
      run_maintenance_cycle(passes);
    } catch (...) {
      runtime::detail::report_escaped_exception("Una ronda del mantenimiento");  // the next round comes as due
    }
    std::this_thread::sleep_for(period);
  }
}

void backfill_at_start(const std::function<void()>& backfill) {
  runtime::wait_for_business_session();
  // The session may have gone again since the wait ended; the scope checks anew and then runs
  // nothing.
  in_session_scope_run(backfill);
}

void refresh_company_settings_task(nlohmann::json reply, const RefreshCompanySettings& refresh) {
  // Read before the scope is entered, so `refresh` receives both the business the scope settled on
  // and the one the settings named beforehand.
  const std::optional<std::string> stored = config::config_business_id();
  if (!stored) return;
  std::optional<std::string> settings_business = http::trimmed_business_id(*stored);
  if (!settings_business) return;
  (void)in_session_scope([&](const std::string& business) {
    // `business` is captured by value because this closure is returned and outlives the parameter;
    // the references reach only locals of the enclosing function.
    return [&, business] {
      refresh(business, *settings_business, reply);
    };
  });
}

void fetch_business_after_switch() { in_session_scope_run(copy_hook(&Hooks::sync_company_then_fetch_business)); }

void spawn_fetch_business_after_switch() {
  // A confirmed switch calls this with the write side held, so the fetch gets its own thread and
  // the caller goes on. The hook is looked up when the task runs, not here.
  runtime::pool().spawn_blocking([] { fetch_business_after_switch(); });
}

std::expected<void, std::string> drain_pending_sync_entry(const std::string& base_url) {
  std::optional<PassResult> outcome = in_session_scope([&](const std::string& business) {
    return [&, business]() -> PassResult {
      auto drain = copy_hook(&Hooks::drain_pending_sync);
      if (!drain) return {};
      return drain(business, base_url);
    };
  });
  // Two layers to unwrap: an empty optional means no session for the open business, which is no
  // error; a filled one holds the drain's own result.
  if (!outcome) {
    util::log::plain("pending_sync: sin sesión para el negocio abierto, no se sube nada");
    return {};
  }
  if (!*outcome) return std::unexpected(http::command_error_debug_fmt(outcome->error()));
  return {};
}

PassResult run_sync_pass_locked(const PullInScope& pull) {
  std::optional<PassResult> outcome = in_session_scope([&](const std::string& business) {
    return [&, business]() -> PassResult {
      if (!pull) return {};
      return pull(business);
    };
  });
  if (!outcome) {
    util::log::line(util::log::Stream::Out, util::log::Color::Yellow,
                    "[sync] omitido: la sesión no es del negocio abierto (o no hay sesión)");
    return {};
  }
  return std::move(*outcome);
}

void reconcile_entity_task(std::optional<std::string> captured, const std::function<void()>& reconcile) {
  auto run = [&] {
    if (reconcile) reconcile();
  };
  // With a captured business the work runs in its scope; without one it gets only the read side
  // and no business is set for it.
  if (captured) {
    run_in_business_scope(std::move(*captured), run);
  } else {
    with_switch_read_lock(run);
  }
}

namespace hooks {

void set_sync_company_then_fetch_business(std::function<void()> hook) {
  store_hook(&Hooks::sync_company_then_fetch_business, std::move(hook));
}
void set_drain_pending_sync(DrainPendingSync hook) { store_hook(&Hooks::drain_pending_sync, std::move(hook)); }

namespace testing {
void reset_hooks() {
  // Assigns the table directly, since `store_hook` would lock this same mutex again; both hooks go
  // in one step.
  std::lock_guard lock(pass_hooks_mutex());
  hook_table() = Hooks{};
}
}  // namespace testing

}  // namespace hooks
}  // namespace belmo::scope
