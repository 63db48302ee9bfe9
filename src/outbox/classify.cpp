/*
 * Turns a failed upload into a decision about its outbox row and writes that decision to the
 * table. A caller first gathers the facts from its queue index, then classifies the error with
 * them, then calls the row update that suits the class; settle_rejected_sale does the last two
 * steps for one sale of a batch. The steps are also tied together through last_error: the text one
 * pass stores there is parsed again by a later pass to decide whether a sale may still travel in
 * the batch. Changing the form of that text therefore changes the choice of the batch.
 */
#include "outbox/classify.hpp"

#include "db/error_log.hpp"
#include "db/row_queries.hpp"
#include "db/transaction.hpp"
#include "http/error_replies.hpp"
#include "http/send.hpp"
#include "outbox/dead_letters.hpp"
#include "outbox/error_text.hpp"
#include "util/backoff.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace belmo::outbox {

namespace {

using Kind = CommandError::Kind;

// The error's text when it carries one: ApiError, ForbiddenBecause, and
// HttpStatus with its optional text present.
std::optional<std::string_view> carried_text(const CommandError& error) {
  // The view points into the error itself, so it must not be kept longer than the error. An
  // HttpStatus without text gives none, and then only its status decides.
  switch (error.kind()) {
    case Kind::ApiError:
    case Kind::ForbiddenBecause:
      return std::string_view(error.text());
    case Kind::HttpStatus:
      if (error.has_text()) return std::string_view(error.text());
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// "W": an update or finish whose own create is still queued waits for it.
SyncErrorClass wait_for_own_create(const ClassifyFacts& facts) {
  // Waiting makes sense only while the create is still to come: once it is out of the queue,
  // nothing left there would make the record appear on the server, and the row dies.
  return facts.own_create_queued ? SyncErrorClass::Blocked : SyncErrorClass::DeadNow;
}

// Shared by the NotFound kind and by a plain HTTP 404, so both forms of the same answer get the
// same class. A delete has nothing left to do; a create has no earlier row to wait for and dies.
SyncErrorClass classify_not_found(std::string_view op, const ClassifyFacts& facts) {
  if (op == "delete") return SyncErrorClass::Succeeded;
  if (op == "update" || op == "finish") return wait_for_own_create(facts);
  return SyncErrorClass::DeadNow;
}

// Reached only after classify_sync_error has looked at the text for a missing business or missing
// references, so a 409 that names a missing reference is not judged here.
SyncErrorClass classify_http_status(const CommandError& error, std::string_view op, const ClassifyFacts& facts) {
  const std::uint16_t status = error.status();
  if (status == 404) return classify_not_found(op, facts);
  if (status == 409) {
    // A bare 409 gives no reason and is taken as a refusal for every op, unlike the Conflict kind,
    // which counts a create, delete or finish as done.
    if (!error.has_text()) return SyncErrorClass::DeadNow;
    const std::string_view text = error.text();
    // The same reason settles some ops and refuses others. A finished order satisfies a finish or
    // a delete, but an update to it can no longer be applied.
    if (contains(text, "ORDER_FINISHED"))
      return (op == "delete" || op == "finish") ? SyncErrorClass::Succeeded : SyncErrorClass::DeadNow;
    if (contains(text, "PRODUCT_DELETED"))
      return (op == "create" || op == "delete") ? SyncErrorClass::Succeeded : SyncErrorClass::DeadNow;
    return SyncErrorClass::DeadNow;
  }
  // Server errors, 408 and 429 may pass with time. The rest is refused: a 400 or a 422, for
  // instance, is DeadNow at the first try.
  if (status >= 500 || status == 408 || status == 429) return SyncErrorClass::Retry;
  return SyncErrorClass::DeadNow;
}

// The status of an "HttpStatus(<n>, ...)" text: the part after the opening
// parenthesis up to the first comma, trimmed, closing parentheses removed.
std::optional<std::uint16_t> stored_http_status(std::string_view text) {
  constexpr std::string_view prefix = "HttpStatus(";
  if (!text.starts_with(prefix)) return std::nullopt;
  std::string_view rest = text.substr(prefix.size());
  // Without a comma, find gives npos and the whole rest is kept. "HttpStatus(503, None)" leaves
  // "503", and "HttpStatus(503)" leaves "503)", whose parenthesis the loop below drops; both give
  // 503.
  rest = rest.substr(0, rest.find(','));
  std::string digits;
  for (const char c : rest) {
    if (c != ')') digits.push_back(c);
  }
  const std::string trimmed = util::trim_white_space(digits);
  if (trimmed.empty()) return std::nullopt;
  std::uint16_t status = 0;
  const auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), status);
  // The whole text must be a number that fits 16 bits: "50x" stops before the end and "70000" is
  // out of range, and both give none instead of a partial status.
  if (ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return status;
}

// A last failure that says nothing against the sale itself.
bool transient_batch_failure(const std::optional<std::string>& last_error) {
  // A row with no stored error has no proof of a passing cause, so it does not count as transient.
  if (!last_error) return false;
  const std::string_view text = *last_error;
  if (text == "Network" || text == "Timeout" || text == "ParseError" || text == "Unauthorized" ||
      text == "BusinessChanged")
    return true;
  const auto status = stored_http_status(text);
  // Narrower than the Retry class: a 500 is retried too, but it may be caused by the sale itself,
  // so it is not excused here.
  return status && (*status == 408 || *status == 429 || *status == 502 || *status == 503 || *status == 504);
}

}  // namespace

std::string_view sync_error_class_name(SyncErrorClass value) {
  switch (value) {
    case SyncErrorClass::Succeeded: return "Succeeded";
    case SyncErrorClass::Retry: return "Retry";
    case SyncErrorClass::DeadNow: return "DeadNow";
    case SyncErrorClass::PauseForSession: return "PauseForSession";
    case SyncErrorClass::Blocked: return "Blocked";
  }
  // Reached only by a number outside the enum, such as one cast from an integer.
  return "Retry";
}

// The order of the checks matters: session first, then what the text says, and the kind of the
// error last. ApiError and ForbiddenBecause are DeadNow by kind, so judging the kind first would
// kill rows that only wait for a sign-in or for another row.
SyncErrorClass classify_sync_error(std::string_view /*entity*/, std::string_view op, const CommandError& error,
                                   const ClassifyFacts& facts) {
  if (error.is(Kind::Unauthorized)) return SyncErrorClass::PauseForSession;
  if (const auto text = carried_text(error)) {
    if (names_missing_business(*text)) return SyncErrorClass::PauseForSession;
    // Named missing references outrank the status too. An HttpStatus 500 that names one which is
    // neither queued nor known locally is DeadNow, although a 500 alone would be Retry.
    if (!http::parse_missing_ids(*text).empty()) {
      // The queued create is asked about first because it costs no attempt: the reference is on
      // its way. A reference that exists only locally spends an attempt for each retry.
      if (facts.missing_create_queued) return SyncErrorClass::Blocked;
      if (facts.missing_exists_locally) return SyncErrorClass::Retry;
      return SyncErrorClass::DeadNow;
    }
  }
  switch (error.kind()) {
    case Kind::NotFound:
      return classify_not_found(op, facts);
    case Kind::Conflict:
      // A conflict on these ops is read as the server already holding the result. An update cannot
      // be read so, since its changes may not be there.
      if (op == "create" || op == "delete" || op == "finish") return SyncErrorClass::Succeeded;
      if (op == "update") return wait_for_own_create(facts);
      return SyncErrorClass::DeadNow;
    case Kind::Unknown:
    case Kind::Network:
    case Kind::Timeout:
    case Kind::ParseError:
    case Kind::BusinessChanged:
      return SyncErrorClass::Retry;
    case Kind::Forbidden:
    case Kind::ApiError:
    case Kind::ForbiddenBecause:
      return SyncErrorClass::DeadNow;
    case Kind::HttpStatus:
      return classify_http_status(error, op, facts);
    case Kind::Unauthorized:
      return SyncErrorClass::PauseForSession;
  }
  return SyncErrorClass::DeadNow;
}

std::string outbox_error_text(const CommandError& error) {
  // The text is kept bare only when it names missing references; any other carried text is stored
  // inside the diagnostic form, with its kind.
  if (const auto text = carried_text(error); text && !http::parse_missing_ids(*text).empty())
    return util::trim_white_space(*text);
  return http::command_error_debug_fmt(error);
}

CommandError upload_failure(const CommandError& error) {
  // The client turns a 503 into Network and a 408 into Timeout.
  const auto status = http::last_reply_status();
  // Both the kind and the last status must agree, so a status alone does not rewrite an unrelated
  // error. The rebuilt HttpStatus also keeps the 503 readable for stored_http_status later.
  if (error.is(Kind::Network) && status == 503) return CommandError::http_status(503);
  if (error.is(Kind::Timeout) && status == 408) return CommandError::http_status(408);
  return error;
}

std::string sent_row_error_text(const CommandError& error) { return outbox_error_text(upload_failure(error)); }

namespace {

// Whether a refusal's missing reference of this kind is looked for here.
bool checked_as_reference(records::SyncModule module) {
  using records::SyncModule;
  // No default label, so a compiler with switch warnings can point here when a module is added. A
  // kind answered false is not looked up, and a refusal naming it dies unless its create is
  // queued.
  switch (module) {
    case SyncModule::Zone:
    case SyncModule::Table:
    case SyncModule::Product:
    case SyncModule::Ingredient: return true;
    case SyncModule::Category:
    case SyncModule::Sale:
    case SyncModule::Customer:
    case SyncModule::Order:
    case SyncModule::Company:
    case SyncModule::StockMovement:
    case SyncModule::Recipe:
    case SyncModule::Supplier:
    case SyncModule::Expense:
    case SyncModule::IngredientYield:
    case SyncModule::Unknown: return false;
  }
  return false;
}

}  // namespace

bool reference_exists_locally(db::Connection& connection, std::string_view kind, std::string_view id) {
  const records::EntityKind* entry = records::entity_kind_by_entity(kind);
  if (!entry || !checked_as_reference(entry->module)) return false;
  // Table and column names come only from the table of kinds; a deleted
  // record that keeps its row does not count.
  const std::string sql = fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE {} = ?{})", entry->table, entry->id_column,
                                      entry->soft_deleted ? " AND deleted_at IS NULL" : "");
  // The names are formatted into the statement because SQL cannot bind identifiers; the id is
  // bound as a parameter.
  auto exists = connection.query_one(sql, [](const db::Row& r) { return r.int64(0) != 0; }, id);
  // A lookup that cannot run must not turn a retryable failure into a dead
  // letter.
  if (!exists) return true;
  return *exists;
}

