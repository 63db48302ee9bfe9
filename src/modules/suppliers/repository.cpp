/*
 * Keeps the suppliers table through the shared store frames: each method supplies its SQL and
 * callbacks, and the frame supplies the connection, the transaction and the outbox row. The reads
 * that build records share one decoder, so their column lists have to stay in step.
 */
#include "modules/suppliers/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "modules/store/entity_store.hpp"
#include "records/entity_kind.hpp"
#include "util/uuid.hpp"

#include <string>

namespace belmo::suppliers {
namespace {

// The two entities differ only in the words logged when serializing fails. Deletes borrow this
// one, since their payload is the bare id and those words are not used.
constexpr modules::store::Entity kCreated{records::kinds::supplier, "No se pudo serializar el proveedor para outbox: "};
constexpr modules::store::Entity kUpdated{records::kinds::supplier, "No se pudo serializar la proveedor para outbox: "};

// Create and update call this inside their own transaction to read back what they wrote, so it
// must run on the connection they pass in.
Result<records::Supplier> select_supplier(db::Connection& c, std::string_view id) {
  return modules::store::row(c, "SELECT id, name, phone, supplies_note, note FROM suppliers WHERE id = ?;",
                             db::supplier_from_row, id);
}

}  // namespace

Result<std::vector<records::Supplier>> SupplierRepository::get_all() const {
  return modules::store::read(pool_, [](db::Connection& c) {
    return modules::store::rows(c, "SELECT id, name, phone, supplies_note, note FROM suppliers ORDER BY name;",
                                db::supplier_from_row);
  });
}

Result<std::string> SupplierRepository::get_all_json() const {
  // Being static, the hint is shared by every repository instance and kept between calls.
  static db::ListSizeHint hint;
  return modules::store::read(pool_, [](db::Connection& c) -> Result<std::string> {
    // The columns and order repeat those of get_all; changing one query alone would make the two
    // lists differ.
    auto text = db::rows_as_json_array(c, "SELECT id, name, phone, supplies_note, note FROM suppliers ORDER BY name;", json::kind_of<records::Supplier>.record(), &hint);
    if (!text) return modules::store::unknown();
    return std::move(*text);
  });
}

Result<records::Supplier> SupplierRepository::get_by_id(std::string_view id) const {
  return modules::store::read(pool_, [&](db::Connection& c) { return select_supplier(c, id); });
}

Result<records::Supplier> SupplierRepository::create(const records::SupplierCreate& x) const {
  const std::string id = x.id ? *x.id : util::new_uuid_v4();
  return modules::store::create_once(
      pool_, kCreated, id,
      [&](db::Connection& c) {
        // On a conflict the changed count is 0, which is how create_once tells a stored id from a
        // new one. Repeating a create with another name therefore returns the old name.
        return modules::store::execute(c, "Insert Supplier error: ",
                                       "INSERT INTO suppliers (id, name, phone, supplies_note, note) "
                                       "VALUES (?, ?, ?, ?, ?) ON CONFLICT(id) DO NOTHING",
                                       id, x.name, x.phone, x.supplies_note, x.note);
      },
      [&](db::Connection& c) { return select_supplier(c, id); });
}

Result<records::Supplier> SupplierRepository::update(std::string_view id, const records::Supplier& x) const {
  return modules::store::update_with_base(
      pool_, kUpdated, id,
      [&](db::Connection& c) {
        // Changing no row is not an error in itself. For an unknown id the read that follows
        // fails, so the frame returns Unknown without committing or queueing.
        return modules::store::execute(c, "Update supplier error: ",
                                       "UPDATE suppliers SET name = ?, phone = ?, supplies_note = ?, note = ? "
                                       "WHERE id = ?",
                                       x.name, x.phone, x.supplies_note, x.note, id);
      },
      [&](db::Connection& c) { return select_supplier(c, id); });
}

Result<void> SupplierRepository::remove(std::string_view id) const {
  // The changed count is ignored by the frame; only a failing statement stops the delete row from
  // being queued.
  return modules::store::delete_with_row(pool_, kCreated, id, [&](db::Connection& c) {
    return modules::store::execute(c, "Delete Supplier error: ", "DELETE FROM suppliers WHERE id = ?;", id);
  });
}

}  // namespace belmo::suppliers
