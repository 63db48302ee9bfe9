#include "modules/entity_push/members.hpp"

#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "modules/entity_push/frames.hpp"
#include "outbox/adoption.hpp"
#include "outbox/queue.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

namespace belmo::entity_push {
namespace {

using AdoptResult = std::expected<void, std::string>;

AdoptResult adopt_category(std::string_view local_id, std::string_view server_id) {
  auto pool = TRY(db::get_pool());
  auto done = outbox::adopt_server_category_id(pool, local_id, server_id, true);
  if (!done) return std::unexpected(http::command_error_debug_fmt(done.error()));
  return {};
}

AdoptResult adopt_product(std::string_view local_id, std::string_view server_id) {
  auto pool = TRY(db::get_pool());
  auto done = outbox::adopt_server_product_id(pool, local_id, server_id, true);
  if (!done) return std::unexpected(http::command_error_debug_fmt(done.error()));
  return {};
}

// Zones and tables adopt on a connection of their own; the create row goes
// in the same transaction.
template <auto Adopt>
AdoptResult adopt_on_connection(std::string_view entity, std::string_view local_id, std::string_view server_id) {
  auto connection = db::open_database();
  if (!connection) return std::unexpected(connection.error().text());
  auto tx = db::Transaction::begin(*connection, db::TransactionKind::Immediate);
  if (!tx) return std::unexpected(tx.error().text());
  auto cleared = outbox::delete_rows_of(*connection, entity, local_id, "create");
  if (!cleared) return std::unexpected(cleared.error().text());
  if (auto done = Adopt(*connection, local_id, server_id); !done) return std::unexpected(done.error().text());
  if (auto done = tx->commit(); !done) return std::unexpected(done.error().text());
  return {};
}

AdoptResult adopt_zone(std::string_view local_id, std::string_view server_id) {
  return adopt_on_connection<&outbox::adopt_server_zone_id>(records::kinds::zone, local_id, server_id);
}

AdoptResult adopt_table(std::string_view local_id, std::string_view server_id) {
  return adopt_on_connection<&outbox::adopt_server_table_id>(records::kinds::table, local_id, server_id);
}

// The resource of a registered kind, as the table of kinds gives it.
std::string_view kind_resource(std::string_view entity) {
  const records::EntityKind* kind = records::entity_kind_by_entity(entity);
  return kind ? kind->path : std::string_view{};
}

const EntityDescriptor kCategory{records::kinds::category, kind_resource(records::kinds::category), &adopt_category,
                                 "No se pudo reconciliar id de categoría ({} -> {}): {}", true};
const EntityDescriptor kZone{records::kinds::zone, kind_resource(records::kinds::zone), &adopt_zone,
                             "No se pudo adoptar el id del servidor para la zona ({} -> {}): {}", false};
const EntityDescriptor kTable{records::kinds::table, kind_resource(records::kinds::table), &adopt_table,
                              "No se pudo adoptar el id del servidor para la mesa ({} -> {}): {}", false};
const EntityDescriptor kProduct{records::kinds::product, kind_resource(records::kinds::product), &adopt_product,
                                "No se pudo reconciliar id de producto ({} -> {}): {}", false};
const EntityDescriptor kCustomer{records::kinds::customer, kind_resource(records::kinds::customer)};
const EntityDescriptor kSupplier{records::kinds::supplier, kind_resource(records::kinds::supplier)};

}  // namespace

namespace categories {
void create(records::Category category) { run_create<records::ReponseCreateCategoryServer>(kCategory, category); }
void update(std::optional<std::int64_t> row_id, records::Category category) {
  run_update(kCategory, row_id, category.id, json::to_json_text(category));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kCategory, row_id, id); }
}  // namespace categories

namespace zones {
void create(records::Zone zone) { run_create<records::ReponseCreateZoneServer>(kZone, zone); }
void update(std::optional<std::int64_t> row_id, records::Zone zone) {
  run_update(kZone, row_id, zone.id, json::to_json_text(zone));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kZone, row_id, id); }
}  // namespace zones

namespace tables {
void create(records::Table table) { run_create<records::ReponseCreateTableServer>(kTable, table); }
void update(std::optional<std::int64_t> row_id, records::Table table) {
  run_update(kTable, row_id, table.id, json::to_json_text(table));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kTable, row_id, id); }
}  // namespace tables

namespace products {
void create(records::Product product) { run_create<records::ReponseCreateProductServer>(kProduct, product); }
void update(std::optional<std::int64_t> row_id, records::Product product) {
  run_update(kProduct, row_id, product.id, json::to_json_text(product));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kProduct, row_id, id); }
}  // namespace products

namespace customers {
void create(records::Customer customer) { run_create<records::ReponseCreateCustomerServer>(kCustomer, customer); }
void update(std::optional<std::int64_t> row_id, records::Customer customer) {
  run_update(kCustomer, row_id, customer.id, json::to_json_text(customer));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kCustomer, row_id, id); }
}  // namespace customers

namespace suppliers {
void create(records::Supplier supplier) { run_create<records::ReponseCreateSupplierServer>(kSupplier, supplier); }
void update(std::optional<std::int64_t> row_id, records::Supplier supplier) {
  run_update(kSupplier, row_id, supplier.id, json::to_json_text(supplier));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kSupplier, row_id, id); }
}  // namespace suppliers

}  // namespace belmo::entity_push