ClassifyFacts check_rejection_dependencies(const QueueIndex& index, const OutboxRow& row, const CommandError& error,
                                           const LocalExistence& exists_locally) {
  ClassifyFacts facts;
  // The row's own position is passed so that a create does not find itself in the index and wait
  // for itself.
  facts.own_create_queued = has_live_create(index, row.entity, row.entity_id, QueuePosition{row.seq, row.id});
  const auto text = carried_text(error);
  if (!text) return facts;
  const auto missing = http::parse_missing_ids(*text);
  // One queued reference is enough to wait. If a zone and a product are missing and only the
  // product's create is queued, the row is still Blocked.
  for (const auto& ref : missing) {
    if (has_live_create(index, ref.kind, ref.id)) {
      facts.missing_create_queued = true;
      break;
    }
  }
  // An empty function is accepted and leaves the fact false. The lookup stops at the first
  // reference found, which spares queries when the connection is behind it.
  if (exists_locally) {
    for (const auto& ref : missing) {
      if (exists_locally(ref.kind, ref.id)) {
        facts.missing_exists_locally = true;
        break;
      }
    }
  }
  return facts;
}

ClassifyFacts check_rejection_dependencies(const QueueIndex& index, const OutboxRow& row, const CommandError& error,
                                           db::Connection& connection) {
  // The lambda holds the connection by reference, which is enough because the other overload uses
  // it only during this call.
  return check_rejection_dependencies(index, row, error, [&connection](std::string_view kind, std::string_view id) {
    return reference_exists_locally(connection, kind, id);
  });
}

