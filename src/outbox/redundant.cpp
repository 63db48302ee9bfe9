#include "outbox/redundant.hpp"

#include "db/transaction.hpp"
#include "outbox/base.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <utility>

namespace belmo::outbox {

namespace {

struct MergeRow {
  std::int64_t id = 0;
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
};

// A live row in the merge's shape, or none when it cannot be read so.
std::optional<MergeRow> read_merge_row(const db::Row& r) {
  auto cells = r.get_all<std::int64_t, std::string, std::string, std::string, std::string, std::int64_t,
                         std::optional<std::string>>();
  if (!cells) return std::nullopt;
  auto& [id, entity, entity_id, op, payload, attempts, last_error] = *cells;
  return MergeRow{id, std::move(entity), std::move(entity_id), std::move(op), std::move(payload), attempts,
                  std::move(last_error)};
}

bool is_clean(std::int64_t attempts, const std::optional<std::string>& last_error, bool in_flight) {
  return attempts <= 0 && !last_error && !in_flight;
}

// The run's rows as they stand now: every one still live, never shown to
// the server and not on its way there. The pass read the queue a moment
// ago; a direct push may have taken a row since.
// An id that now holds a row of another kind (a newer row took it) is not
// the run's any more.
std::expected<bool, db::DbError> run_still_clean(db::Connection& connection, std::string_view entity,
                                                 const std::vector<MergeRunRow>& run) {
  const std::set<std::int64_t> in_flight = in_flight_outbox_ids();
  auto stmt = TRY(connection.prepare(
      "SELECT attempts, last_error FROM outbox WHERE id = ? AND entity = ? AND op = 'update' AND dead_at IS NULL"));
  for (const MergeRunRow& row : run) {
    if (in_flight.contains(row.id)) return false;
    auto state = TRY(stmt.query_optional(
        [](const db::Row& r) { return std::pair{r.int64(0), r.is_null(1)}; }, row.id, entity));
    if (!state) return false;
    const auto [attempts, no_error] = *state;
    if (attempts > 0 || !no_error) return false;
  }
  return true;
}

std::expected<void, db::DbError> collapse_in_transaction(db::Connection& connection, std::string_view entity,
                                                         const std::vector<MergeRunRow>& run, std::int64_t& removed) {
  auto clean = TRY(run_still_clean(connection, entity, run));
  if (!clean) return {};

  const MergeRunRow& first = run.front();
  const MergeRunRow& last = run.back();
  for (std::size_t i = 0; i + 1 < run.size(); ++i) {
    // Only a row that is still clean may go.
    auto deleted = TRY(connection.execute_with(
        "DELETE FROM outbox WHERE id = ? AND entity = ? AND op = 'update' AND attempts <= 0 AND last_error IS NULL "
        "AND dead_at IS NULL",
        run[i].id, entity));
    removed += deleted;
  }

  const std::optional<nlohmann::json> first_base = edit_base_of(first.payload);
  const std::optional<nlohmann::json> last_base = edit_base_of(last.payload);
  if (first_base == last_base) return {};  // both absent, or equal as JSON values

  const std::string payload = set_edit_base(entity, last.payload, first_base);
  TRY(connection.execute_with("UPDATE outbox SET payload = ? WHERE id = ?", payload, last.id));
  return {};
}

}  // namespace

std::expected<void, db::DbError> collapse_update_run(db::Connection& connection, std::string_view entity,
                                                     std::vector<MergeRunRow>& run, std::int64_t& count) {
  std::vector<MergeRunRow> rows = std::exchange(run, {});
  if (rows.size() < 2) return {};

  // The deletes and the rewrite of the surviving row's base are kept or
  // undone together.
  std::int64_t removed = 0;
  if (connection.in_transaction()) {
    auto savepoint = TRY(db::Savepoint::begin(connection));
    if (auto ok = collapse_in_transaction(connection, entity, rows, removed); !ok) {
      (void)savepoint.rollback();
      return ok;
    }
    if (auto ok = savepoint.release(); !ok) return ok;
  } else {
    auto tx = TRY(db::Transaction::begin(connection, db::TransactionKind::Immediate));
    if (auto ok = collapse_in_transaction(connection, entity, rows, removed); !ok) return ok;
    if (auto ok = tx.commit(); !ok) return ok;
  }
  count += removed;
  return {};
}

std::expected<std::int64_t, db::DbError> merge_redundant_updates(db::Connection& connection) {
  const std::set<std::int64_t> in_flight = in_flight_outbox_ids();
  auto rows = TRY(connection.query_all(
      // Only entities with a live update can have a run to collapse, and only
      // the updates' payloads are merged.
      "SELECT id, entity, entity_id, op, CASE WHEN op = 'update' THEN payload ELSE '' END, attempts, last_error "
      "FROM outbox "
      "WHERE dead_at IS NULL AND (entity, entity_id) IN "
      "(SELECT entity, entity_id FROM outbox WHERE op = 'update' AND dead_at IS NULL) "
      "ORDER BY entity, entity_id, seq ASC, id ASC",
      read_merge_row));

  std::int64_t count = 0;
  std::optional<std::pair<std::string, std::string>> group;
  std::vector<MergeRunRow> run;
  for (std::optional<MergeRow>& row : rows) {
    if (!row) continue;
    if (!group || group->first != row->entity || group->second != row->entity_id) {
      if (group) {
        TRY(collapse_update_run(connection, group->first, run, count));
      }
      group = std::pair{row->entity, row->entity_id};
    }
    if (row->op == "update") {
      if (is_clean(row->attempts, row->last_error, in_flight.contains(row->id))) {
        run.push_back(MergeRunRow{row->id, std::move(row->payload)});
        continue;
      }
    } else if (row->op != "create" && row->op != "delete") {
      continue;  // neither joins a run nor ends it
    }
    // A barrier: what came before it is collapsed on its own.
    TRY(collapse_update_run(connection, group->first, run, count));
  }
  if (group) {
    TRY(collapse_update_run(connection, group->first, run, count));
  }
  return count;
}

void mark_product_deleted_on_server(db::Connection& connection, std::string_view entity, std::string_view entity_id,
                                    const http::CommandError& error) {
  if (entity != records::kinds::product) return;
  if (!error.is(http::CommandError::Kind::HttpStatus) || error.status() != 409) return;
  if (error.text().find("PRODUCT_DELETED") == std::string::npos) return;
  auto marked = connection.execute_with("UPDATE products SET deleted_at = ? WHERE id = ? AND deleted_at IS NULL",
                                        util::to_rfc3339(util::now()), entity_id);
  if (!marked) {
    util::log::error("No se pudo marcar borrado el producto {}: {}", entity_id, marked.error().text());
  }
}

}  // namespace belmo::outbox
