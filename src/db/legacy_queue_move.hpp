// The legacy sync queue (`pending_sync` of sync.sqlite) as the move into the
// outbox sees it: each legacy request (action, backend path, body) maps to an
// outbox row (entity, entity id, op, payload) or to the reason it cannot.
// The caller gives the mapping of one row (outbox/legacy_rows.hpp knows the
// backend paths), so this layer only reads and counts. The move itself,
// which writes the outbox, is outbox/legacy_queue_move.hpp; the dry run here
// reports the same mapping and writes nothing.
//
// `dry_run_outbox_migration` is the body of "get_outbox_migration_dry_run";
// it runs on the caller's thread on a connection of its own (not the pools
// nor the application state's) and takes no lock.
#pragma once

#include "records/queue_status.hpp"

#include "db/connection.hpp"
#include "db/db_error.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {

// One row of `pending_sync`.
struct LegacySyncRow {
  std::int64_t id = 0;
  std::string action;
  std::string url;
  std::string data;
  std::string created_at;
};

// One legacy row as examined, and the reply of both operations (the queue
// status records). `mappable` is, for the dry run, the number of mappable
// rows and, for the run, the number of rows that left the queue for the
// outbox; items come in ascending `pending_sync` id.
using PendingSyncItem = records::PendingSyncItem;
using PendingSyncMapping = records::PendingSyncMapping;

// {"pendingSyncId","action","url","entity","entityId","op","mappable",
// "reason","createdAt"} and {"total","mappable","unmappable","items"}, in
// that order.
nlohmann::ordered_json to_json(const PendingSyncItem& item);
nlohmann::ordered_json to_json(const PendingSyncMapping& mapping);

// The mapping of one row, shared by the run and the dry run: a mappable
// item carries its entity, entity id and op ("finish" rows go to the outbox
// with the payload "{}"); any other gives its reason.
using LegacyRowMapper = std::function<PendingSyncItem(const LegacySyncRow& row)>;

// Every row of `pending_sync` in ascending id order; a row that cannot be
// read fails the whole read.
std::expected<std::vector<LegacySyncRow>, DbError> read_pending_sync_rows(Connection& sync);

// The dry run (the run is outbox::migrate_pending_sync_to_outbox). The
// error is the reason already printed; the command layer answers it as
// `Unknown`.
std::expected<PendingSyncMapping, std::string> dry_run_outbox_migration(const LegacyRowMapper& map);

}  // namespace belmo::db