std::chrono::seconds retry_delay(std::int64_t attempts) {
  return util::backoff_delay({.first = std::chrono::seconds(30), .longest = std::chrono::seconds(300)}, attempts);
}

// The count is stored as given, not incremented in SQL: the caller passes the total including this
// failure, as settle_rejected_sale does with row.attempts + 1.
std::expected<void, db::DbError> record_failure(db::Connection& connection, std::int64_t row_id,
                                                std::int64_t attempts, std::string_view text) {
  const std::string next = util::to_rfc3339(util::now() + retry_delay(attempts));
  TRY(connection.execute_with("UPDATE outbox SET attempts = ?, last_error = ?, next_attempt_at = ? WHERE id = ?",
                                      attempts, text, next, row_id));
  return {};
}

std::expected<std::string, db::DbError> postpone_row(db::Connection& connection, std::int64_t row_id,
                                                     std::optional<std::string_view> text) {
  std::string next = util::to_rfc3339(util::now() + POSTPONE_DELAY);
  // Two statements, because binding an absent text to the first would wipe the last_error that
  // is_sale_batch_candidate relies on.
  TRY(text ? connection.execute_with("UPDATE outbox SET last_error = ?, next_attempt_at = ? WHERE id = ?", *text,
                                     next, row_id)
           : connection.execute_with("UPDATE outbox SET next_attempt_at = ? WHERE id = ?", next, row_id));
  return next;
}

