/*
 * Reads and writes categories, leaving the handling of connections and errors to the shared store
 * helpers. Each write passes them its SQL as a callback, and create and update add a second
 * callback that reads the row back, so the caller gets the category as stored rather than the
 * form. The callbacks use the connection they are given, not the pool, which keeps them inside the
 * helper's work.
 */
#include "modules/categories/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/adoption.hpp"
#include "records/entity_kind.hpp"
#include "util/uuid.hpp"

#include <fmt/format.h>

#include <optional>

namespace belmo::categories {
namespace {

using http::CommandError;

constexpr modules::store::Entity kCategory{records::kinds::category};
// Both selects name the same columns and feed the same decoder, so a column added to one belongs
// in the other and in the decoder.
constexpr std::string_view kSelectAll = "SELECT id, name, orden_index FROM categories";
constexpr std::string_view kSelectById = "SELECT id, name, orden_index FROM categories WHERE id = ?";
// A repeated id leaves the stored row as it is and raises no error.
constexpr std::string_view kInsert =
    "INSERT INTO categories (id, name, orden_index) VALUES (?, ?, ?) ON CONFLICT(id) DO NOTHING";
constexpr std::string_view kUpdate = "UPDATE categories SET name = ?, orden_index = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM categories WHERE id = ?";

// A form without an order is written as 0, in updates as well as inserts.
std::int64_t orden_of(const records::CategoryCreate& form) { return form.orden_index.value_or(0); }

Result<records::Category> read_category_in_tx(db::Connection& tx, std::string_view id) {
  return modules::store::row(tx, kSelectById, db::category_from_row, id);
}

}  // namespace

Result<std::vector<records::Category>> CategoryRepository::get_all() const {
  return modules::store::read(pool_, [](db::Connection& c) {
    return modules::store::rows(c, kSelectAll, db::category_from_row);
  });
}

Result<std::string> CategoryRepository::get_all_json() const {
  // Static, so one hint is shared by all repositories and carried from one call to the next.
  static db::ListSizeHint hint;
  return modules::store::read(pool_, [](db::Connection& c) -> Result<std::string> {
    auto text = db::rows_as_json_array(c, kSelectAll, json::kind_of<records::Category>.record(), &hint);
    if (!text) return modules::store::unknown();
    return std::move(*text);
  });
}

Result<records::Category> CategoryRepository::get_by_id(std::string_view id) const {
  return modules::store::read(pool_, [&](db::Connection& c) { return read_category_in_tx(c, id); });
}

Result<records::Category> CategoryRepository::create(const records::CategoryCreate& form) const {
  // Fixed before the callbacks are built, so the insert and the read-back use the same id, whether
  // given or generated.
  const std::string id = form.id.value_or(util::new_uuid_v4());
  return modules::store::create_once(
      pool_, kCategory, id,
      [&](db::Connection& c) {
        return modules::store::execute(c, "Insert category error: ", kInsert, id, form.name, orden_of(form));
      },
      [&](db::Connection& c) { return read_category_in_tx(c, id); });
}

Result<records::Category> CategoryRepository::update(std::string_view id, const records::CategoryCreate& form) const {
  return modules::store::update_with_base(
      pool_, kCategory, id,
      [&](db::Connection& c) {
        // The id is bound last here, unlike in the insert, because its placeholder stands in the
        // WHERE clause.
        return modules::store::execute(c, "Update category order, error: ", kUpdate, form.name, orden_of(form), id);
      },
      [&](db::Connection& c) { return read_category_in_tx(c, id); });
}

Result<void> CategoryRepository::delete_(std::string_view id) const {
  return modules::store::delete_with_row(pool_, kCategory, id, [&](db::Connection& c) {
    return modules::store::execute(c, "Delete category error: ", kDelete, id);
  });
}

Result<void> CategoryRepository::reconcile_id(std::string_view old_id, std::string_view new_id) const {
  return outbox::adopt_server_category_id(pool_, old_id, new_id);
}

}  // namespace belmo::categories
