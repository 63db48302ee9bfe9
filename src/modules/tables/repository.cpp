/*
 * Reads and writes table rows by handing SQL to the shared entity store, which runs it on a
 * connection of the pool. Create and update pass two callbacks, one that changes the row and one
 * that reads it back, while a delete passes only its statement. Adopting a server id is left to
 * the outbox code.
 */
#include "modules/tables/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/adoption.hpp"
#include "records/entity_kind.hpp"
#include "util/uuid.hpp"

namespace belmo::tables {
namespace {

constexpr modules::store::Entity kTable{records::kinds::table, "No se pudo serializar la mesa para outbox: "};

}  // namespace

// Shares its column list with `get_all`, since both give their rows to the same decoder; change
// them together.
Result<records::Table> select_table_by_id(db::Connection& connection, std::string_view id) {
  return modules::store::row(connection, "SELECT id, name, zone_id FROM tables WHERE id = ?;", db::table_from_row, id);
}

Result<std::vector<records::Table>> TableRepository::get_all() const {
  return modules::store::read(pool_, [](db::Connection& c) {
    return modules::store::rows(c, "SELECT id, name, zone_id FROM tables ORDER BY name;", db::table_from_row);
  });
}

Result<std::string> TableRepository::get_all_json() const {
  // One hint lives for the whole process and is shared by every repository object, not kept per
  // pool.
  static db::ListSizeHint hint;
  return modules::store::read(pool_, [](db::Connection& c) -> Result<std::string> {
    // The query has to stay the same as in `get_all`, columns and order included, or the two lists
    // would differ.
    auto text = db::rows_as_json_array(c, "SELECT id, name, zone_id FROM tables ORDER BY name;", json::kind_of<records::Table>.record(), &hint);
    if (!text) return modules::store::unknown();
    return std::move(*text);
  });
}

Result<records::Table> TableRepository::get_by_id(std::string_view id) const {
  return modules::store::read(pool_, [&](db::Connection& c) { return select_table_by_id(c, id); });
}

Result<records::Table> TableRepository::create(const records::TableCreate& table) const {
  // A caller that repeats a create with its own id reaches the same row; without an id each call
  // makes a new UUID and so a new table.
  const std::string id = table.id ? *table.id : util::new_uuid_v4();
  return modules::store::create_once(
      pool_, kTable, id,
      [&](db::Connection& c) {
        // If "t1" is stored as "A", creating "t1" as "B" inserts nothing and raises no error, and
        // the read below returns "A". Only a clash on id is absorbed: an unknown zone still fails.
        return modules::store::execute(
            c, "Insert table error: ",
            "INSERT INTO tables (id, name, zone_id) VALUES (?, ?, ?) ON CONFLICT(id) DO NOTHING", id, table.name,
            table.zone_id);
      },
      [&](db::Connection& c) { return select_table_by_id(c, id); });
}

Result<records::Table> TableRepository::update(std::string_view id, const records::Table& table) const {
  return modules::store::update_with_base(
      pool_, kTable, id,
      [&](db::Connection& c) {
        // An id without a row changes nothing and is no SQL error; it is the select callback that
        // fails for it. Values bind in the order of the question marks, so the id goes last.
        return modules::store::execute(c, "Update table error: ",
                                       "UPDATE tables SET name = ?, zone_id = ? WHERE id = ?;", table.name,
                                       table.zone_id, id);
      },
      [&](db::Connection& c) { return select_table_by_id(c, id); });
}

Result<void> TableRepository::remove(std::string_view id) const {
  return modules::store::delete_with_row(pool_, kTable, id, [&](db::Connection& c) {
    return modules::store::execute(c, "Delete table error: ", "DELETE FROM tables WHERE id = ?;", id);
  });
}

std::expected<void, db::DbError> adopt_server_table_id(db::Connection& connection, std::string_view local_id,
                                                       std::string_view server_id) {
  // An empty server id, or one equal to the local id, succeeds without a change. Otherwise the
  // work runs in a savepoint of the caller's open transaction, or in a transaction of its own when
  // none is open.
  return outbox::adopt_server_table_id(connection, local_id, server_id);
}

}  // namespace belmo::tables
