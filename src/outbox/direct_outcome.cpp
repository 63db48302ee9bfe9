/*
 * Settles the outbox row behind a direct request once its result is known, then lets go of the
 * entity. A success deletes the row; a failure is classified against the related queued rows, and
 * the class decides whether the row is deleted, marked dead, postponed, charged an attempt or left
 * alone. The functions that take a ticket by value keep one order: settle the row, release the
 * ticket, then make the entity's later rows due. Creates are settled by entity, id and op, while
 * queued updates are found by row id and checked against those same fields. If the queue cannot be
 * read or a checked write fails, the reported class is Retry.
 */
#include "outbox/direct_outcome.hpp"

#include "db/error_log.hpp"
#include "http/api_path.hpp"
#include "http/db_failure.hpp"
#include "http/error_replies.hpp"
#include "db/relaxed_durability.hpp"
#include "outbox/base.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/redundant.hpp"
#include "runtime/drain_signal.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/kill_point.hpp"
#include "util/try.hpp"

#include <algorithm>
#include <limits>

namespace belmo::outbox {

void yellow_out(std::string_view text) { util::log::line(util::log::Stream::Out, util::log::Color::Yellow, text); }

namespace {

using Kind = CommandError::Kind;

// The references a refusal names ("Producto no encontrado: a, b"), when the
// error carries a text.
std::vector<EntityRef> missing_references_of(const CommandError& error) {
  std::vector<EntityRef> out;
  // An HttpStatus error may come without a text, so it needs the extra test; the other two kinds
  // are read directly. Without a text the list is empty and only the references in the payloads
  // count.
  const bool has_text = error.is(Kind::ApiError) || error.is(Kind::ForbiddenBecause) ||
                        (error.is(Kind::HttpStatus) && error.has_text());
  if (!has_text) return out;
  for (auto& missing : http::parse_missing_ids(error.text())) out.push_back({std::move(missing.kind), std::move(missing.id)});
  return out;
}

// The HTTP status for the error-log entry. Kinds not listed, such as ApiError, give none rather
// than a made-up number.
std::optional<std::int64_t> dead_letter_status(const CommandError& error) {
  switch (error.kind()) {
    case Kind::NotFound: return 404;
    case Kind::Unauthorized: return 401;
    case Kind::Forbidden:
    case Kind::ForbiddenBecause: return 403;
    case Kind::Conflict: return 409;
    case Kind::HttpStatus: return error.status();
    default: return std::nullopt;
  }
}

void print_not_uploaded(std::string_view op, std::string_view entity, std::string_view entity_id,
                        const CommandError& error, SyncErrorClass cls) {
  yellow_out(fmt::format("{} {} ({}) no subió directo: {:?} → {}", op, entity, entity_id, error,
                         sync_error_class_name(cls)));
}

// The classes that take the live row out of the queue's way, by deleting it or marking it dead.
// After the other classes the row is still live ahead of the entity's later rows, so making those
// due would only have them wait again.
bool settles_row(SyncErrorClass cls) { return cls == SyncErrorClass::Succeeded || cls == SyncErrorClass::DeadNow; }

// Marks the row dead after its error-log entry; "sync-queue-changed" on
// success. False (logged) when the update failed.
bool mark_row_dead(db::Connection& connection, const OutboxRow& row, const CommandError& error,
                   const std::string& text) {
  // The log entry comes before the update, so it exists even when the update fails and the row
  // stays live.
  log_direct_dead_letter(row.entity, row.entity_id, row.op, error);
  auto dead = mark_dead(connection, row.id, text);
  if (!dead) {
    http::db_step_failure("marcar muerta la fila", dead.error());
    return false;
  }
  runtime::emit_sync_queue_changed();
  return true;
}

}  // namespace

// Deletes by entity, id and op without looking at dead_at, so a dead row of the same op goes too.
// Finding nothing to delete is a success and raises no event.
std::expected<void, CommandError> clear_after_direct_upload(db::Connection& connection, std::string_view entity,
                                                            std::string_view entity_id, std::string_view op) {
  auto deleted =
      connection.execute_with("DELETE FROM outbox WHERE entity = ? AND entity_id = ? AND op = ?", entity, entity_id, op);
  if (!deleted) return http::db_step_failure("limpiar outbox tras subida directa", deleted.error());
  if (*deleted > 0) runtime::emit_sync_queue_changed();
  return {};
}

std::expected<void, CommandError> clear_after_direct_upload(std::string_view entity, std::string_view entity_id,
                                                            std::string_view op) {
  auto connection = TRY(lease_database_for("limpiar outbox"));
  return clear_after_direct_upload(connection.connection(), entity, entity_id, op);
}

// A failure is only logged: the upload itself has already succeeded, so the caller has nothing to
// undo.
void clear_direct_row(std::string_view entity, std::string_view entity_id, std::string_view op) {
  if (auto cleared = clear_after_direct_upload(entity, entity_id, op); !cleared) {
    util::log::error("No se pudo limpiar la fila de outbox de {} {}: {:?}", entity, entity_id, cleared.error());
  }
}

// Classifies a failed create and applies the class to its row. It neither needs nor releases a
// ticket; resolve_direct_create holds one around this call so that the drain cannot claim the
// entity meanwhile.
SyncErrorClass decide_direct_create(std::string_view entity, std::string_view entity_id, std::string_view op,
                                    const CommandError& error) {
  auto lease = lease_database_for("decidir sobre un intento directo");
  // Without a connection nothing is written and no console note is printed; the row stays as it
  // was.
  if (!lease) return SyncErrorClass::Retry;
  db::Connection* connection = &lease->connection();

  SyncErrorClass cls = SyncErrorClass::Retry;
  bool failed = false;
  // The records named in the refusal are passed along so that their queued creates are collected
  // even when the entity's own payloads do not mention them.
  auto rows = collect_related_rows(*connection, entity, entity_id, missing_references_of(error));
  if (!rows) {
    http::db_step_failure("leer outbox", rows.error());
    failed = true;
  } else {
    std::optional<OutboxRow> live;
    // Rows come in queue order, so scanning backwards finds the newest live one. With a dead
    // create at seq 3 and a live one at seq 7, the row at 7 is taken; with only the dead one,
    // `live` stays empty.
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      if (it->entity == entity && it->entity_id == entity_id && it->op == op && !it->dead) {
        live = *it;
        break;
      }
    }
    const OutboxRow row = live.value_or(placeholder_row(entity, entity_id, op, "{}"));
    const ClassifyFacts facts = check_rejection_dependencies(build_queue_index(*rows), row, error, *connection);
    cls = classify_sync_error(entity, op, error, facts);
    // Runs whether or not a live row was found, since it concerns the product and not the queue
    // row.
    mark_product_deleted_on_server(*connection, entity, entity_id, error);
    if (live) {
      const std::string text = sent_row_error_text(error);
      switch (cls) {
        // A refusal can still be classified as Succeeded; the row is then deleted just as after an
        // accepted upload.
        case SyncErrorClass::Succeeded:
          failed = !clear_after_direct_upload(*connection, entity, entity_id, op).has_value();
          break;
        case SyncErrorClass::DeadNow:
          failed = !mark_row_dead(*connection, row, error, text);
          break;
        case SyncErrorClass::Blocked:
          if (auto postponed = postpone_row(*connection, row.id, std::string_view(text)); !postponed) {
            http::db_step_failure("aplazar la fila bloqueada", postponed.error());
            failed = true;
          }
          break;
        case SyncErrorClass::Retry:
        case SyncErrorClass::PauseForSession:
          // The row keeps its attempts and time; the drain takes it after
          // its head start.
          break;
      }
    }
  }
  // The class worked out above did not reach the queue, so it must not be reported. Retry also
  // keeps resolve_direct_create from bringing later rows forward.
  if (failed) {
    util::log::error("No se pudo resolver el fallo directo de {} {} ({}): {:?}", op, entity, entity_id,
                     CommandError::unknown());
    cls = SyncErrorClass::Retry;
  }
  print_not_uploaded(op, entity, entity_id, error, cls);
  return cls;
}

