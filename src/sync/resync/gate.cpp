/*
 * Lets a full resynchronisation through only when none has succeeded and no back-off is running,
 * then records how it ended. The request's cursor and prune wish are taken first, and the
 * remaining checks happen under the lock, so a pass that waited sees what the previous one
 * recorded. After the run, parked events are woken whether it succeeded or not.
 */
#include "sync/resync/gate.hpp"

#include "config/business_settings.hpp"
#include "config/store.hpp"
#include "config/sync_cursor.hpp"
#include "outbox/queue.hpp"
#include "sync/ledger.hpp"
#include "sync/resync/run.hpp"
#include "sync/runner_state.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <mutex>

namespace belmo::sync::resync {
namespace {

using Run = std::function<bool(const std::string&, bool)>;

// FULL_RESYNC_LOCK: one run at a time across every pass.
std::mutex& full_resync_lock() {
  static std::mutex lock;
  return lock;
}

std::mutex& run_override_mutex() {
  static std::mutex m;
  return m;
}
Run& run_override() {
  static Run run;
  return run;
}

// The replacement is copied under the mutex and called after its release, so it can itself call
// `replace_full_resync_run` without deadlocking.
bool run_now(const std::string& business, bool prune) {
  Run replaced;
  {
    std::lock_guard lock(run_override_mutex());
    replaced = run_override();
  }
  if (replaced) return replaced(business, prune);
  return run_full_resync(business, prune);
}

// A run that did not finish leaves `bootstrapped` and the pending prune untouched, so a later pass
// tries again.
void record_outcome(bool done, bool prune) {
  if (done) {
    config::ConfigUpdate update;
    update.bootstrapped = true;
    config::apply_settings_update(update);
    config::clear_bootstrap_backoff();
    // A run without `prune` leaves stale records in place, so it must not clear the request for
    // one.
    if (prune) config::set_resync_prune_pending(false);
    return;
  }
  // `exchange` reads the flag and lowers it in one step, so a sales failure is reported once and
  // does not colour the message of a later run.
  if (sales_bootstrap_failed().exchange(false)) {
    util::log::out(util::log::Color::Yellow,
                   "Full resync: no se pudieron traer las ventas; el bootstrap no se da por hecho y se rehace en la "
                   "próxima pasada");
  } else {
    util::log::out(util::log::Color::Yellow,
                   "Full resync: la sesión cambió de negocio a mitad del bootstrap; se retoma cuando vuelva a estar "
                   "alineada");
  }
}

}  // namespace

void run_full_resync_if_due(const FullResyncRequest& request) {
  // The server's cursor is taken over even when no run follows.
  if (request.page_cursor) config::reset_bootstrap_from_seq(*request.page_cursor);
  // A prune still pending from an earlier pass counts even when this request does not ask for one;
  // an unset value counts as false.
  const bool prune = request.resync_required || config::config_snapshot().resync_prune_pending.value_or(false);

  // Held until the outcome is recorded; released earlier, a waiting pass could find `bootstrapped`
  // still unset and run again.
  std::lock_guard lock(full_resync_lock());
  if (config::config_snapshot().bootstrapped.value_or(false)) {
    util::log::idle("Full resync: omitido, otra corrida ya trajo el catálogo");
    return;
  }
  if (const auto until = config::bootstrap_backoff_until()) {
    util::log::idle("Full resync: en espera hasta {} (la descarga de ventas viene fallando)",
                    util::to_rfc3339(*until));
    return;
  }
  util::log::plain("Full resync: trayendo catálogo completo por REST (D3.3){}",
                   prune ? " con poda de lo que ya no existe en el servidor" : "");

  const bool done = outbox::with_outbox_suppressed([&] { return run_now(request.business, prune); });
  // What the run brought, even in part, may be what a parked event lacks.
  EventLedger ledger;
  wake_parked_events(ledger);
  record_outcome(done, prune);
}

namespace testing {

void replace_full_resync_run(std::function<bool(const std::string&, bool)> run) {
  std::lock_guard lock(run_override_mutex());
  run_override() = std::move(run);
}

}  // namespace testing

}  // namespace belmo::sync::resync
