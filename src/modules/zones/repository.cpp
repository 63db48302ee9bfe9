/*
 * Keeps the zones through the shared entity store: each method supplies the SQL and the store
 * supplies the connection and, for writes, the outbox row. Created and updated zones are read back
 * with the same select that serves the lookup by id, so callers get what is stored and not what
 * they sent. Adoption of a server id goes straight to the outbox code.
 */
#include "modules/zones/repository.hpp"

#include "db/row_decoders.hpp"
#include "db/row_json.hpp"
#include "modules/store/entity_store.hpp"
#include "outbox/adoption.hpp"
#include "records/entity_kind.hpp"
#include "util/uuid.hpp"

namespace belmo::zones {
namespace {

constexpr modules::store::Entity kZone{records::kinds::zone, "No se pudo serializar la zona para outbox: "};

}  // namespace

// Works on a connection instead of the pool, which lets the write callbacks below read the row on
// the connection they are given.
Result<records::Zone> select_zone_by_id(db::Connection& connection, std::string_view id) {
  return modules::store::row(connection, "SELECT id, name FROM zones WHERE id = ?;", db::zone_from_row, id);
}

Result<std::vector<records::Zone>> ZoneRepository::get_all() const {
  return modules::store::read(pool_, [](db::Connection& c) {
    return modules::store::rows(c, "SELECT id, name FROM zones ORDER BY name;", db::zone_from_row);
  });
}

Result<std::string> ZoneRepository::get_all_json() const {
  // Being static, the hint outlasts the repository, which is built anew for each call.
  static db::ListSizeHint hint;
  return modules::store::read(pool_, [](db::Connection& c) -> Result<std::string> {
    auto text = db::rows_as_json_array(c, "SELECT id, name FROM zones ORDER BY name;", json::kind_of<records::Zone>.record(), &hint);
    // The database error is dropped here and the caller gets only the general failure.
    if (!text) return modules::store::unknown();
    return std::move(*text);
  });
}

Result<records::Zone> ZoneRepository::get_by_id(std::string_view id) const {
  return modules::store::read(pool_, [&](db::Connection& c) { return select_zone_by_id(c, id); });
}

Result<records::Zone> ZoneRepository::create(const records::ZoneCreate& zone) const {
  // The id is settled before the store is called because the outbox entry, the insert and the read
  // back must all use the same one.
  const std::string id = zone.id ? *zone.id : util::new_uuid_v4();
  return modules::store::create_once(
      pool_, kZone, id,
      [&](db::Connection& c) {
        // A second create of a stored id leaves the first name in place: "z1" stored as "Bar"
        // stays "Bar" when "Patio" is sent.
        return modules::store::execute(c, "Insert zone error: ",
                                       "INSERT INTO zones (id, name) VALUES (?, ?) ON CONFLICT(id) DO NOTHING", id,
                                       zone.name);
      },
      [&](db::Connection& c) { return select_zone_by_id(c, id); });
}

Result<records::Zone> ZoneRepository::update(std::string_view id, const records::Zone& zone) const {
  return modules::store::update_with_base(
      pool_, kZone, id,
      [&](db::Connection& c) {
        // Only the name is written, so the id that tables refer to stays as it was.
        return modules::store::execute(c, "Update zone error: ", "UPDATE zones SET name = ? WHERE id = ?;", zone.name,
                                       id);
      },
      [&](db::Connection& c) { return select_zone_by_id(c, id); });
}

Result<void> ZoneRepository::remove(std::string_view id) const {
  return modules::store::delete_with_row(pool_, kZone, id, [&](db::Connection& c) {
    // Names the zone alone; what becomes of its tables is up to the foreign key in the schema.
    return modules::store::execute(c, "Delete zone error: ", "DELETE FROM zones WHERE id = ?;", id);
  });
}

std::expected<void, db::DbError> adopt_server_zone_id(db::Connection& connection, std::string_view local_id,
                                                      std::string_view server_id) {
  // With local "l1" and server "s1", the tables of "l1" move to "s1". If "s1" is already stored,
  // "l1" is then deleted; if not, "l1" is renamed to "s1".
  return outbox::adopt_server_zone_id(connection, local_id, server_id);
}

}  // namespace belmo::zones