std::expected<void, db::DbError> postpone_row_with_error(db::Connection& connection, std::int64_t row_id,
                                                         std::string_view text) {
  TRY(postpone_row(connection, row_id, text));
  return {};
}

std::expected<bool, db::DbError> postpone_row_as_read(db::Connection& connection, std::int64_t row_id,
                                                      const std::string& until, const std::string& read_next,
                                                      std::string_view read_payload,
                                                      std::optional<std::int64_t> waited_live_row) {
  // The conditions and the write are one statement, so nothing can change the row between check
  // and update. With no waited row the NULL test makes the last condition true; otherwise that row
  // must still be live. No row changed means some condition no longer held.
  auto done = TRY(connection.execute_with(
      "UPDATE outbox SET next_attempt_at = ? WHERE id = ? AND next_attempt_at = ? AND payload = ? AND dead_at IS NULL "
      "AND (? IS NULL OR EXISTS(SELECT 1 FROM outbox WHERE id = ? AND dead_at IS NULL))",
      until, row_id, read_next, read_payload, waited_live_row, waited_live_row));
  return done > 0;
}

void postpone_or_log(db::Connection& connection, std::int64_t row_id, std::optional<std::string_view> text) {
  if (auto done = postpone_row(connection, row_id, text); !done) {
    util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row_id, done.error().text());
  }
}

void remove_settled_row(db::Connection& connection, std::int64_t row_id, std::string_view entity,
                        std::string_view entity_id, std::string_view op, std::string_view reason) {
  // The row goes and the follow-up of the upload may not come (the process
  // may end first): what the till has to look at again is noted before, and
  // the mark is dealt with as any other once the queue holds nothing of the
  // record. An update leaves here what the server may have changed; a
  // delete, a record that a remote create brought back while the delete
  // waited, which the server has no more (a sale's delete is its void: the
  // sale stays).
  if (op == "delete" && entity != records::kinds::sale) {
    if (auto noted = db::mark_settled_delete(connection, entity, entity_id); !noted) {
      util::log::warn("Outbox #{}: no se pudo anotar la reconciliación pendiente de {} {}: {}", row_id, entity,
                      entity_id, noted.error().text());
    }
  }
  if (op == "update") {
    if (auto noted = db::defer_remote_event(connection, entity, entity_id); !noted) {
      util::log::warn("Outbox #{}: no se pudo anotar la reconciliación pendiente de {} {}: {}", row_id, entity,
                      entity_id, noted.error().text());
    }
  }
  // Runs after the notes, and also when a note could not be written. If the delete itself fails,
  // the row stays queued with its note already made.
  if (auto deleted = connection.execute_with("DELETE FROM outbox WHERE id = ?", row_id); !deleted) {
    util::log::error("Outbox #{}: {} pero no se pudo borrar de la cola: {}", row_id, reason, deleted.error().text());
  }
}

