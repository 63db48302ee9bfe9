/*
 * Declares the JSON field tables of stations, zones and tables, and turns stored zones and tables
 * back into creation forms. The json layer picks a table by the pointer type passed to
 * json_record_of; the pointer's value is not used. Each table is a static built on first call, so
 * the returned references stay valid for the whole run.
 */
#include "records/floor.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

// The id is always set in the result, so the zone is not given a new one.
ZoneCreate creation_of(const Zone& record) { return {.id = record.id, .name = record.name}; }

// The zone id is copied as it stands, so tables still point to their zone only if zones keep their
// ids as well.
TableCreate creation_of(const Table& record) {
  return {.id = record.id, .name = record.name, .zone_id = record.zone_id};
}

using json::field;
using json::Optional;
using json::RecordDesc;

const RecordDesc& json_record_of(const Station*) {
  static const RecordDesc desc{"Station",
                               {
                                   field<&Station::id>("id", "id"),
                                   field<&Station::name>("name", "name"),
                                   field<&Station::show_type>("showType", "show_type", Optional),
                                   field<&Station::printer>("printer", "printer", Optional),
                               }};
  return desc;
}

// Has no id entry, unlike the zone and table forms.
const RecordDesc& json_record_of(const StationCreate*) {
  static const RecordDesc desc{"StationCreate",
                               {
                                   field<&StationCreate::name>("name", "name"),
                                   field<&StationCreate::show_type>("showType", "show_type", Optional),
                                   field<&StationCreate::printer>("printer", "printer", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Zone*) {
  static const RecordDesc desc{"Zone", {field<&Zone::id>("id", "id"), field<&Zone::name>("name", "name")}};
  return desc;
}

// Only the id is Optional: a form with just a name reads, with the id as none.
const RecordDesc& json_record_of(const ZoneCreate*) {
  static const RecordDesc desc{"ZoneCreate",
                               {field<&ZoneCreate::id>("id", "id", Optional), field<&ZoneCreate::name>("name", "name")}};
  return desc;
}

const RecordDesc& json_record_of(const Table*) {
  static const RecordDesc desc{"Table",
                               {
                                   field<&Table::id>("id", "id"),
                                   field<&Table::name>("name", "name"),
                                   field<&Table::zone_id>("zoneId", "zone_id"),
                               }};
  return desc;
}

// The id may be missing, but the zone id carries no flag: a table has to name its zone.
const RecordDesc& json_record_of(const TableCreate*) {
  static const RecordDesc desc{"TableCreate",
                               {
                                   field<&TableCreate::id>("id", "id", Optional),
                                   field<&TableCreate::name>("name", "name"),
                                   field<&TableCreate::zone_id>("zoneId", "zone_id"),
                               }};
  return desc;
}

// The result goes through the Zone table above, so both change together.
const RecordDesc& json_record_of(const ReponseCreateZoneServer*) {
  static const RecordDesc desc{"ReponseCreateZoneServer",
                               {
                                   field<&ReponseCreateZoneServer::result>("result", "result"),
                                   field<&ReponseCreateZoneServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

// Same shape as the zone reply, with the result read through the Table entries.
const RecordDesc& json_record_of(const ReponseCreateTableServer*) {
  static const RecordDesc desc{"ReponseCreateTableServer",
                               {
                                   field<&ReponseCreateTableServer::result>("result", "result"),
                                   field<&ReponseCreateTableServer::sync>("sync", "sync", Optional),
                               }};
  return desc;
}

}  // namespace belmo::records
