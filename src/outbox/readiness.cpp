#include "outbox/readiness.hpp"

#include "util/clock.hpp"
#include "util/log.hpp"

#include <algorithm>

namespace belmo::outbox {

namespace {

// The ready read has no dead column: every row it gives is live.
std::expected<OutboxRow, db::DbError> read_live_row(const db::Row& r) {
  OutboxRow row;
  auto id = r.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  row.id = *id;
  auto seq = r.get<std::int64_t>(1);
  if (!seq) return std::unexpected(seq.error());
  row.seq = *seq;
  auto entity = r.get<std::string>(2);
  if (!entity) return std::unexpected(entity.error());
  row.entity = std::move(*entity);
  auto entity_id = r.get<std::string>(3);
  if (!entity_id) return std::unexpected(entity_id.error());
  row.entity_id = std::move(*entity_id);
  auto op = r.get<std::string>(4);
  if (!op) return std::unexpected(op.error());
  row.op = std::move(*op);
  auto payload = r.get<std::string>(5);
  if (!payload) return std::unexpected(payload.error());
  row.payload = std::move(*payload);
  auto attempts = r.get<std::int64_t>(6);
  if (!attempts) return std::unexpected(attempts.error());
  row.attempts = *attempts;
  auto last_error = r.get<std::optional<std::string>>(7);
  if (!last_error) return std::unexpected(last_error.error());
  row.last_error = std::move(*last_error);
  if (auto created = r.get<std::optional<std::string>>(8); created && *created) {
    if (auto t = util::parse_rfc3339(**created)) row.created_at = *t;
  }
  row.dead = false;
  return row;
}

}  // namespace

std::expected<std::vector<OutboxRow>, db::DbError> read_ready_rows(db::Connection& connection) {
  const std::string now = util::to_rfc3339(util::now());
  return connection.query_all(
      "SELECT id, seq, entity, entity_id, op, payload, attempts, last_error, created_at FROM outbox "
      "WHERE dead_at IS NULL AND next_attempt_at <= ? ORDER BY seq ASC, id ASC",
      read_live_row, now);
}

std::expected<std::vector<OutboxRow>, db::DbError> read_all_rows(db::Connection& connection) {
  // read_outbox_row reads the columns of OUTBOX_ROW_COLUMNS, whose order
  // (dead last) is the one the shared reader expects.
  const std::string sql = "SELECT " + std::string(OUTBOX_ROW_COLUMNS) + " FROM outbox ORDER BY seq ASC, id ASC";
  return connection.query_all(sql, read_outbox_row);
}

std::expected<bool, db::DbError> has_ready_rows(db::Connection& connection) {
  const std::string now = util::to_rfc3339(util::now());
  return connection.query_one(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE dead_at IS NULL AND next_attempt_at <= ?)",
      [](const db::Row& r) { return r.int64(0) != 0; }, now);
}

std::expected<std::optional<std::string>, db::DbError> read_row_payload(db::Connection& connection,
                                                                        const OutboxRow& row) {
  return connection.query_optional(
      "SELECT payload FROM outbox WHERE id = ? AND entity = ? AND entity_id = ? AND op = ? AND dead_at IS NULL",
      [](const db::Row& r) { return r.get<std::string>(0); }, row.id, row.entity, row.entity_id, row.op);
}

std::expected<std::int64_t, db::DbError> delete_rows(db::Connection& connection,
                                                     const std::vector<std::int64_t>& row_ids) {
  std::int64_t deleted = 0;
  if (row_ids.empty()) return deleted;
  auto stmt = connection.prepare("DELETE FROM outbox WHERE id = ?");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const std::int64_t id : row_ids) {
    auto changed = stmt->execute(id);
    if (!changed) return std::unexpected(std::move(changed.error()));
    deleted += *changed;
  }
  return deleted;
}

std::expected<std::int64_t, db::DbError> reset_far_future_retries(db::Connection& connection, util::Instant now) {
  return connection.execute_with("UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL AND next_attempt_at > ?",
                                 util::to_rfc3339(now), util::to_rfc3339(now + FAR_FUTURE_LIMIT));
}

std::expected<std::optional<util::Instant>, http::CommandError> next_retry_at() {
  auto connection = open_database_for("leer el próximo reintento");
  if (!connection) return std::unexpected(connection.error());
  auto earliest = connection->query_one("SELECT MIN(next_attempt_at) FROM outbox WHERE dead_at IS NULL",
                                        [](const db::Row& r) -> std::optional<std::string> {
                                          if (r.is_null(0)) return std::nullopt;
                                          return r.text(0);
                                        });
  if (!earliest) return std::unexpected(db_failure("leer el próximo reintento de outbox", earliest.error()));
  if (!*earliest) return std::optional<util::Instant>{};
  const util::Instant now = util::now();
  auto at = util::parse_rfc3339(**earliest);
  if (!at) {
    util::log::warn("Fecha de reintento ilegible en outbox ({}): {}. Se drena igual.", **earliest, at.error());
    return std::optional<util::Instant>(now);
  }
  // Beyond any wait the outbox schedules: the clock was set back, and the
  // next pass corrects the schedule.
  if (*at > now + FAR_FUTURE_LIMIT) return std::optional<util::Instant>(now);
  return std::optional<util::Instant>(*at);
}

std::expected<std::vector<std::string>, http::CommandError> queued_entity_ids(std::string_view entity) {
  auto connection = open_database_for("leer outbox");
  if (!connection) return std::unexpected(connection.error());
  auto stmt = connection->prepare("SELECT DISTINCT entity_id FROM outbox WHERE entity = ?");
  if (!stmt) return std::unexpected(db_failure("preparar la consulta de outbox", stmt.error()));
  if (auto bound = stmt->bind_all(entity); !bound) return std::unexpected(db_failure("leer outbox", bound.error()));
  std::vector<std::string> ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return std::unexpected(db_failure("leer outbox", step.error()));
    if (*step == db::Step::Done) break;
    auto id = stmt->row().get<std::string>(0);
    if (!id) return std::unexpected(db_failure("leer una fila de outbox", id.error()));
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace belmo::outbox
