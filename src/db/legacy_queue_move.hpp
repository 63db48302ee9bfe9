// The move of the legacy sync queue (`pending_sync` of sync.sqlite) into the
// outbox of database.sqlite: each legacy request (action, backend path, body)
// becomes an outbox row (entity, entity id, op, payload), written 500 at a
// time and then deleted from `pending_sync`; rows that cannot be turned stay
// where they are. A dry run reports the same mapping and writes nothing. The
// caller gives the mapping of one row (outbox/legacy_rows.hpp knows the
// backend paths); this layer only reads, writes and counts.
//
// `migrate_pending_sync_to_outbox` runs once per start as a background job
// and as the body of "run_outbox_migration"; `dry_run_outbox_migration` is
// the body of "get_outbox_migration_dry_run". Both run on the caller's
// thread from start to end, on connections of their own (not the pools nor
// the application state's), and take no lock. A business switch may happen
// at any time: before each batch is written the move checks that the open
// business is still the one it started with, and stops writing otherwise.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {

inline constexpr std::size_t MIGRATION_BATCH_SIZE = 500;

// One row of `pending_sync`.
struct LegacySyncRow {
  std::int64_t id = 0;
  std::string action;
  std::string url;
  std::string data;
  std::string created_at;
};

// One turned row waiting in a batch, with the id of its `pending_sync` row.
struct OutboxMigrationRow {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;
  std::string created_at;
  std::int64_t pending_sync_id = 0;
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

// Writes `batch` to the outbox with sequence numbers from `next_seq` (which
// advances by the rows inserted) and deletes the rows from `pending_sync`,
// so that each row ends up in exactly one of the two. A row whose copy is
// already in the outbox (same entity, id, op, payload and creation time,
// left by an earlier run that could not delete it) is not written again,
// only deleted. Gives the number of rows that left `pending_sync`; 0 when
// the batch failed (everything then stays as it was, `next_seq` included).
std::size_t move_batch_to_outbox(Connection& main, Connection& sync, std::span<const OutboxMigrationRow> batch,
                                 std::int64_t& next_seq);

// The run and the dry run. The error is the reason already printed; the
// command layer answers it as `Unknown`.
std::expected<PendingSyncMapping, std::string> migrate_pending_sync_to_outbox(const LegacyRowMapper& map);
std::expected<PendingSyncMapping, std::string> dry_run_outbox_migration(const LegacyRowMapper& map);

namespace testing {
// Called inside a batch at the named points ("before_main_commit",
// "before_sync_commit", "before_undo"); an error fails the batch there as if
// the database had. Tests only; empty to remove.
using BatchFaultHook = std::function<std::optional<DbError>(std::string_view point)>;
void set_batch_fault_hook(BatchFaultHook hook);
// Called before each business check with the number of rows examined so
// far. Tests only; empty to remove.
void set_business_check_hook(std::function<void(std::size_t examined)> hook);
}  // namespace testing

}  // namespace belmo::db
