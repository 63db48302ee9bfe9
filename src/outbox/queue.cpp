/*
 * Puts changes into a business's `outbox` table and turns stored rows back into `OutboxRow`. The
 * connection-level enqueue first asks the gate, which reads the two task-local values, then
 * inserts the row and notes its id in the command scope where asked. The overload without a
 * connection opens a database, goes through that same enqueue and then signals the drain. A caller
 * that passes its own connection must signal the drain itself, after its commit.
 */
#include "outbox/queue.hpp"

#include "db/business_folder.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "http/business_identity.hpp"
#include "http/db_failure.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"
#include "util/kill_point.hpp"
#include "util/try.hpp"

#include <filesystem>
#include <system_error>

namespace belmo::outbox {

namespace {

// An empty table has no maximum, so COALESCE makes the first seq 1; with 7 as the highest the next
// is 8. Dead rows count too, since nothing filters them out.
constexpr std::string_view NEXT_SEQ_SQL = "SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox";
constexpr std::string_view INSERT_SQL =
    "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at) "
    "VALUES (?, ?, ?, ?, ?, 0, ?, ?)";
// The row at the next seq, found by the insert itself (the same value as
// NEXT_SEQ_SQL, read in the same statement: one step instead of two).
constexpr std::string_view INSERT_AT_NEXT_SEQ_SQL =
    "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at) "
    "VALUES (?, ?, ?, ?, (SELECT COALESCE(MAX(seq), 0) + 1 FROM outbox), 0, ?, ?)";

}  // namespace

// Reads by position, so the SELECT must list its columns exactly as OUTBOX_ROW_COLUMNS does. A
// column that fails to read fails the whole row, except created_at.
std::expected<OutboxRow, db::DbError> read_outbox_row(const db::Row& r) {
  OutboxRow row;
  auto id = TRY(r.get<std::int64_t>(0));
  row.id = id;
  auto seq = TRY(r.get<std::int64_t>(1));
  row.seq = seq;
  auto entity = TRY(r.get<std::string>(2));
  row.entity = std::move(entity);
  auto entity_id = TRY(r.get<std::string>(3));
  row.entity_id = std::move(entity_id);
  auto op = TRY(r.get<std::string>(4));
  row.op = std::move(op);
  auto payload = TRY(r.get<std::string>(5));
  row.payload = std::move(payload);
  auto attempts = TRY(r.get<std::int64_t>(6));
  row.attempts = attempts;
  auto last_error = TRY(r.get<std::optional<std::string>>(7));
  row.last_error = std::move(last_error);
  // A creation time that is NULL, of the wrong type or not RFC 3339 leaves the field absent, so a
  // bad date does not keep the row from being read.
  if (auto created = r.get<std::optional<std::string>>(8); created && *created) {
    if (auto t = util::parse_rfc3339(**created)) row.created_at = *t;
  }
  row.dead = r.int64(9) != 0;
  return row;
}

// Both a task that never set the value and one that set it to false count as not suppressed.
bool outbox_suppressed() {
  const bool* suppressed = kOutboxSuppressed.get();
  return suppressed != nullptr && *suppressed;
}

// If a command queued rows 41 and then 42, this gives 42. Outside a scope, or in one that queued
// nothing, it gives none.
std::optional<std::int64_t> last_command_change() {
  if (const auto* ids = kCommandChanges.get(); ids != nullptr && !ids->empty()) return ids->back();
  return std::nullopt;
}

void note_queued_row(std::int64_t row_id) {
  if (auto* ids = kCommandChanges.get()) ids->push_back(row_id);
}

// An empty optional is a success that queued nothing, while an error means a database step failed;
// callers must keep the two apart. Gate Always queues even while suppression is set.
std::expected<std::optional<std::int64_t>, CommandError> enqueue(db::Connection& c, const Change& change,
                                                                 const EnqueueOptions& options) {
  switch (options.gate) {
    case QueueGate::Always: break;
    case QueueGate::UnlessApplying:
      if (outbox_suppressed()) return std::optional<std::int64_t>{};
      break;
    case QueueGate::CommandScope:
      // The test is that a scope exists, not that it holds ids: a scope just opened has an empty
      // list and still lets its first row in.
      if (outbox_suppressed() || !kCommandChanges.has_value()) return std::optional<std::int64_t>{};
      break;
  }
  const util::Instant created_at = options.created_at.value_or(util::now());
  // With neither time given, a row created at 10:00:00 may be taken from 10:00:20.
  const util::Instant next_attempt_at = options.next_attempt_at.value_or(util::now() + HEAD_START);
  auto failed = [&](EnqueueFailure::Step step, std::string_view label, const db::DbError& error) {
    if (options.failure == nullptr) return http::db_step_failure(label, error).error();
    *options.failure = EnqueueFailure{step, error};
    return CommandError::unknown();
  };
  const std::string created_text =
      options.created_at_text ? std::string(*options.created_at_text) : util::to_rfc3339(created_at);
  const std::string next_text = util::to_rfc3339(next_attempt_at);
  // A given seq is stored as it is, without a look at the seqs in use; rows that share one are
  // then ordered by id. The two statements differ in their placeholders, so the arguments must
  // follow the one chosen.
  auto inserted = options.seq ? c.execute_with(INSERT_SQL, change.entity, change.entity_id, change.op, change.payload,
                                               *options.seq, next_text, created_text)
                              : c.execute_with(INSERT_AT_NEXT_SEQ_SQL, change.entity, change.entity_id, change.op,
                                               change.payload, next_text, created_text);
  if (!inserted) {
    // Which step failed, as it would have failed alone: the seq is read
    // again (only on this path), and a seq that reads leaves the failure to
    // the insert.
    if (!options.seq) {
      auto next = c.query_one(NEXT_SEQ_SQL, [](const db::Row& r) { return r.get<std::int64_t>(0); });
      if (!next) return std::unexpected(failed(EnqueueFailure::Step::Seq, "calcular seq de outbox", next.error()));
    }
    return std::unexpected(failed(EnqueueFailure::Step::Insert, options.failure_label, inserted.error()));
  }
  BELMO_KILL_POINT("outbox-enqueue");
  // Must be read on the same connection before any other insert, which would replace the value.
  const std::int64_t id = c.last_insert_rowid();
  // Rows let in by the other gates stay out of last_command_change unless note_in_scope asks for
  // them. Without a scope the note does nothing.
  if (options.gate == QueueGate::CommandScope || options.note_in_scope) note_queued_row(id);
  return std::optional<std::int64_t>(id);
}

namespace {

// The database of the business the task was launched for, after a switch;
// the open one's otherwise. Switched: the origin itself may be "none was
// open", whose folder is "_default", like every other reader of an absent
// business.
std::expected<db::Connection, CommandError> open_origin_database(const Change& change) {
  // Two levels of optional: the outer one is empty when there was no switch, the inner one when no
  // business was open at launch.
  auto origin = http::origin_business_if_switched();
  if (!origin) return open_database_for("encolar en outbox");
  const std::string shown = origin->value_or("");
  util::log::warn("Outbox: {} {} ({}) se encola en su negocio de origen ({}), no en el abierto", change.op,
                  change.entity, change.entity_id, shown);
  const std::filesystem::path folder =
      db::business_dir(origin->has_value() ? std::optional<std::string_view>(**origin) : std::nullopt);
  // SQLite creates a missing database file but not its folder, so the folder has to exist before
  // the open.
  if (const std::error_code ec = util::create_private_directories(folder); ec) {
    return http::db_step_failure("crear la carpeta del negocio de origen", ec.message());
  }
  auto opened = db::Connection::open((folder / "database.sqlite").string());
  if (!opened) return http::db_step_failure("abrir database.sqlite del negocio de origen", opened.error());
  // This connection is opened by path, so the migrations are run here, before the insert needs the
  // table. If they fail, the change is not queued.
  if (auto migrated = db::run_migrations(*opened); !migrated) {
    return http::db_step_failure("preparar database.sqlite del negocio de origen", migrated.error());
  }
  return std::move(*opened);
}

}  // namespace

std::expected<std::optional<std::int64_t>, CommandError> enqueue(const Change& change, QueueDatabase where) {
  // Checked here because the options below keep gate Always, which would not look at suppression.
  if (outbox_suppressed()) return std::optional<std::int64_t>{};
  const bool origin = where == QueueDatabase::Origin;
  auto connection = TRY(origin ? open_origin_database(change) : open_database_for("encolar un cambio local"));
  EnqueueOptions options{.failure_label = "insertar en outbox"};
  // Replaces the 20-second head start even when no switch happened and the row goes to the open
  // business.
  if (origin) options.next_attempt_at = util::now();
  auto id = TRY(enqueue(connection, change, options));
  // Reached only after a successful insert. No transaction is opened here, so the row is already
  // committed when the drain is signalled.
  runtime::signal_drain();
  return id;
}

// A failed lease is logged in the same words as a failed fresh open, so only the label tells which
// caller it was.
std::expected<db::PooledConnection, CommandError> pooled_database_for(std::string_view label) {
  auto lease = db::acquire_pooled();
  if (!lease) {
    return http::db_step_failure(std::string("abrir database.sqlite para ") + std::string(label), lease.error());
  }
  return std::move(*lease);
}

std::expected<db::Connection, CommandError> open_database_for(std::string_view label) {
  auto c = db::open_database();
  if (!c) return http::db_step_failure(std::string("abrir database.sqlite para ") + std::string(label), c.error());
  return std::move(*c);
}

}  // namespace belmo::outbox