// The row is deleted while the ticket is still armed, so the drain cannot claim the entity and
// send the same create between the upload and the deletion.
void finish_direct_create(DirectAttempt ticket) {
  BELMO_KILL_POINT("direct-before-settle");
  clear_direct_row(ticket.entity, ticket.entity_id, ticket.op);
  // The release must precede the next call, which may wake the drain: with the ticket still armed,
  // the drain would get no claim and postpone the rows again. The disarmed ticket keeps its entity
  // and id, which that call reads.
  direct_attempt_guard_drop(ticket);
  bring_forward_waiting_rows(ticket);
}

SyncErrorClass resolve_direct_create(DirectAttempt ticket, const CommandError& error) {
  const SyncErrorClass cls = decide_direct_create(ticket.entity, ticket.entity_id, ticket.op, error);
  direct_attempt_guard_drop(ticket);
  if (settles_row(cls)) bring_forward_waiting_rows(ticket);
  return cls;
}

// Reads the payload that finish_direct_upload later compares with the stored row. All the ticket's
// fields are matched, not just the id, because ids can be reused. A failed lease, a failed query
// and a missing live row all give none.
std::optional<std::string> read_direct_payload(const DirectAttempt& ticket) {
  auto connection = lease_database_for("leer el payload del intento directo");
  if (!connection) return std::nullopt;
  auto payload = connection->connection().query_optional(
      "SELECT payload FROM outbox WHERE id = ? AND entity = ? AND entity_id = ? AND op = ? AND dead_at IS NULL",
      [](const db::Row& r) { return r.get<std::string>(0); }, ticket.row_id, ticket.entity, ticket.entity_id,
      ticket.op);
  if (!payload || !payload->has_value()) return std::nullopt;
  return std::move(**payload);
}

