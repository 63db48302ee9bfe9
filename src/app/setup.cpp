#include "app/setup.hpp"

#include "app/app_state.hpp"
#include "app/drain_loop.hpp"
#include "app/jobs.hpp"
#include "app/legacy_history_commands.hpp"
#include "business/business_records.hpp"
#include "business/reconfirmation.hpp"
#include "commands/registration.hpp"
#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/business_switch.hpp"
#include "db/main_database.hpp"
#include "db/sales_database.hpp"
#include "db/sync_database.hpp"
#include "http/session_refresh.hpp"
#include "live/hooks.hpp"
#include "live/reconciliation.hpp"
#include "modules/expenses/resync.hpp"
#include "modules/history/archive_pass.hpp"
#include "modules/sales/void_rejected.hpp"
#include "modules/stock_movements/listing.hpp"
#include "modules/suppliers/sync.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "scope/scoped_passes.hpp"
#include "sync/runner.hpp"
#include "sync/sequence_observation.hpp"
#include "runtime/task_pool.hpp"
#include "shell/folder_lock.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace belmo::app {

void setup_app(shell::AppHandle shell, const std::function<void()>& window_steps) {
  shell::init_globals(shell::resolve_app_data_dir(), std::move(shell));
  // One process per data folder, before anything of it is read or written:
  // a second one would drain the same upload queue. A second window has
  // handed its links to the first before it comes here.
  shell::hold_folder_lock_for_process(shell::app_dir());
  // What an older installation left readable to other users is closed
  // before anything is read or written.
  if (const auto* dir = shell::try_app_dir()) util::tighten_private_tree(*dir);
  if (window_steps) window_steps();
  config::load_config();

  db::install_db_path_resolver();
  http::install_http_hooks();
  db::set_reopen_databases_hook([] { app_state().reopen_databases(); });
  outbox::install_network_recovery_job();
  outbox::install_sequence_capability_listener(&sync::note_write_seq);
  sales::install_void_hooks();
  live::install_live_hooks();
  business::install_business_hooks();
  business::install_reconfirmation_hooks();
  sync::install_sync_runner();

  auto sync = db::init_sync_db();
  if (!sync) util::fatal("La preparación de la aplicación falló: " + sync.error().text());
  app_state().store_db_sync(std::move(*sync));
  auto main = db::open_database();
  if (!main) util::fatal("La preparación de la aplicación falló: " + main.error().text());
  app_state().store_db(std::move(*main));
  if (auto sales = db::init_sales_database(); !sales) {
    util::fatal("No se pudo preparar la base de datos de ventas: " + sales.error());
  }

  commands::register_all_commands();
  register_legacy_history_commands();

  util::log::success("Aplicación iniciada correctamente");
  // The start's jobs each get a thread of their own, or the start ends with
  // its line: queued for a thread that never comes (the address space has no
  // room for another stack), the queue's migration would never end, and
  // every command that waits for it would wait with it.
  const auto start_job = [](std::function<void()> job) {
    if (auto started = runtime::pool().spawn_blocking_or_fail(std::move(job)); !started) {
      util::fatal("No se pudo iniciar un hilo para trabajo bloqueante: ", started.error());
    }
  };
  start_job(outbox_migration_job);
  // The hourly maintenance's first round follows the start-up tidying on the
  // same thread, so that the two archive passes never run side by side.
  start_job([] {
    try {
      archive_at_start(&history::archive_old_sales);
    } catch (...) {
      runtime::detail::report_escaped_exception("El archivado de inicio");  // the hourly rounds still follow
    }
    scope::periodic_sales_archive({.archive_old_sales = &history::archive_old_sales,
                                   .reconcile_recent_days = &live::daily_reconciliation_pass,
                                   .prune_old_stock_movements = &stock_movements::prune_kardex});
  });
  util::log::success("Proceso de archivado de ventas iniciado");
  start_job([] { drain_loop(real_drain_loop_steps()); });
  util::log::success("Drenaje de la cola de sincronización iniciado (por eventos)");
  start_job([] { scope::backfill_at_start(&suppliers::backfill_suppliers); });
  start_job([] { scope::backfill_at_start(&expenses::backfill_expenses); });
  util::log::success("Mantenimiento diario iniciado (archivado + reconciliación)");
}

}  // namespace belmo::app
