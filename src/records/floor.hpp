// Floor records: the stations where orders are prepared (local only, never
// synchronised), the zones of the floor and their tables, their creation
// forms and the backend's create replies. Plain values declared for the json
// layer; safe to use from any thread.
#pragma once

#include "json/describe.hpp"
#include "records/sync_reply.hpp"
#include "records/sync_write_reply.hpp"

#include <optional>
#include <string>

namespace belmo::records {

// A station. "showType" and "printer" are carried unchanged; written with
// every key, null when absent.
struct Station {
  std::string id;
  std::string name;
  std::optional<std::string> show_type;
  std::optional<std::string> printer;

  friend bool operator==(const Station&, const Station&) = default;
};

// A new station: the floor assigns its identifier. Read only.
struct StationCreate {
  std::string name;
  std::optional<std::string> show_type;
  std::optional<std::string> printer;

  friend bool operator==(const StationCreate&, const StationCreate&) = default;
};

struct Zone {
  std::string id;
  std::string name;

  friend bool operator==(const Zone&, const Zone&) = default;
};

// A new zone; without an identifier the floor gives it a new one. Read only.
struct ZoneCreate {
  std::optional<std::string> id;
  std::string name;

  friend bool operator==(const ZoneCreate&, const ZoneCreate&) = default;
};

// A table of a zone. Nothing here checks that the zone exists.
struct Table {
  std::string id;
  std::string name;
  std::string zone_id;

  friend bool operator==(const Table&, const Table&) = default;
};

// A new table; without an identifier the floor gives it a new one. Read only.
struct TableCreate {
  std::optional<std::string> id;
  std::string name;
  std::string zone_id;

  friend bool operator==(const TableCreate&, const TableCreate&) = default;
};

// The backend's replies to creating a zone or a table; "sync" is the write
// reply's sync page, none when absent or null.
struct ReponseCreateZoneServer {
  Zone result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseCreateZoneServer&, const ReponseCreateZoneServer&) = default;
};

struct ReponseCreateTableServer {
  Table result;
  std::optional<SyncResponse> sync;

  friend bool operator==(const ReponseCreateTableServer&, const ReponseCreateTableServer&) = default;
};

using ZoneList = GetAllResponse<Zone>;
using TableList = GetAllResponse<Table>;

// The creation form that stores `record` as it stands, its id included (the
// full resync).
ZoneCreate creation_of(const Zone& record);
TableCreate creation_of(const Table& record);

const json::RecordDesc& json_record_of(const Station*);
const json::RecordDesc& json_record_of(const StationCreate*);
const json::RecordDesc& json_record_of(const Zone*);
const json::RecordDesc& json_record_of(const ZoneCreate*);
const json::RecordDesc& json_record_of(const Table*);
const json::RecordDesc& json_record_of(const TableCreate*);
const json::RecordDesc& json_record_of(const ReponseCreateZoneServer*);
const json::RecordDesc& json_record_of(const ReponseCreateTableServer*);

}  // namespace belmo::records