// Example: row 12 was sent with payload A. If it still holds A, it is removed; if it now holds B,
// it stays and the queued updates are rebased on A. A failed read of the row also takes the rebase
// path. When `payload` is empty, the row is matched by its other fields alone and no rebase is
// done.
void finish_direct_upload(DirectAttempt ticket, const std::optional<std::string>& payload) {
  if (auto lease = lease_database_for("limpiar la fila del intento directo")) {
    db::Connection* connection = &lease->connection();
    auto stored = read_outbox_row(*connection, ticket.row_id);
    // Row ids can be reused once the newest row is deleted, so a row found
    // under the id is the one that was sent only when it still holds the
    // payload that was sent (an in-flight row is never rewritten).
    if (stored && *stored && (*stored)->entity == ticket.entity && (*stored)->entity_id == ticket.entity_id &&
        (*stored)->op == ticket.op && (!payload || (*stored)->payload == *payload)) {
      remove_uploaded_update(*connection, ticket.row_id, ticket.entity, ticket.entity_id, ticket.op, "subió directo",
                             payload);
      runtime::emit_sync_queue_changed();
    } else if (payload) {
      // The row was merged or settled meanwhile: the newer updates still
      // take what was just uploaded as their base.
      if (auto rebased = rebase_queued_updates(*connection, ticket.entity, ticket.entity_id, *payload); !rebased) {
        util::log::error("No se pudo rebasar lo pendiente de {} {}: {}", ticket.entity, ticket.entity_id,
                         rebased.error().text());
      }
    }
  }
  // The lease ended with the block above, so this thread no longer holds it when the release and
  // the step after it take connections of their own. Both run even when that lease failed.
  direct_attempt_guard_drop(ticket);
  bring_forward_waiting_rows(ticket);
}

