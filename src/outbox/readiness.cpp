#include "outbox/readiness.hpp"

#include "db/pool.hpp"
#include "http/db_failure.hpp"
#include "outbox/base.hpp"
#include "outbox/direct.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <algorithm>

namespace belmo::outbox {

std::expected<std::vector<OutboxRow>, db::DbError> read_ready_rows(db::Connection& connection) {
  const std::string now = util::to_rfc3339(util::now());
  const std::string sql = "SELECT " + std::string(OUTBOX_ROW_COLUMNS) +
                          " FROM outbox WHERE dead_at IS NULL AND next_attempt_at <= ? ORDER BY seq ASC, id ASC";
  return connection.query_all(sql, read_outbox_row, now);
}

std::expected<std::vector<OutboxRow>, db::DbError> read_all_rows(db::Connection& connection) {
  // read_outbox_row reads the columns of OUTBOX_ROW_COLUMNS, whose order
  // (dead last) is the one the shared reader expects.
  const std::string sql = "SELECT " + std::string(OUTBOX_ROW_COLUMNS) + " FROM outbox ORDER BY seq ASC, id ASC";
  return connection.query_all(sql, read_outbox_row);
}

namespace {

// A due row a direct upload holds in flight is not the drain's until the
// upload lets it go: the drain leaves it out of what it waits for. The held
// rows are few (one per upload in flight), so the scan that skips them stops
// at once. `wake_at_release`: the drain is woken when the upload lets the row
// go while it is still queued live, so that a row the upload leaves behind
// (a failure with its own retry time) is not left with the drain asleep.
bool held_in_flight(const db::Row& r, bool wake_at_release) {
  std::string entity = r.text(1);
  std::string entity_id = r.text(2);
  if (!direct_attempt_in_flight(entity, entity_id)) return false;
  if (wake_at_release) note_waiting_for_direct_attempt(entity, entity_id, r.int64(0), std::string());
  return true;
}

// Steps the bound statement until `take(row)` says true; whether a row was
// taken. The statement is reset either way, so that its cached copy holds no
// read open.
template <class Statement, class Take>
std::expected<bool, db::DbError> scan_until(Statement& stmt, Take take) {
  bool taken = false;
  for (;;) {
    auto step = stmt->step();
    if (!step) {
      stmt->reset();
      return std::unexpected(step.error());
    }
    if (*step == db::Step::Done) break;
    if (take(stmt->row())) {
      taken = true;
      break;
    }
  }
  stmt->reset();
  return taken;
}

}  // namespace

std::expected<bool, db::DbError> has_ready_rows(db::Connection& connection) {
  const std::string now = util::to_rfc3339(util::now());
  auto stmt = TRY(connection.cached(
      "SELECT id, entity, entity_id FROM outbox WHERE dead_at IS NULL AND next_attempt_at <= ? ORDER BY next_attempt_at"));
  TRY(stmt->bind_all(now));
  return scan_until(stmt, [](const db::Row& row) { return !held_in_flight(row, false); });
}

std::expected<bool, db::DbError> queue_longer_than(db::Connection& connection, std::int64_t rows) {
  return connection.query_one("SELECT COUNT(*) > ? FROM (SELECT 1 FROM outbox LIMIT ?)",
                              [](const db::Row& r) { return r.int64(0) != 0; }, rows, rows + 1);
}

std::expected<std::optional<std::string>, db::DbError> read_row_payload(db::Connection& connection,
                                                                        const OutboxRow& row) {
  return connection.query_optional(
      "SELECT payload FROM outbox WHERE id = ? AND entity = ? AND entity_id = ? AND op = ? AND dead_at IS NULL",
      [](const db::Row& r) { return r.get<std::string>(0); }, row.id, row.entity, row.entity_id, row.op);
}

std::expected<std::int64_t, db::DbError> delete_rows(db::Connection& connection, const std::vector<OutboxRow>& rows) {
  std::int64_t deleted = 0;
  if (rows.empty()) return deleted;
  auto stmt = TRY(connection.cached("DELETE FROM outbox WHERE id = ? AND entity = ? AND entity_id = ? AND op = ?"));
  for (const OutboxRow& row : rows) {
    auto changed = TRY(stmt->execute(row.id, row.entity, row.entity_id, row.op));
    deleted += changed;
  }
  return deleted;
}

std::expected<std::int64_t, db::DbError> reset_far_future_retries(db::Connection& connection, util::Instant now) {
  const std::string limit = util::to_rfc3339(now + FAR_FUTURE_LIMIT);
  // Almost always there is none: a plain read then takes no write lock.
  auto any = TRY(connection.query_one(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE dead_at IS NULL AND next_attempt_at > ?)",
      [](const db::Row& r) { return r.int64(0) != 0; }, limit));
  if (!any) return 0;
  return connection.execute_with("UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL AND next_attempt_at > ?",
                                 util::to_rfc3339(now), limit);
}

std::expected<std::optional<util::Instant>, http::CommandError> next_retry_at() {
  auto connection = TRY(lease_database_for("leer el próximo reintento"));
  // In schedule order (the ready index), skipping the due rows a direct
  // upload holds: the first other row gives the time.
  auto earliest = [&]() -> std::expected<std::optional<std::string>, db::DbError> {
    const std::string now = util::to_rfc3339(util::now());
    auto stmt = TRY(connection->cached(
        "SELECT id, entity, entity_id, next_attempt_at FROM outbox WHERE dead_at IS NULL ORDER BY next_attempt_at"));
    TRY(stmt->bind_all());
    std::optional<std::string> first;
    TRY(scan_until(stmt, [&](const db::Row& row) {
      std::string at = row.text(3);
      if (at <= now && held_in_flight(row, true)) return false;
      first = std::move(at);
      return true;
    }));
    return first;
  }();
  if (!earliest) return http::db_step_failure("leer el próximo reintento de outbox", earliest.error());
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
  auto connection = TRY(open_database_for("leer outbox"));
  auto stmt = connection.prepare("SELECT DISTINCT entity_id FROM outbox WHERE entity = ?");
  if (!stmt) return http::db_step_failure("preparar la consulta de outbox", stmt.error());
  if (auto bound = stmt->bind_all(entity); !bound) return http::db_step_failure("leer outbox", bound.error());
  std::vector<std::string> ids;
  for (;;) {
    auto step = stmt->step();
    if (!step) return http::db_step_failure("leer outbox", step.error());
    if (*step == db::Step::Done) break;
    auto id = stmt->row().get<std::string>(0);
    if (!id) return http::db_step_failure("leer una fila de outbox", id.error());
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace belmo::outbox
