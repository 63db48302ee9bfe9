/*
 * Looks up and deletes rows of the outbox table by entity, record id and operation, and decides
 * from them which records may be pruned. The functions given a connection or statement run one
 * query each and hand a database error back unchanged, except the prune check, which answers with
 * a plain bool. That check and the two functions that open the database themselves turn a failure
 * into the answer that keeps the record: pending, or not prunable. Some queries count dead rows
 * and others only live ones, so the dead_at condition is what tells similar functions apart.
 */
#include "outbox/rows.hpp"

#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/statement.hpp"
#include "records/entity_kind.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

namespace belmo::outbox {
namespace {

// No dead_at condition: a dead row still counts as a row of the record, so it blocks pruning just
// as a live one does.
constexpr std::string_view ANY_ROW_SQL = "SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? LIMIT 1";

// The statement must take entity, entity_id and op in that order and give one row. SELECT EXISTS
// does so even without a match, giving 0 rather than no row.
std::expected<bool, db::DbError> exists(db::Connection& connection, std::string_view sql, std::string_view entity,
                                        std::string_view entity_id, std::string_view op) {
  return connection.query_one(
      sql, [](const db::Row& row) { return row.get<bool>(0); }, entity, entity_id, op);
}

}  // namespace

// The caller prepares the statement. It must take the row id as its only parameter and select the
// six columns in the order unpacked below, since they are read by position. Only last_error may be
// NULL.
std::expected<OutboxRowInfo, db::DbError> read_row_info(db::Statement& statement, std::int64_t outbox_id) {
  return statement.query_one(
      [](const db::Row& row) -> std::expected<OutboxRowInfo, db::DbError> {
        auto cells = TRY(
            row.get_all<std::string, std::string, std::string, std::int64_t, std::optional<std::string>, std::string>());
        auto& [entity, entity_id, op, attempts, last_error, created_at] = cells;
        OutboxRowInfo out;
        out.entity = std::move(entity);
        out.entity_id = std::move(entity_id);
        out.op = std::move(op);
        out.attempts = attempts;
        out.last_error = std::move(last_error);
        out.created_at = std::move(created_at);
        return out;
      },
      outbox_id);
}

std::expected<bool, db::DbError> has_row_of(db::Connection& connection, std::string_view entity,
                                            std::string_view entity_id, std::string_view op) {
  return exists(connection, "SELECT EXISTS(SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND op = ?)",
                entity, entity_id, op);
}

// A row with dead_at set makes has_row_of true but leaves this false.
std::expected<bool, db::DbError> has_live_row_of(db::Connection& connection, std::string_view entity,
                                                 std::string_view entity_id, std::string_view op) {
  return exists(connection,
                "SELECT EXISTS(SELECT 1 FROM outbox WHERE entity = ? AND entity_id = ? AND op = ? AND dead_at IS "
                "NULL)",
                entity, entity_id, op);
}

std::expected<std::int64_t, db::DbError> count_live_rows(db::Connection& connection, std::string_view entity,
                                                         std::string_view entity_id) {
  return connection.query_one(
      "SELECT COUNT(*) FROM outbox WHERE entity = ? AND entity_id = ? AND dead_at IS NULL",
      [](const db::Row& r) { return r.get<std::int64_t>(0); }, entity, entity_id);
}

// The lowest seq wins and id breaks a tie; an empty optional means no live row matched, which is
// not an error.
std::expected<std::optional<std::string>, db::DbError> first_live_payload(db::Connection& connection,
                                                                          std::string_view entity,
                                                                          std::string_view entity_id,
                                                                          std::string_view op) {
  return connection.query_optional(
      "SELECT payload FROM outbox WHERE entity = ? AND entity_id = ? AND op = ? AND dead_at IS NULL "
      "ORDER BY seq ASC, id ASC LIMIT 1",
      [](const db::Row& r) { return r.get<std::string>(0); }, entity, entity_id, op);
}

// Leaves out a row only when it is dead and its last_error matches the LIKE pattern. COALESCE
// matters for a dead row without an error: NULL LIKE would make the whole condition NULL and drop
// the row, while '' is compared as text. An id with several matching rows comes back several
// times.
std::expected<std::vector<std::string>, db::DbError> queued_entity_ids(db::Connection& connection,
                                                                       std::string_view entity, std::string_view op,
                                                                       std::string_view dead_error_like) {
  return connection.query_all(
      "SELECT entity_id FROM outbox\n"
      "WHERE entity = ? AND op = ?\n"
      "AND NOT (dead_at IS NOT NULL AND COALESCE(last_error, '') LIKE ?)",
      [](const db::Row& row) { return row.get<std::string>(0); }, entity, op, dead_error_like);
}

std::expected<std::vector<std::string>, db::DbError> entity_ids_with_row_of(db::Connection& connection,
                                                                            std::string_view entity,
                                                                            std::string_view op) {
  return connection.query_all(
      "SELECT DISTINCT entity_id FROM outbox WHERE entity = ? AND op = ?",
      [](const db::Row& row) { return row.get<std::string>(0); }, entity, op);
}

// Each MAX runs over 0/1 flags: one live and one dead row give 1 and 1, so both members are true.
// Without rows MAX is NULL, which COALESCE turns into 0, so both are false.
std::expected<EntityRows, db::DbError> entity_rows(db::Connection& connection, std::string_view entity,
                                                   std::string_view entity_id) {
  // An aggregate answers with one row even when the entity has none.
  return connection.query_one(
      "SELECT COALESCE(MAX(dead_at IS NULL), 0), COALESCE(MAX(dead_at IS NOT NULL), 0) FROM outbox\n"
      "WHERE entity = ? AND entity_id = ?",
      [](const db::Row& row) -> std::expected<EntityRows, db::DbError> {
        auto cells = TRY(row.get_all<std::int64_t, std::int64_t>());
        return EntityRows{std::get<0>(cells) != 0, std::get<1>(cells) != 0};
      },
      entity, entity_id);
}

// Removes live and dead rows alike.
std::expected<std::int64_t, db::DbError> delete_rows_of(db::Connection& connection, std::string_view entity,
                                                        std::string_view entity_id, std::string_view op) {
  return connection.execute_with("DELETE FROM outbox WHERE entity = ? AND entity_id = ? AND op = ?", entity, entity_id,
                                 op);
}

bool has_pending(records::SyncModule kind, std::string_view entity_id) {
  auto connection = db::open_database();
  // A database that cannot be opened, or a failed read below, counts as pending.
  if (!connection) return true;
  auto found = db::has_row(*connection, ANY_ROW_SQL, records::entity_of(kind), entity_id);
  return !found || *found;
}

// The record must be of a prunable kind, have no queued row and not be referenced; a failed queue
// read also refuses.
bool is_prunable_id(db::Connection& connection, records::SyncModule kind, std::string_view entity_id) {
  const records::EntityKind* entry = records::entity_kind(kind);
  if (entry == nullptr || !entry->prunable) return false;
  auto pending = db::has_row(connection, ANY_ROW_SQL, entry->entity, entity_id);
  if (!pending || *pending) return false;
  return !db::is_referenced(connection, kind, entity_id);
}

std::vector<std::string> filter_prunable_ids(records::SyncModule kind, std::vector<std::string> entity_ids) {
  if (entity_ids.empty()) return entity_ids;
  auto connection = db::open_database();
  if (!connection) {
    util::log::warn("[resync] no se pudo abrir la base para podar: {}", connection.error().text());
    // An empty result means nothing may be pruned, so a failed open deletes no record.
    return {};
  }
  std::vector<std::string> kept;
  for (std::string& id : entity_ids) {
    if (is_prunable_id(*connection, kind, id)) kept.push_back(std::move(id));
  }
  return kept;
}

std::optional<std::int64_t> count_rows_in_file(const std::filesystem::path& file) {
  return db::count_table_rows(file, "outbox");
}

}  // namespace belmo::outbox
