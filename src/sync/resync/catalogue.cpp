#include "sync/resync/catalogue.hpp"

#include "config/api_base_url.hpp"
#include "db/row_queries.hpp"
#include "http/typed_requests.hpp"
#include "modules/factories.hpp"
#include "outbox/rows.hpp"
#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/floor.hpp"
#include "records/compare.hpp"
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

template <class T>
using Result = std::expected<T, http::CommandError>;

// What one entity brings to the shared list step: how its lists are read,
// how a server record is created, rewritten and removed locally, and how its
// lines name it.
template <class R>
struct ListMember {
  std::function<Result<std::vector<R>>()> remote;
  std::function<Result<std::vector<R>>()> local;
  std::function<Result<void>(const R&)> create;
  std::function<Result<void>(const R&)> update;
  std::function<Result<void>(const std::string&)> remove;
  db::PrunableKind kind;
  std::string_view noun;  // "la categoría", "el producto", ...
};

template <class R>
StepResult run_list_step(const ListMember<R>& member, bool prune) {
  auto remote = TRY(member.remote());
  auto local = TRY(member.local());

  // Computed once, before any write: the later passes work on the lists as read.
  const records::RemoteLocalDiff<R> diff = records::diff_id_sets(local, remote);

  for (const R& record : diff.only_remote) {
    TRY(member.create(record));
  }
  if (!prune) return {};

  for (const R& record : diff.changed) {
    if (outbox::has_pending(member.kind, record.id)) continue;
    if (auto updated = member.update(record); !updated) {
      step_line(fmt::format("Resync: no se pudo actualizar {} {}: {}", member.noun, record.id,
                            http::command_error_debug_fmt(updated.error())));
    }
  }

  // An empty server list says nothing about what to remove here.
  if (remote.empty() && !local.empty()) return {};

  std::vector<std::string> ids;
  ids.reserve(diff.only_local.size());
  for (const R& record : diff.only_local) ids.push_back(record.id);
  for (const std::string& id : outbox::filter_prunable_ids(member.kind, std::move(ids))) {
    if (auto removed = member.remove(id); !removed) {
      step_line(fmt::format("Resync: no se pudo borrar {} {}: {}", member.noun, id,
                            http::command_error_debug_fmt(removed.error())));
    }
  }
  return {};
}

// The list of `path` read as `Body`; `unwrap` takes the records out of it.
template <class Body, class R>
std::function<Result<std::vector<R>>()> remote_list(std::string path,
                                                    std::function<std::vector<R>(Body&&)> unwrap) {
  return [path = std::move(path), unwrap = std::move(unwrap)]() -> Result<std::vector<R>> {
    auto reply = TRY(http::api_get<Body>(config::api_base_url(), path, std::nullopt, true));
    return unwrap(std::move(reply));
  };
}

template <class R>
std::vector<R> bare(std::vector<R>&& list) {
  return std::move(list);
}
template <class R>
std::vector<R> wrapped(records::GetAllResponse<R>&& list) {
  return std::move(list.result);
}

template <class T>
Result<void> discard(Result<T> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

records::CustomerCreate customer_creation(const records::Customer& c) {
  return {c.id,
          c.name,
          c.identification_number,
          c.dv,
          c.email,
          c.document_type_id,
          c.organization_type_id,
          c.type_liability_id,
          c.municipality_id,
          c.municipality_code,
          c.regime_type_id,
          c.missing_fields,
          c.invoice_available,
          c.phone,
          c.address,
          c.note};
}

records::ProductCreate product_creation(const records::Product& p) {
  return {p.id, p.name, p.price, p.code, p.delivery_price, p.category, p.orden_index, p.station_id};
}

}  // namespace

StepResult sync_categories(bool prune) {
  auto controller = TRY(modules::build_category_controller());
  const auto& c = controller;
  auto form = [](const records::Category& r) { return records::CategoryCreate{r.id, r.name, r.orden_index}; };
  ListMember<records::Category> member{
      remote_list<std::vector<records::Category>, records::Category>("categories", &bare<records::Category>),
      [c] { return c->get_all(); },
      [c, form](const records::Category& r) { return discard(categories::services::create(c, form(r))); },
      [c, form](const records::Category& r) { return discard(categories::services::update(c, r.id, form(r))); },
      [c](const std::string& id) { return categories::services::delete_(c, id); },
      db::PrunableKind::Category,
      "la categoría"};
  return run_list_step(member, prune);
}

StepResult sync_products(bool prune) {
  auto controller = TRY(modules::build_product_controller());
  const auto& c = controller;
  ListMember<records::Product> member{
      remote_list<records::ProductList, records::Product>("products", &wrapped<records::Product>),
      [c] { return c->get_all(); },
      [c](const records::Product& r) { return discard(products::services::create(c, product_creation(r))); },
      [c](const records::Product& r) { return discard(products::services::update(c, r.id, r)); },
      [c](const std::string& id) { return products::services::delete_(c, id); },
      db::PrunableKind::Product,
      "el producto"};
  return run_list_step(member, prune);
}

StepResult sync_zones(bool prune) {
  auto controller = TRY(modules::build_zone_controller());
  const auto& c = controller;
  ListMember<records::Zone> member{
      remote_list<records::ZoneList, records::Zone>("zones", &wrapped<records::Zone>),
      [c] { return c->get_all(); },
      [c](const records::Zone& r) { return discard(zones::services::create(c, records::ZoneCreate{r.id, r.name})); },
      [c](const records::Zone& r) { return discard(zones::services::update(c, r.id, r)); },
      [c](const std::string& id) { return zones::services::delete_(c, id); },
      db::PrunableKind::Zone,
      "la zona"};
  return run_list_step(member, prune);
}

StepResult sync_tables(bool prune) {
  auto controller = TRY(modules::build_table_controller());
  const auto& c = controller;
  ListMember<records::Table> member{
      remote_list<records::TableList, records::Table>("tables", &wrapped<records::Table>),
      [c] { return c->get_all(); },
      [c](const records::Table& r) {
        return discard(tables::services::create(c, records::TableCreate{r.id, r.name, r.zone_id}));
      },
      [c](const records::Table& r) { return discard(tables::services::update(c, r.id, r)); },
      [c](const std::string& id) { return tables::services::delete_(c, id); },
      db::PrunableKind::Table,
      "la mesa"};
  return run_list_step(member, prune);
}

StepResult sync_customers(bool prune) {
  auto controller = TRY(modules::build_customer_controller());
  const auto& c = controller;
  ListMember<records::Customer> member{
      remote_list<std::vector<records::Customer>, records::Customer>("customers", &bare<records::Customer>),
      [c] { return c->get_all(); },
      [c](const records::Customer& r) { return discard(customers::services::create(c, customer_creation(r))); },
      [c](const records::Customer& r) { return discard(customers::services::update(c, r.id, r)); },
      [c](const std::string& id) { return customers::services::delete_(c, id); },
      db::PrunableKind::Customer,
      "el cliente"};
  return run_list_step(member, prune);
}

}  // namespace belmo::sync::resync
