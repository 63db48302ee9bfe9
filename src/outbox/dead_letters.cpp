/*
 * Moves outbox rows in and out of the dead state and keeps the stock in step with them. mark_dead
 * stamps dead_at and takes the kardex rows the upload carried out of the stock;
 * revive_session_network_dead and revive_dead_queue clear dead_at and put them back, all through
 * mark_carried_stock inside a savepoint. The bring_forward functions touch only live rows and
 * change nothing but next_attempt_at. Sign-in and network recovery combine these steps and then
 * signal the drain. mark_dead and catch_up_network_waits_written_late work on the caller's
 * connection, while the public revive and bring_forward functions open their own.
 */
#include "outbox/dead_letters.hpp"

#include "http/db_failure.hpp"
#include "db/row_queries.hpp"
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "json/bounded.hpp"
#include "outbox/dropped_copies.hpp"
#include "outbox/error_text.hpp"
#include "outbox/queue.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/try.hpp"
#include "records/entity_kind.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace belmo::outbox {

namespace {

constexpr std::string_view ALREADY_CHARGED = "ORDER_ALREADY_CHARGED";
constexpr std::string_view ORDER_FINISHED = "ORDER_FINISHED";
// How old a row dead for an ambiguous reason (or an update or delete) may be
// and still come back at sign-in: an old edit must not overwrite newer data.
constexpr std::chrono::seconds SIGN_IN_REVIVAL_AGE{7 * 24 * 60 * 60};

constexpr std::string_view SESSION_NETWORK_LABEL = "revivir ítems muertos por sesión o red";
constexpr std::string_view NETWORK_WAITS_LABEL = "adelantar lo que esperaba la red";
constexpr std::string_view SESSION_WAITS_LABEL = "adelantar lo que esperaba la sesión";
constexpr std::string_view DEAD_QUEUE_LABEL = "revivir la cola muerta";

// An unsigned 16-bit number: digits only, an optional leading "+".
std::optional<std::uint16_t> read_u16(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint16_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits alone can still be too large: 70000 passes the loop but does not fit in 16 bits, so
  // from_chars reports an error and the result is none.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct DeadRow {
  std::int64_t id = 0;
  std::optional<std::string> last_error;
  std::string op;
  std::string created_at;
};

std::expected<DeadRow, db::DbError> read_dead_row(const db::Row& r) {
  DeadRow row;
  auto id = TRY(r.get<std::int64_t>(0));
  row.id = id;
  auto last_error = TRY(r.get<std::optional<std::string>>(1));
  row.last_error = std::move(last_error);
  auto op = TRY(r.get<std::string>(2));
  row.op = std::move(op);
  auto created_at = TRY(r.get<std::string>(3));
  row.created_at = std::move(created_at);
  return row;
}

// Collects the whole list before returning, so the statement is finished before the caller starts
// updating the same table. A failed step or an unreadable row fails the entire read instead of
// giving a partial list.
std::expected<std::vector<DeadRow>, CommandError> read_dead_rows(db::Connection& connection) {
  auto stmt = connection.prepare("SELECT id, last_error, op, created_at FROM outbox WHERE dead_at IS NOT NULL");
  if (!stmt) return http::db_step_failure("leer la cola muerta", stmt.error());
  std::vector<DeadRow> rows;
  for (;;) {
    auto step = stmt->step();
    if (!step) return http::db_step_failure("leer la cola muerta", step.error());
    if (*step == db::Step::Done) break;
    auto row = read_dead_row(stmt->row());
    if (!row) return http::db_step_failure("leer una fila de la cola muerta", row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Rows whose reason is ambiguous ("ParseError", "Unknown") and edits may
// only come back while they are recent.
bool young_enough(const DeadRow& row, util::Instant reference) {
  auto created = util::parse_rfc3339(row.created_at);
  // A date that cannot be parsed counts as too old, so the row stays dead. An age of exactly seven
  // days still passes.
  if (!created) return false;
  return reference - *created <= SIGN_IN_REVIVAL_AGE;
}

// The kardex rows a queued upload carries, as the references they were
// written under: each movement of a batch of manual movements ("manual",
// the movement's id), the purchase entries of an expense ("purchase", the
// expense's id). None for any other row.
std::vector<std::pair<std::string, std::string>> carried_kardex_references(std::string_view entity,
                                                                           std::string_view entity_id,
                                                                           std::string_view op,
                                                                           std::string_view payload) {
  std::vector<std::pair<std::string, std::string>> references;
  // The entities handled below must match the ones revive_dead_queue selects as carriers, or rows
  // revived there would come back without their stock.
  if (op != "create") return references;
  if (entity == records::kinds::expense) {
    references.emplace_back("purchase", entity_id);
  } else if (entity == records::kinds::stock_movement) {
    const nlohmann::json body = json::parse_bounded(payload);
    if (!body.is_object()) return references;
    auto movements = body.find("movements");
    if (movements == body.end() || !movements->is_array()) return references;
    // Entries without a string id are passed over: ids "a", 7 and "b" give ("manual", "a") and
    // ("manual", "b").
    for (const nlohmann::json& movement : *movements) {
      if (!movement.is_object()) continue;
      auto id = movement.find("id");
      if (id != movement.end() && id->is_string()) references.emplace_back("manual", id->get<std::string>());
    }
  }
  return references;
}

// The kardex rows the outbox row carries, refused for good at `refused_at`
// (the row died) or, with none, back on their way (the row was revived):
// the stock is derived again without them or with them. Gives the rows
// marked or cleared.
std::expected<std::int64_t, db::DbError> mark_carried_stock(db::Connection& connection, std::int64_t row_id,
                                                            std::optional<std::string_view> refused_at) {
  struct Carrier {
    std::string entity, entity_id, op, payload;
  };
  auto row = TRY(connection.query_optional(
      "SELECT entity, entity_id, op, payload FROM outbox WHERE id = ?",
      [](const db::Row& r) { return Carrier{r.text(0), r.text(1), r.text(2), r.text(3)}; }, row_id));
  if (!row) return 0;
  std::int64_t marked = 0;
  for (const auto& [ref_type, ref_id] : carried_kardex_references(row->entity, row->entity_id, row->op, row->payload)) {
    marked += refused_at ? TRY(db::stock::refuse_kardex_rows_of(connection, ref_type, ref_id, *refused_at))
                         : TRY(db::stock::revive_kardex_rows_of(connection, ref_type, ref_id));
  }
  if (marked > 0) {
    if (refused_at) {
      util::log::warn("Outbox #{}: {} movimiento(s) de stock rechazados por el servidor ya no cuentan en el stock",
                      row_id, marked);
    } else {
      util::log::plain("Outbox #{}: {} movimiento(s) de stock vuelven a contar en el stock mientras se reintentan",
                       row_id, marked);
    }
  }
  return marked;
}

// The outbox rows revived by `revive`, with the stock their kardex rows
// carry back in it, in one savepoint on `connection`: `revive` gives the
// count of rows it revived.
template <class Revive>
std::expected<std::int64_t, db::DbError> revive_with_stock(db::Connection& connection,
                                                           const std::vector<std::int64_t>& carriers, Revive revive) {
  // The outbox rows are revived first and the stock follows. release() is reached only when every
  // step succeeded; a failure leaves through TRY with the savepoint unreleased. The result counts
  // outbox rows, not kardex rows.
  auto savepoint = TRY(db::Savepoint::begin(connection));
  const std::int64_t revived = TRY(revive());
  for (const std::int64_t id : carriers) TRY(mark_carried_stock(connection, id, std::nullopt));
  TRY(savepoint.release());
  return revived;
}

}  // namespace

bool is_session_or_network_error(std::string_view text) {
  if (text == "Network" || text == "Timeout" || text == "Unknown" || text == "ParseError" || text == "Unauthorized" ||
      text == "BusinessChanged")
    return true;
  if (contains(text, "business_id_required") || contains(text, "determinar el negocio")) return true;
  constexpr std::string_view prefix = "HttpStatus(";
  if (!text.starts_with(prefix)) return false;
  std::string_view rest = text.substr(prefix.size());
  // Keeps the part up to the first comma: "HttpStatus(503, x)" leaves "503", which counts, while
  // "HttpStatus(404, x)" leaves "404", which does not. Without a comma the closing bracket stays
  // in the text, read_u16 gives none and the reason does not count.
  rest = rest.substr(0, rest.find(','));
  const auto status = read_u16(util::trim_white_space(rest));
  return status && (*status == 408 || *status == 429 || *status >= 500);
}

// Also accepts a row that is already dead, which gets the new time and reason. The steps after the
// release only follow up on the reason: if one of their queries fails, the death stands and the
// row count is still returned.
std::expected<std::int64_t, db::DbError> mark_dead(db::Connection& connection, std::int64_t row_id,
                                                   std::string_view reason) {
  const std::string now = util::to_rfc3339(util::now());
  std::optional<std::string> previous;
  // Read before the update, which overwrites last_error. A failed read or a null leaves previous
  // empty, and the duplicate notice below is then sent.
  if (auto read = connection.query_optional("SELECT last_error FROM outbox WHERE id = ?",
                                            [](const db::Row& r) { return r.get<std::optional<std::string>>(0); },
                                            row_id);
      read && *read) {
    previous = std::move(**read);
  }
  // The death and the stock its kardex rows leave are one write: a till
  // ended between them would keep a refused change in its stock.
  auto savepoint = TRY(db::Savepoint::begin(connection));
  auto changed =
      TRY(connection.execute_with("UPDATE outbox SET dead_at = ?, last_error = ? WHERE id = ?", now, reason, row_id));
  // No such row: nothing was written, so the savepoint needs no release.
  if (changed == 0) return 0;
  TRY(mark_carried_stock(connection, row_id, std::string_view(now)));
  TRY(savepoint.release());
  if (contains(reason, ORDER_FINISHED)) {
    // The edit will never go up: the till is to take the server's order,
    // and the mark that says so is written with the death, so that a till
    // ended right after still does.
    auto order = connection.query_optional(
        "SELECT entity_id FROM outbox WHERE id = ? AND entity = ? AND op = 'update'",
        [](const db::Row& r) { return r.get<std::string>(0); }, row_id, records::kinds::order);
    if (order && *order) {
      if (auto marked = db::mark_charged_elsewhere(connection, records::kinds::order, **order); !marked) {
        util::log::warn("Outbox #{}: no se pudo anotar que el pedido {} se toma del servidor: {}", row_id, **order,
                        marked.error().text());
      }
    }
  }
  if (contains(reason, ALREADY_CHARGED)) {
    // The query also checks the entity and op, so the same code on any row but a sale create has
    // no effect here.
    auto sale = connection.query_optional(
        "SELECT entity_id FROM outbox WHERE id = ? AND entity = ? AND op = 'create'",
        [](const db::Row& r) { return r.get<std::string>(0); }, row_id, records::kinds::sale);
    if (sale && *sale) {
      record_dropped_sale_copy(connection, **sale, std::nullopt);
      // A row that dies again for the same reason does not tell twice.
      if (!previous || !contains(*previous, ALREADY_CHARGED))
        notify_sale_duplicate_dropped(&connection, **sale, std::nullopt);
    }
  }
  return changed;
}

// Rows are judged one by one and each is revived in a savepoint of its own, so when one fails the
// error is returned at once and the rows before it stay revived. Dead rows with another reason, or
// with none recorded, are left alone.
std::expected<std::int64_t, CommandError> revive_session_network_dead() {
  auto connection = TRY(open_database_for(SESSION_NETWORK_LABEL));
  const std::string now = util::to_rfc3339(util::now());
  auto rows = TRY(read_dead_rows(connection));
  const util::Instant reference = util::now();
  std::int64_t revived = 0;
  for (const auto& row : rows) {
    if (!row.last_error || !is_session_or_network_error(*row.last_error)) continue;
    const bool ambiguous = *row.last_error == "ParseError" || *row.last_error == "Unknown";
    // A create that died of "Timeout" comes back at any age. An eight-day-old update with the same
    // reason stays dead, and so does an eight-day-old create that died of "Unknown".
    if ((ambiguous || row.op == "update" || row.op == "delete") && !young_enough(row, reference)) continue;
    auto changed = revive_with_stock(connection, {row.id}, [&] {
      return connection.execute_with(
          "UPDATE outbox SET dead_at = NULL, attempts = 0, last_error = NULL, next_attempt_at = ? WHERE id = ?", now,
          row.id);
    });
    if (!changed) return http::db_step_failure(SESSION_NETWORK_LABEL, changed.error());
    revived += *changed;
  }
  if (revived > 0) util::log::plain("Cola muerta: {} ítem(s) muertos por sesión o red vuelven a la cola", revived);
  return revived;
}

namespace {

// Rows already due are skipped by the next_attempt_at > ? test, so the count tells how many were
// really moved. attempts and last_error stay as they are.
std::expected<std::int64_t, CommandError> bring_forward_network_waits_on(db::Connection& connection) {
  const std::string now = util::to_rfc3339(util::now());
  static const std::string sql =
      "UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL AND next_attempt_at > ? AND last_error IN " +
      std::string(NETWORK_WAIT_ERRORS_SQL);
  auto changed = connection.execute_with(sql, now, now);
  if (!changed) return http::db_step_failure(NETWORK_WAITS_LABEL, changed.error());
  return *changed;
}

}  // namespace

std::expected<std::int64_t, CommandError> bring_forward_network_waits() {
  auto connection = TRY(open_database_for(NETWORK_WAITS_LABEL));
  return bring_forward_network_waits_on(connection);
}

// Serves the case where a network failure is still on its way into the queue when the server
// answers again: a bring-forward that ran at that answer would have missed the row. It must run
// once that row is written, or it would miss it as well. If the move itself fails, that is only
// logged.
void catch_up_network_waits_written_late(db::Connection& connection, const CommandError& error) {
  if (!error.is(CommandError::Kind::Network) && !error.is(CommandError::Kind::Timeout)) return;
  // The failure itself set the state Offline; only an answer since then
  // sets it back.
  if (runtime::connectivity_state() != runtime::ConnectivityState::Online) return;
  auto moved = bring_forward_network_waits_on(connection);
  if (!moved) {
    util::log::warn("[red] no se pudo adelantar lo que esperaba la red: {}",
                    http::command_error_debug_fmt(moved.error()));
    return;
  }
  if (*moved == 0) return;
  util::log::notice("[red] el servidor respondió mientras se anotaba un fallo de red: {} fila(s) que esperaban la "
                    "red se reintentan ya",
                    *moved);
  runtime::wake_drain();
}

std::expected<std::int64_t, CommandError> bring_forward_session_waits() {
  auto connection = TRY(open_database_for(SESSION_WAITS_LABEL));
  const std::string now = util::to_rfc3339(util::now());
  // instr looks for the markers literally, where LIKE would read an underscore as a wildcard. A
  // null last_error matches none of the three tests.
  auto changed = connection.execute_with(
      "UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL AND next_attempt_at > ? AND (last_error = "
      "'Unauthorized' OR instr(last_error, ?) > 0 OR instr(last_error, ?) > 0)",
      now, now, MISSING_BUSINESS_MARKERS[0], MISSING_BUSINESS_MARKERS[1]);
  if (!changed) return http::db_step_failure(SESSION_WAITS_LABEL, changed.error());
  return *changed;
}

std::expected<std::int64_t, CommandError> revive_dead_queue() {
  auto connection = TRY(open_database_for(DEAD_QUEUE_LABEL));
  const std::string now = util::to_rfc3339(util::now());
  std::string pattern = "%";
  pattern += ALREADY_CHARGED;
  pattern += '%';
  // Has to be read before the update below: once dead_at is cleared, these rows can no longer be
  // told from those that were live.
  auto carriers = connection.query_all(
      "SELECT id FROM outbox WHERE dead_at IS NOT NULL AND op = 'create' AND entity IN (?, ?) ORDER BY id",
      [](const db::Row& r) { return r.int64(0); }, records::kinds::stock_movement, records::kinds::expense);
  if (!carriers) return http::db_step_failure(DEAD_QUEUE_LABEL, carriers.error());
  auto revived = revive_with_stock(connection, *carriers, [&] {
    // The already-charged text survives the revival so that mark_dead, should the row die again
    // for the same reason, finds it as the previous error and does not send the notice twice. Any
    // other reason is cleared.
    return connection.execute_with(
        "UPDATE outbox SET dead_at = NULL, attempts = 0, next_attempt_at = ?, "
        "last_error = CASE WHEN COALESCE(last_error, '') LIKE ? THEN last_error ELSE NULL END "
        "WHERE dead_at IS NOT NULL",
        now, pattern);
  });
  if (!revived) return http::db_step_failure(DEAD_QUEUE_LABEL, revived.error());
  // Covers every live row, the ones just revived and those still waiting out a retry. It runs
  // after the savepoint was released, so if it fails the error is returned although the rows stay
  // revived. Its own count is not part of the result.
  auto ready = connection.execute_with("UPDATE outbox SET next_attempt_at = ? WHERE dead_at IS NULL", now);
  if (!ready) return http::db_step_failure("adelantar los reintentos de la cola", ready.error());
  if (*revived > 0) util::log::plain("Cola muerta: {} ítem(s) revividos para reintentar", *revived);
  return *revived;
}

// Neither step depends on the other: a failure is logged and the second still runs. The drain is
// signalled once at the end, and only when a step changed some row.
void revive_dead_letters_after_sign_in() {
  bool wake = false;
  if (auto revived = revive_session_network_dead(); !revived) {
    util::log::warn("No se pudieron revivir los ítems muertos por sesión o red: {}",
                    http::command_error_debug_fmt(revived.error()));
  } else {
    wake = *revived > 0;
  }
  // The live rows that waited only for a session go up with it.
  if (auto moved = bring_forward_session_waits(); !moved) {
    util::log::warn("No se pudo adelantar lo que esperaba la sesión: {}", http::command_error_debug_fmt(moved.error()));
  } else if (*moved > 0) {
    util::log::plain("Outbox: {} fila(s) que esperaban la sesión se reintentan ya", *moved);
    wake = true;
  }
  if (wake) runtime::signal_drain();
}

void network_recovery_job(const std::string& label) {
  auto moved = bring_forward_network_waits();
  if (!moved) {
    util::log::warn("[red] no se pudo adelantar lo que esperaba la red: {}",
                    http::command_error_debug_fmt(moved.error()));
  } else if (*moved > 0) {
    util::log::notice("[red] {}: {} fila(s) que esperaban la red se reintentan ya", label, *moved);
  }
  // Sent even when no row moved or the move failed, unlike after sign-in, so rows that are already
  // due get their turn.
  runtime::signal_drain();
}

void install_network_recovery_job() {
  runtime::hooks::set_network_recovery_job([](const std::string& label) { network_recovery_job(label); });
}

}  // namespace belmo::outbox