// The rows a slice of the postponement moves, as JSON ids.
constexpr std::size_t POSTPONE_SLICE = 250;

// The ids travel as one JSON array in one parameter, so the statement is the same for a full slice
// and for a short last one.
constexpr std::string_view POSTPONE_ROWS_SQL =
    "UPDATE outbox SET last_error = ?, next_attempt_at = ? WHERE id IN (SELECT value FROM json_each(?))";

void postpone_rows_without_attempt(db::Connection& connection, const std::vector<OutboxRow>& rows,
                                   const CommandError& error, const std::function<void()>& between_slices) {
  if (rows.empty()) return;
  const std::string text = outbox_error_text(error);
  // Computed once, so the rows of all slices come due at the same moment however long the slices
  // take.
  const std::string next = util::to_rfc3339(util::now() + POSTPONE_DELAY);
  // A queue that grew while the backend did not answer holds thousands of
  // rows: postponed in one transaction they would hold the writer for as
  // long as a sale may wait, and a statement for each row costs most of it.
  std::int64_t postponed = 0;
  for (std::size_t first = 0; first < rows.size(); first += POSTPONE_SLICE) {
    // For 600 rows the slices start at 0, 250 and 500, and this runs twice. It runs outside a
    // transaction, because the previous slice's one ended with its loop turn, even when that slice
    // failed.
    if (first > 0 && between_slices) between_slices();
    const std::size_t end = std::min(rows.size(), first + POSTPONE_SLICE);
    std::string ids = "[";
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) ids += ',';
      ids += std::to_string(rows[i].id);
    }
    ids += ']';
    // Immediate takes the write lock at the start, so a busy database shows here, before the
    // update is tried. The log lines below name only the first row of the slice.
    auto tx = db::Transaction::begin(connection, db::TransactionKind::Immediate);
    if (!tx) {
      util::log::error("No se pudo aplazar la fila de outbox #{}: {}", rows[first].id, tx.error().text());
      continue;
    }
    auto done = connection.execute_with(POSTPONE_ROWS_SQL, text, next, ids);
    if (!done) {
      util::log::error("No se pudo aplazar la fila de outbox #{}: {}", rows[first].id, done.error().text());
      continue;
    }
    if (auto committed = tx->commit(); !committed) {
      // The commit rolled the slice back: none of its rows was postponed.
      util::log::error("No se pudo confirmar el aplazamiento de outbox: {}", committed.error().text());
      continue;
    }
    // Counted only after the commit, so the closing line leaves out failed slices. It adds the
    // rows really updated, which may be fewer than the ids sent if some rows are gone.
    postponed += *done;
  }
  if (postponed > 0) {
    util::log::plain("Outbox: sin red ({}), {} fila(s) esperan a la próxima vuelta sin gastar intento",
                     http::command_error_debug_fmt(error), postponed);
  }
}

bool is_sale_batch_candidate(const OutboxRow& row, std::optional<QueuePosition> bound) {
  if (row.entity != records::kinds::sale || row.op != "create" || row.dead) return false;
  // The third spent attempt is the limit for errors that may be the sale's own fault. With 3
  // attempts, a last "Timeout" stays in the batch, while "HttpStatus(500, None)" or no stored
  // error sends the row one by one.
  if (row.attempts >= 3 && !transient_batch_failure(row.last_error)) return false;
  if (!bound) return true;
  // Strictly before: a sale at the bound itself is not a candidate.
  return QueuePosition{row.seq, row.id} < *bound;
}