SyncErrorClass resolve_direct_attempt(DirectAttempt ticket, const CommandError& error) {
  SyncErrorClass cls = SyncErrorClass::Retry;
  if (auto lease = lease_database_for("resolver el intento directo")) {
    db::Connection* connection = &lease->connection();
    bool failed = false;
    auto rows = collect_related_rows(*connection, ticket.entity, ticket.entity_id, missing_references_of(error));
    if (!rows) {
      http::db_step_failure("leer outbox", rows.error());
      failed = true;
    } else {
      auto found = std::find_if(rows->begin(), rows->end(), [&](const OutboxRow& r) {
        return r.id == ticket.row_id && !r.dead && r.entity == ticket.entity && r.entity_id == ticket.entity_id &&
               r.op == ticket.op;
      });
      if (found != rows->end()) {
        const OutboxRow row = *found;
        const ClassifyFacts facts = check_rejection_dependencies(build_queue_index(*rows), row, error, *connection);
        cls = classify_sync_error(ticket.entity, ticket.op, error, facts);
        mark_product_deleted_on_server(*connection, ticket.entity, ticket.entity_id, error);
        const std::string text = sent_row_error_text(error);
        switch (cls) {
          case SyncErrorClass::Retry: {
            // A sent row had its attempt counted when the request started.
            const std::int64_t attempts = ticket.sent ? std::max<std::int64_t>(row.attempts, 1) : row.attempts + 1;
            if (auto recorded = record_failure(*connection, row.id, attempts, text); !recorded) {
              http::db_step_failure("registrar el fallo directo", recorded.error());
              failed = true;
            } else {
              catch_up_network_waits_written_late(*connection, error);
            }
            break;
          }
          case SyncErrorClass::DeadNow:
            log_direct_dead_letter(row.entity, row.entity_id, row.op, error);
            if (auto dead = mark_dead(*connection, row.id, text); !dead) {
              http::db_step_failure("marcar muerta la fila", dead.error());
              failed = true;
            }
            break;
          case SyncErrorClass::PauseForSession:
            // The sent mark is taken back before the row is put off, and only if this attempt set
            // it. No new attempt count is passed here, unlike for Retry.
            if (ticket.sent) unmark_outbox_row_sent(*connection, row.id);
            if (auto postponed = postpone_row_with_error(*connection, row.id, text); !postponed) {
              http::db_step_failure("aplazar la fila por sesión", postponed.error());
              failed = true;
            }
            break;
          case SyncErrorClass::Blocked:
            if (ticket.sent) unmark_outbox_row_sent(*connection, row.id);
            if (auto postponed = postpone_row(*connection, row.id, std::string_view(text)); !postponed) {
              http::db_step_failure("aplazar la fila bloqueada", postponed.error());
              failed = true;
            }
            break;
          case SyncErrorClass::Succeeded:
            // The server refused the request but already holds the change, so the row is removed
            // as settled.
            remove_settled_row(*connection, row.id, row.entity, row.entity_id, row.op, "ya estaba en el servidor");
            break;
        }
        if (!failed) runtime::emit_sync_queue_changed();
      }
      // No live row under the ticket's id: nothing is written, Retry.
    }
    // Falling back to Retry makes settles_row false below, so the later rows are not brought
    // forward past a row whose state was not written.
    if (failed) {
      util::log::error("Outbox #{}: no se pudo resolver el fallo directo: {:?}", ticket.row_id, CommandError::unknown());
      cls = SyncErrorClass::Retry;
    }
  }
  print_not_uploaded(ticket.op, ticket.entity, ticket.entity_id, error, cls);
  direct_attempt_guard_drop(ticket);
  if (settles_row(cls)) bring_forward_waiting_rows(ticket);
  return cls;
}

