// The move of the legacy sync queue (`pending_sync` of sync.sqlite) into the
// outbox of database.sqlite: each legacy row that maps (map_legacy_row)
// becomes an outbox row, written 500 at a time and then deleted from
// `pending_sync`; rows that cannot be turned stay where they are.
//
// `migrate_pending_sync_to_outbox` runs once per start as a background job
// and as the body of "run_outbox_migration", on the caller's thread from
// start to end, on connections of its own (not the pools nor the application
// state's), and takes no lock. A business switch may happen at any time:
// before each batch is written the move checks that the open business is
// still the one it started with, and stops writing otherwise.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/legacy_queue_move.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace belmo::outbox {

inline constexpr std::size_t MIGRATION_BATCH_SIZE = 500;

// One turned row waiting in a batch, with the id of its `pending_sync` row.
struct OutboxMigrationRow {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;
  std::string created_at;
  std::int64_t pending_sync_id = 0;
};

// Writes `batch` to the outbox with sequence numbers from `next_seq` (which
// advances by the rows inserted) and deletes the rows from `pending_sync`,
// so that each row ends up in exactly one of the two. A row whose copy is
// already in the outbox (same entity, id, op, payload and creation time,
// left by an earlier run that could not delete it) is not written again,
// only deleted. Gives the number of rows that left `pending_sync`; 0 when
// the batch failed (everything then stays as it was, `next_seq` included).
std::size_t move_batch_to_outbox(db::Connection& main, db::Connection& sync, std::span<const OutboxMigrationRow> batch,
                                 std::int64_t& next_seq);

// The run. The error is the reason already printed; the command layer
// answers it as `Unknown`.
std::expected<db::PendingSyncMapping, std::string> migrate_pending_sync_to_outbox();

namespace testing {
// Called inside a batch at the named points ("before_main_commit",
// "before_sync_commit", "before_undo"); an error fails the batch there as if
// the database had. Tests only; empty to remove.
using BatchFaultHook = std::function<std::optional<db::DbError>(std::string_view point)>;
void set_batch_fault_hook(BatchFaultHook hook);
// Called before each business check with the number of rows examined so
// far. Tests only; empty to remove.
void set_business_check_hook(std::function<void(std::size_t examined)> hook);
}  // namespace testing

}  // namespace belmo::outbox
