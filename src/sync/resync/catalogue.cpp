/*
 * Brings five kinds of records in line with the server through one shared routine,
 * `run_list_step`, which each step feeds with a `ListMember` of callbacks bound to its controller.
 * The server's and the local list are read first, compared by id, and the differences then go to
 * the callbacks as creations and, with `prune`, as rewrites and removals. A failed read or
 * creation ends the step with its error, while a failed rewrite or removal is printed and passed
 * over. Categories and products make a second call after each write, which settles the link
 * between the two.
 */
#include "sync/resync/catalogue.hpp"

#include "config/api_base_url.hpp"
#include "http/typed_requests.hpp"
#include "modules/factories.hpp"
#include "modules/categories/services.hpp"
#include "modules/products/services.hpp"
#include "modules/zones/services.hpp"
#include "modules/tables/services.hpp"
#include "modules/customers/services.hpp"
#include "outbox/rows.hpp"
#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/floor.hpp"
#include "records/compare.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "sync/apply/dropped_references.hpp"
#include "sync/resync/run.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::sync::resync {
namespace {

// `Result<void>` is the same type as `StepResult`, so an error from a callback can leave the step
// unchanged.
template <class T>
using Result = std::expected<T, http::CommandError>;

using records::SyncModule;

// What one entity brings to the shared list step: how its lists are read,
// how a server record is created, rewritten and removed locally. Its kind
// names the rows the queue holds for it, what keeps a record from being
// pruned, and how its lines name it (its label: "la categoría").
template <class R>
struct ListMember {
  // Reads the server's whole list; an error here ends the step before anything is written.
  std::function<Result<std::vector<R>>()> remote;
  std::function<Result<std::vector<R>>()> local;
  // Receives a record whose id is missing from the local list; an error ends the step.
  std::function<Result<void>(const R&)> create;
  // Reached only with `prune`, and only while the outbox holds no row for the id.
  std::function<Result<void>(const R&)> update;
  std::function<Result<void>(const std::string&)> remove;
  // Must match the type `R` and the callbacks: a wrong kind would check another entity's outbox
  // rows before rewriting or removing.
  SyncModule kind;
};

// With a and b held locally and a changed b and a new c on the server, c is created; with `prune`,
// b is then rewritten and a is removed unless something here still keeps it. Without `prune`, a
// and b stay as they are.
template <class R>
StepResult run_list_step(const ListMember<R>& member, bool prune) {
  // Both lists are read before the first write, so a failure of either leaves the local records as
  // they were.
  auto remote = TRY(member.remote());
  auto local = TRY(member.local());
  const std::string_view noun = records::entity_kind(member.kind)->label;

  // Computed once, before any write: the later passes work on the lists as read.
  const records::RemoteLocalDiff<R> diff = records::diff_id_sets(local, remote);

  // An error returns at once and the records created before it stay. The next run reads the lists
  // again, so those no longer count as missing here.
  for (const R& record : diff.only_remote) {
    TRY(member.create(record));
  }
  if (!prune) return {};

  for (const R& record : diff.changed) {
    // Asked per record just before its rewrite, not once for the whole list. A pending row means a
    // local change the server's copy does not have yet, and rewriting would lose it.
    if (outbox::has_pending(member.kind, record.id)) continue;
    // One refused rewrite must not keep the remaining records from being updated, so its error is
    // only printed.
    if (auto updated = member.update(record); !updated) {
      step_line(fmt::format("Resync: no se pudo actualizar {} {}: {}", noun, record.id,
                            http::command_error_debug_fmt(updated.error())));
    }
  }

  // An empty server list says nothing about what to remove here.
  if (remote.empty() && !local.empty()) return {};

  // Only the ids are needed from here on: the filter and the removal both work by id.
  std::vector<std::string> ids;
  ids.reserve(diff.only_local.size());
  for (const R& record : diff.only_local) ids.push_back(record.id);
  // The filter drops the ids that an outbox row or a local reference still holds, so what the loop
  // sees can be shorter than the diff.
  for (const std::string& id : outbox::filter_prunable_ids(member.kind, std::move(ids))) {
    if (auto removed = member.remove(id); !removed) {
      step_line(fmt::format("Resync: no se pudo borrar {} {}: {}", noun, id,
                            http::command_error_debug_fmt(removed.error())));
    }
  }
  // Success here means that the lists were read and every creation went through; rewrites or
  // removals may still have failed with a printed line.
  return {};
}

// The list of the kind's resource read as `Body`; `unwrap` takes the
// records out of it.
template <class Body, class R>
std::function<Result<std::vector<R>>()> remote_list(SyncModule kind, std::function<std::vector<R>(Body&&)> unwrap) {
  // The path is copied into the closure, since the request is made later, when `run_list_step`
  // calls it.
  return [path = std::string(records::entity_kind(kind)->path),
          unwrap = std::move(unwrap)]() -> Result<std::vector<R>> {
    auto reply = TRY(http::api_get<Body>(config::api_base_url(), path, std::nullopt, true, http::ReplySize::List));
    return unwrap(std::move(reply));
  };
}

// For the kinds whose reply is itself the array of records: categories and customers.
template <class R>
std::vector<R> bare(std::vector<R>&& list) {
  return std::move(list);
}
// For the kinds whose reply is an object carrying the records in `result`: products, zones and
// tables.
template <class R>
std::vector<R> wrapped(records::GetAllResponse<R>&& list) {
  return std::move(list.result);
}

// The services hand back a value that the list step has no use for; this drops it and keeps the
// error, so their calls fit the callbacks.
template <class T>
Result<void> discard(Result<T> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

// The callbacks capture `c` by copy, so each holds its own handle on the controller. They are
// given by position and must follow the field order of `ListMember`.
StepResult sync_categories(bool prune) {
  auto controller = TRY(modules::build_category_controller());
  const auto& c = controller;
  ListMember<records::Category> member{
      remote_list<std::vector<records::Category>, records::Category>(SyncModule::Category, &bare<records::Category>),
      [c] { return c->get_all(); },
      [c](const records::Category& r) -> Result<void> {
        TRY(discard(categories::services::create(c, records::creation_of(r))));
        // Reached only once the category is stored, because `TRY` leaves on a failed creation. An
        // error from this call counts as a failed creation and ends the step.
        return give_category_back(r.id);
      },
      [c](const records::Category& r) -> Result<void> {
        TRY(discard(categories::services::update(c, r.id, records::creation_of(r))));
        // Repeated after a rewrite too; an error here is printed as a failed update and the step
        // goes on.
        return give_category_back(r.id);
      },
      [c](const std::string& id) { return categories::services::delete_(c, id); },
      SyncModule::Category};
  return run_list_step(member, prune);
}

StepResult sync_products(bool prune) {
  auto controller = TRY(modules::build_product_controller());
  const auto& c = controller;
  ListMember<records::Product> member{
      remote_list<records::ProductList, records::Product>(SyncModule::Product, &wrapped<records::Product>),
      [c] { return c->get_all(); },
      // What is kept of a category not here yet, as the product applier keeps it.
      [c](const records::Product& r) -> Result<void> {
        TRY(discard(products::services::create(c, records::creation_of(r))));
        // Follows the product's own write, so nothing is noted for a product that could not be
        // created.
        return note_product_category(r.id, r.category);
      },
      [c](const records::Product& r) -> Result<void> {
        TRY(discard(products::services::update(c, r.id, r)));
        // The server's copy may name another category than before, so the note is made again after
        // a rewrite.
        return note_product_category(r.id, r.category);
      },
      [c](const std::string& id) { return products::services::delete_(c, id); },
      SyncModule::Product};
  return run_list_step(member, prune);
}

// Needs no second call after a write, so the services' results go straight through `discard`.
StepResult sync_zones(bool prune) {
  auto controller = TRY(modules::build_zone_controller());
  const auto& c = controller;
  ListMember<records::Zone> member{
      remote_list<records::ZoneList, records::Zone>(SyncModule::Zone, &wrapped<records::Zone>),
      [c] { return c->get_all(); },
      [c](const records::Zone& r) { return discard(zones::services::create(c, records::creation_of(r))); },
      [c](const records::Zone& r) { return discard(zones::services::update(c, r.id, r)); },
      [c](const std::string& id) { return zones::services::delete_(c, id); },
      SyncModule::Zone};
  return run_list_step(member, prune);
}

// Creation takes only the part that `creation_of` extracts, while a rewrite passes the whole
// record along with its id.
StepResult sync_tables(bool prune) {
  auto controller = TRY(modules::build_table_controller());
  const auto& c = controller;
  ListMember<records::Table> member{
      remote_list<records::TableList, records::Table>(SyncModule::Table, &wrapped<records::Table>),
      [c] { return c->get_all(); },
      [c](const records::Table& r) {
        return discard(tables::services::create(c, records::creation_of(r)));
      },
      [c](const records::Table& r) { return discard(tables::services::update(c, r.id, r)); },
      [c](const std::string& id) { return tables::services::delete_(c, id); },
      SyncModule::Table};
  return run_list_step(member, prune);
}

// Same shape as the zones step, except that the reply is a bare array.
StepResult sync_customers(bool prune) {
  auto controller = TRY(modules::build_customer_controller());
  const auto& c = controller;
  ListMember<records::Customer> member{
      remote_list<std::vector<records::Customer>, records::Customer>(SyncModule::Customer, &bare<records::Customer>),
      [c] { return c->get_all(); },
      [c](const records::Customer& r) { return discard(customers::services::create(c, records::creation_of(r))); },
      [c](const records::Customer& r) { return discard(customers::services::update(c, r.id, r)); },
      [c](const std::string& id) { return customers::services::delete_(c, id); },
      SyncModule::Customer};
  return run_list_step(member, prune);
}

}  // namespace belmo::sync::resync