namespace {

constexpr std::string_view kBringForwardLabel = "adelantar lo que esperaba al intento directo";

// The live later rows of the entity that still wait (entity, id, now).
const std::string& waiting_rows() {
  // Shared by the read and the update so that both pick the same rows. The values are bound in the
  // order entity, id, now; `now` is text, so the comparison relies on stored times having the same
  // format.
  static const std::string sql =
      "entity = ? AND entity_id = ? AND op <> 'create' AND dead_at IS NULL AND next_attempt_at > ?";
  return sql;
}

// Whether a row of the ticket's entity waits; also when it cannot be told.
// Nearly every settled attempt has nothing queued behind it: a read says so
// without the write lock or the durability switch.
bool any_row_waiting(db::Connection& connection, const DirectAttempt& ticket, const std::string& now) {
  static const std::string sql = "SELECT 1 FROM outbox WHERE " + waiting_rows() + " LIMIT 1";
  auto waiting =
      connection.query_optional(sql, [](const db::Row& r) { return r.int64(0); }, ticket.entity, ticket.entity_id, now);
  return !waiting || waiting->has_value();
}

void bring_forward_on(db::Connection& connection, const DirectAttempt& ticket, const std::string& now) {
  // Only times of next attempts move: lost with the system, the rows keep
  // the times they had.
  db::RelaxedDurability relaxed(connection);
  // `now` is bound twice, first as the new time and last as the limit. At 10:00:00 a row due at
  // 10:00:30 moves to 10:00:00, while one due at 09:59:00 is already due and is left alone.
  static const std::string bring_forward = "UPDATE outbox SET next_attempt_at = ? WHERE " + waiting_rows();
  auto moved = connection.execute_with(bring_forward, now, ticket.entity, ticket.entity_id, now);
  if (!moved) {
    util::log::warn("No se pudo adelantar lo encolado detrás de {} {}: {}", ticket.entity, ticket.entity_id,
                    moved.error().text());
    return;
  }
  // The drain is woken only when a row really moved.
  if (*moved > 0) runtime::signal_drain();
}

}  // namespace

// For a caller that already holds a connection: the read and the update both run on it, with no
// second lease.
void bring_forward_waiting_rows(db::Connection& connection, const DirectAttempt& ticket) {
  const std::string now = util::to_rfc3339(util::now());
  if (any_row_waiting(connection, ticket, now)) bring_forward_on(connection, ticket, now);
}

void bring_forward_waiting_rows(const DirectAttempt& ticket) {
  const std::string now = util::to_rfc3339(util::now());
  // The read runs off the writer, holding no turn at the write gate. When
  // it fails the update below runs and reports.
  {
    auto reader = read_lease_for(kBringForwardLabel);
    // Without a reader the rows keep their times and come due by themselves.
    if (!reader) return;
    if (!any_row_waiting(reader->connection(), ticket, now)) return;
  }
  // The reader was given back at the end of its block, so the two leases are not held together.
  // The same `now` serves both steps.
  auto lease = lease_database_for(kBringForwardLabel);
  if (!lease) return;
  bring_forward_on(lease->connection(), ticket, now);
}

// The outer error means the query failed; an empty optional means no such row. Dead rows are
// returned too, so a caller that needs a live one must check.
std::expected<std::optional<OutboxRow>, db::DbError> read_outbox_row(db::Connection& connection, std::int64_t id) {
  static const std::string sql = "SELECT " + std::string(OUTBOX_ROW_COLUMNS) + " FROM outbox WHERE id = ?";
  return connection.query_optional(sql, [](const db::Row& r) { return read_outbox_row(r); }, id);
}

// The largest id and seq place this row behind every queued one: rows at (5, 12) and (9, 13) both
// count as older. It is for classification only and must not be written to the queue.
OutboxRow placeholder_row(std::string_view entity, std::string_view entity_id, std::string_view op,
                          std::string_view payload) {
  OutboxRow row;
  row.id = std::numeric_limits<std::int64_t>::max();
  row.seq = std::numeric_limits<std::int64_t>::max();
  row.entity = std::string(entity);
  row.entity_id = std::string(entity_id);
  row.op = std::string(op);
  row.payload = std::string(payload);
  row.attempts = 0;
  row.dead = false;
  return row;
}

// Writes only the log entry; marking the row dead is the caller's own step.
void log_direct_dead_letter(std::string_view entity, std::string_view entity_id, std::string_view op,
                            const CommandError& error) {
  db::ErrorContext context;
  context.source = "outbox::direct";
  context.entity = std::string(entity);
  context.entity_id = std::string(entity_id);
  context.http_status = dead_letter_status(error);
  context.details = outbox_error_text(error);
  // An id that cannot be a path segment stopped the request before it left.
  std::string message = http::is_unsendable_id_error(error)
                            ? fmt::format("{} {} no se envió al servidor: su identificador no cabe en la ruta, va a "
                                          "la cola muerta",
                                          op, entity)
                            : fmt::format("{} {} rechazado por el servidor, va a la cola muerta", op, entity);
  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload, std::move(message),
                std::move(context));
}

}  // namespace belmo::outbox
