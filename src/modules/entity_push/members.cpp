/*
 * Ties six kinds of record to the shared push frames. Each kind has a constant descriptor, and its
 * three functions pass that on with what the frame needs: the stored record and the reply type for
 * a create, the record's JSON text for an update, the bare id for a delete. Arguments are taken by
 * value, so a push running on a background task owns its data until it returns.
 */
#include "modules/entity_push/members.hpp"

#include "modules/entity_push/frames.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <nlohmann/json.hpp>

namespace belmo::entity_push {
namespace {

using records::SyncModule;

// These descriptors are filled during static initialisation, so the table of kinds has to be
// readable by then. The final `true` makes this the one kind here whose create reply is printed.
const EntityDescriptor kCategory =
    descriptor_of(SyncModule::Category, "No se pudo reconciliar id de categoría ({} -> {}): {}", true);
const EntityDescriptor kZone =
    descriptor_of(SyncModule::Zone, "No se pudo adoptar el id del servidor para la zona ({} -> {}): {}");
const EntityDescriptor kTable =
    descriptor_of(SyncModule::Table, "No se pudo adoptar el id del servidor para la mesa ({} -> {}): {}");
const EntityDescriptor kProduct =
    descriptor_of(SyncModule::Product, "No se pudo reconciliar id de producto ({} -> {}): {}");
// No adoption line is given for customers and suppliers. If the table of kinds made one of them
// adopt server ids, a failed adoption would log an empty line.
const EntityDescriptor kCustomer = descriptor_of(SyncModule::Customer);
const EntityDescriptor kSupplier = descriptor_of(SyncModule::Supplier);

}  // namespace

namespace categories {
// The reply type must offer `result.id` and `sync`, and the record an `id`, because `run_create`
// reads all three.
void create(records::Category category) { run_create<records::ReponseCreateCategoryServer>(kCategory, category); }
void update(std::optional<std::int64_t> row_id, records::Category category) {
  // The text holds the whole record as stored after the update, not only the changed fields.
  run_update(kCategory, row_id, category.id, json::to_json_text(category));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kCategory, row_id, id); }
}  // namespace categories

namespace zones {
void create(records::Zone zone) { run_create<records::ReponseCreateZoneServer>(kZone, zone); }
void update(std::optional<std::int64_t> row_id, records::Zone zone) {
  run_update(kZone, row_id, zone.id, json::to_json_text(zone));
}
// An empty `row_id` is passed on as it is; the outbox then decides by entity, id and op.
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kZone, row_id, id); }
}  // namespace zones

namespace tables {
void create(records::Table table) { run_create<records::ReponseCreateTableServer>(kTable, table); }
void update(std::optional<std::int64_t> row_id, records::Table table) {
  // The id goes in as a view into `table`, which lives until the frame returns.
  run_update(kTable, row_id, table.id, json::to_json_text(table));
}
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kTable, row_id, id); }
}  // namespace tables

namespace products {
void create(records::Product product) { run_create<records::ReponseCreateProductServer>(kProduct, product); }
void update(std::optional<std::int64_t> row_id, records::Product product) {
  run_update(kProduct, row_id, product.id, json::to_json_text(product));
}
// Called `remove` because `delete` is a C++ keyword.
void remove(std::optional<std::int64_t> row_id, std::string id) { run_delete(kProduct, row_id, id); }
}  // namespace products

namespace customers {
// `run_create` still hands the reply's id to `settle_create`, which ignores it for a kind that
// does not adopt and just finishes the create.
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
