// Named reads and updates of queue rows for the layers above: the stores,
// the appliers, the void and settlement steps, the summaries, the settling of
// orphan deferred markers and the resync's prune check ask the queue through
// these instead of writing SQL on it.
//
// Each runs on the connection the caller passes, inside the caller's
// transaction when it holds one, and opens nothing of its own (except
// `has_pending` and `filter_prunable_ids`, which open database.sqlite
// themselves). The statements are the connection's cached ones. A row is
// live while its dead_at is NULL.
#pragma once

#include "db/db_error.hpp"
#include "db/row_queries.hpp"

#include <cstdint>
#include <filesystem>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {
enum class SyncModule : std::uint8_t;
}  // namespace belmo::records

namespace belmo::db {
class Connection;
class Statement;
}  // namespace belmo::db

namespace belmo::outbox {

// ---- single rows ----

// The statement text `read_row_info` expects its caller to have prepared.
inline constexpr std::string_view ROW_INFO_SQL =
    "SELECT entity, entity_id, op, attempts, last_error, created_at FROM outbox WHERE id = ?";

struct OutboxRowInfo {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::string created_at;

  friend bool operator==(const OutboxRowInfo&, const OutboxRowInfo&) = default;
};

// Binds the id to the caller's statement (prepared from ROW_INFO_SQL) and
// maps the first row with the strict reads; the no-rows error when there is
// none.
std::expected<OutboxRowInfo, db::DbError> read_row_info(db::Statement& statement, std::int64_t outbox_id);

// ---- questions about an entity's rows ----

// Whether the entity has a row of `op`, dead or live.
std::expected<bool, db::DbError> has_row_of(db::Connection& connection, std::string_view entity,
                                            std::string_view entity_id, std::string_view op);

// Whether the entity has a live row of `op`.
std::expected<bool, db::DbError> has_live_row_of(db::Connection& connection, std::string_view entity,
                                                 std::string_view entity_id, std::string_view op);

// The entity's live rows, any op.
std::expected<std::int64_t, db::DbError> count_live_rows(db::Connection& connection, std::string_view entity,
                                                         std::string_view entity_id);

// The payload of the entity's first live row of `op` in queue order; none
// when it has no such row.
std::expected<std::optional<std::string>, db::DbError> first_live_payload(db::Connection& connection,
                                                                          std::string_view entity,
                                                                          std::string_view entity_id,
                                                                          std::string_view op);

// The entity ids of the rows of `entity` and `op`, leaving out the dead rows
// whose last error (empty when NULL) matches the LIKE pattern.
std::expected<std::vector<std::string>, db::DbError> queued_entity_ids(db::Connection& connection,
                                                                       std::string_view entity, std::string_view op,
                                                                       std::string_view dead_error_like);

// The distinct entity ids of `entity` that have a row of `op`, dead or live.
std::expected<std::vector<std::string>, db::DbError> entity_ids_with_row_of(db::Connection& connection,
                                                                            std::string_view entity,
                                                                            std::string_view op);

// Which rows, of any op, the entity has: a live one, a dead one, or both.
struct EntityRows {
  bool live = false;
  bool dead = false;

  bool any() const { return live || dead; }
  friend bool operator==(const EntityRows&, const EntityRows&) = default;
};

// One indexed look-up of the entity's rows; none at all is {false, false}.
std::expected<EntityRows, db::DbError> entity_rows(db::Connection& connection, std::string_view entity,
                                                   std::string_view entity_id);

// ---- updates ----

// Deletes the entity's rows of `op`, dead or live; gives how many went.
std::expected<std::int64_t, db::DbError> delete_rows_of(db::Connection& connection, std::string_view entity,
                                                        std::string_view entity_id, std::string_view op);

// ---- pending changes and pruning ----

// True when the queue holds any row (dead ones included) for the entity,
// and also when the database cannot be opened or read; false only when the
// check ran and found none. Opens its own connection.
bool has_pending(records::SyncModule kind, std::string_view entity_id);

// True when the id may be deleted locally: its kind is one the full resync
// prunes (records::EntityKind::prunable), no queue row for it (a failed
// check is silent and keeps it) and nothing refers to it
// (db::is_referenced). Any failure gives false.
bool is_prunable_id(db::Connection& connection, records::SyncModule kind, std::string_view entity_id);

// The ids, in the order given, that `is_prunable_id` allows. An empty list
// comes back without opening anything; a database that cannot be opened
// gives an empty list.
std::vector<std::string> filter_prunable_ids(records::SyncModule kind, std::vector<std::string> entity_ids);

// Every row, live or dead, of the queue in the database file at `file`
// (any business's, open or not), counted as db::count_table_rows does: a
// missing file counts 0 and is not created; none, with a yellow line, when
// the count cannot be taken.
std::optional<std::int64_t> count_rows_in_file(const std::filesystem::path& file);

}  // namespace belmo::outbox