SaleBatchSplit split_sale_batch_candidates(std::vector<OutboxRow> rows, std::optional<QueuePosition> bound,
                                           const QueueIndex& index) {
  SaleBatchSplit split;
  for (auto& row : rows) {
    // Both checks read the row before it is moved into one of the lists. Rows that are not
    // candidates are kept in one_by_one, not dropped, so the caller gets back every row it gave.
    if (is_sale_batch_candidate(row, bound) && !find_wait_reason(index, row)) {
      split.batch.push_back(std::move(row));
    } else {
      split.one_by_one.push_back(std::move(row));
    }
  }
  return split;
}

RejectedSaleOutcome settle_rejected_sale(db::Connection& connection, const OutboxRow& row,
                                         std::string_view message, const ClassifyFacts& facts) {
  // The message is wrapped as an ApiError so that it goes through the same text checks as a single
  // upload. With no missing business or reference named in it, the class is DeadNow.
  const CommandError error = CommandError::api_error(std::string(message));
  switch (classify_sync_error(records::kinds::sale, "create", error, facts)) {
    case SyncErrorClass::Blocked: {
      util::log::warn("Outbox #{}: venta rechazada por una referencia que sigue en la cola ({}), espera", row.id,
                      message);
      if (auto done = postpone_row(connection, row.id, message); !done) {
        util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, done.error().text());
        return RejectedSaleOutcome::Failed;
      }
      return RejectedSaleOutcome::Postponed;
    }
    case SyncErrorClass::Retry: {
      // A Retry here comes from a reference that exists locally, so the trimmed message is what
      // gets stored. That text is not a transient one: a sale going from 2 to 3 attempts leaves
      // the batch.
      if (auto done = record_failure(connection, row.id, row.attempts + 1, outbox_error_text(error)); !done) {
        util::log::error("No se pudo registrar el fallo de outbox #{}: {}", row.id, done.error().text());
        return RejectedSaleOutcome::Failed;
      }
      return RejectedSaleOutcome::Retried;
    }
    case SyncErrorClass::PauseForSession: {
      // The refusal is about the session, not the sale: it waits for the next
      // sign-in like every other road, without spending an attempt or dying.
      util::log::warn("Outbox #{}: venta rechazada por la sesión ({}), espera al próximo inicio de sesión", row.id,
                      message);
      if (auto done = postpone_row_with_error(connection, row.id, outbox_error_text(error)); !done) {
        util::log::error("No se pudo aplazar la fila de outbox #{}: {}", row.id, done.error().text());
        return RejectedSaleOutcome::Failed;
      }
      return RejectedSaleOutcome::Paused;
    }
    case SyncErrorClass::DeadNow:
    // An ApiError does not classify as Succeeded for a create; the label keeps the switch
    // complete, and a refused sale is not removed as if it had been uploaded.
    case SyncErrorClass::Succeeded:
      break;
  }
  db::log_error(db::ErrorCategory::Outbox, db::ErrorSeverity::Critical, db::ErrorOperation::Upload,
                fmt::format("Outbox #{}: venta rechazada por el servidor, se marca como muerta", row.id),
                db::ErrorContext{.source = "outbox::drain_sale_batch",
                                 .entity = std::string(records::kinds::sale),
                                 .entity_id = row.entity_id,
                                 .http_status = std::nullopt,
                                 .attempt = std::nullopt,
                                 .details = std::string(message)});
  // The error-log entry is written before this, so the refusal stays on record even when the mark
  // fails; the row then stays as it was and the result is Failed.
  if (auto dead = mark_dead(connection, row.id, message); !dead) {
    util::log::error("No se pudo marcar como muerta la fila de outbox #{}: {}", row.id, dead.error().text());
    return RejectedSaleOutcome::Failed;
  }
  return RejectedSaleOutcome::Dead;
}

}  // namespace belmo::outbox
