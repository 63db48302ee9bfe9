/*
 * Compares the server's suppliers with the local ones by id and writes the differences through the
 * supplier services. Creates run first and stop the run when one fails; updates and deletes follow
 * only when pruning, and a failure in one of them is logged while the rest go on. The start-up
 * path reads the configuration and the local list, then calls the same routine without pruning.
 */
#include "modules/suppliers/sync.hpp"

#include "config/api_base_url.hpp"
#include "config/store.hpp"
#include "http/typed_requests.hpp"
#include "modules/factories.hpp"
#include "modules/suppliers/services.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "records/compare.hpp"
#include "records/entity_kind.hpp"
#include "records/supplier.hpp"
#include "records/sync_enums.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <string>
#include <vector>

namespace belmo::suppliers {
namespace {

using records::SyncModule;

// The pointer to the kind's entry is dereferenced as it comes, so the table of kinds must hold one
// for suppliers.
const std::string_view kSuppliers = records::entity_kind(SyncModule::Supplier)->path;

}  // namespace

std::expected<void, http::CommandError> sync_suppliers(bool prune) {
  auto reply = TRY(http::api_get<records::SupplierList>(config::api_base_url(), kSuppliers, std::nullopt, true,
                                                         http::ReplySize::List));
  const std::vector<records::Supplier>& remote = reply.suppliers();

  auto controller = TRY(modules::build_supplier_controller());
  auto local = TRY(services::get_all(controller));

  const records::RemoteLocalDiff<records::Supplier> diff = records::diff_id_sets(local, remote);
  for (const auto& s : diff.only_remote) {
    // A failed create returns its error from here, before any update or delete; the creates
    // already made are not undone.
    TRY(services::create(controller, records::creation_of(s)));
  }
  if (!prune) return {};

  for (const auto& s : diff.changed) {
    // A supplier with a row still waiting in the outbox keeps its local copy, or the server's
    // older one would overwrite a change not yet uploaded.
    if (outbox::has_pending(records::SyncModule::Supplier, s.id)) continue;
    if (auto updated = services::update(controller, s.id, s); !updated) {
      util::log::plain("Resync: no se pudo actualizar el proveedor {}: {}", s.id,
                       http::command_error_debug_fmt(updated.error()));
    }
  }

  // An empty server list says nothing about what to remove here.
  if (remote.empty() && !local.empty()) return {};
  // With a, b and c stored here and only a on the server, the candidates are b and c; the outbox
  // filter then decides which of them may go.
  std::vector<std::string> ids;
  ids.reserve(diff.only_local.size());
  for (const auto& s : diff.only_local) ids.push_back(s.id);
  for (const auto& id : outbox::filter_prunable_ids(records::SyncModule::Supplier, std::move(ids))) {
    // A failed delete leaves its supplier stored, and the function still returns success.
    if (auto removed = services::delete_(controller, id); !removed) {
      util::log::plain("Resync: no se pudo borrar el proveedor {}: {}", id,
                       http::command_error_debug_fmt(removed.error()));
    }
  }
  return {};
}

void backfill_suppliers() {
  outbox::with_outbox_suppressed([] {
    // A flag that was never set counts as not bootstrapped.
    if (!config::config_snapshot().bootstrapped.value_or(false)) return;
    auto controller = modules::build_supplier_controller();
    // A controller that cannot be built becomes a failed read, so the one check below reports both
    // cases.
    auto local = controller ? services::get_all(*controller)
                            : Result<std::vector<records::Supplier>>(std::unexpected(controller.error()));
    if (!local) {
      util::log::warn("No se pudo leer suppliers locales para el backfill: {}",
                      http::command_error_debug_fmt(local.error()));
      return;
    }
    if (!local->empty()) return;
    if (auto done = sync_suppliers(false); !done) {
      util::log::warn("Backfill de suppliers: no se pudo traer del servidor (se reintenta en el próximo arranque): {}",
                      http::command_error_debug_fmt(done.error()));
    }
  });
}


}  // namespace belmo::suppliers
