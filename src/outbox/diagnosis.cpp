/*
 * Explains undelivered work in Spanish and gathers it into one list or one count. For a dead row,
 * the stored error text is unwrapped and matched from specific causes down to bare error names;
 * the match gives the explanation and the kind, sometimes with a product looked up in the database
 * or in the row's payload. Live rows are judged by error, attempts and age, and parked server
 * changes are turned into items of the same shape. The list and the summary draw on the same three
 * sources, dead, stuck and parked, over the connection they are given. Cursors over the outbox are
 * read to the end and reset before further queries run for each row.
 */
#include "outbox/diagnosis.hpp"

#include "http/api_path.hpp"
#include "http/db_failure.hpp"
#include "json/bounded.hpp"
#include "outbox/error_text.hpp"
#include "outbox/queue.hpp"
#include "records/entity_kind.hpp"
#include "util/clock.hpp"
#include "util/text.hpp"
#include "util/try.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <charconv>
#include <utility>

namespace belmo::outbox {

namespace {

using records::DiagnosisKind;

// Infinitive phrases, because the failure log puts them after "No se pudo".
constexpr std::string_view LABEL_READ_DEAD = "leer la cola muerta";
constexpr std::string_view LABEL_READ_QUEUE = "leer la cola";
constexpr std::string_view LABEL_READ_STUCK = "leer una fila atascada";

// Matched at the start of the unwrapped message; what follows, trimmed, is taken as the product
// id. The stored text HttpStatus(404, Some("Producto no encontrado: p1")) gives "p1".
constexpr std::string_view MISSING_PRODUCT = "Producto no encontrado:";
// Reaching either limit is enough for a live row to count as stuck: 10 attempts, or 86,400 seconds
// (24 hours) since it was created.
constexpr std::int64_t STUCK_ATTEMPTS = 10;
constexpr std::int64_t STUCK_AGE_SECONDS = 86'400;
// Either limit, 20 attempts or 2,592,000 seconds (30 days), switches a parked change's closing
// note from NOTE_RETRIED to NOTE_GIVEN_UP. In this code the limits affect the wording alone.
constexpr std::int64_t PARKED_GIVE_UP_ATTEMPTS = 20;
constexpr std::int64_t PARKED_GIVE_UP_SECONDS = 2'592'000;

constexpr std::string_view PARKED_SUMMARY = "Hay cambios del servidor que no se pudieron aplicar en este equipo";
constexpr std::string_view NOTE_GIVEN_UP =
    "Ya no se reintenta solo: conviene reportarlo con este detalle y después \"Descartar\".";
constexpr std::string_view NOTE_RETRIED =
    "Se vuelve a intentar solo en cada sincronización; si no avanza, conviene reportarlo con este detalle.";

// Changes A to Z and leaves other bytes alone, so the result does not depend on the locale and
// UTF-8 sequences stay whole.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Seconds from `then` (RFC 3339 text) to `now`; none when it does not read.
std::optional<std::int64_t> age_seconds(std::string_view then, util::Instant now) {
  auto t = util::parse_rfc3339(then);
  if (!t) return std::nullopt;
  // The division drops the fraction, so 86,399,999 ms is 86,399 s, still short of a day. A time in
  // the future gives a negative age, which never reaches an age limit.
  return util::millis_between(now, *t) / 1000;
}

// Accepts a text that is a number from end to end and fits 16 bits: "409" and "+409" read as 409,
// while "409x", "70000" and an empty text give none. The plus sign is removed by hand because
// std::from_chars does not take one.
std::optional<std::uint16_t> parse_status(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint16_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The name of a product deleted here (its id when it has none); none when it
// stands or is not here at all.
std::optional<std::string> deleted_product_name(const std::string& product_id, db::Connection& connection) {
  auto name = connection.query_optional(
      "SELECT COALESCE(name, id) FROM products WHERE id = ? AND deleted_at IS NOT NULL",
      [](const db::Row& r) { return r.text(0); }, product_id);
  // A failed query and a missing row are treated alike; the caller then goes on to the general
  // missing-product text.
  if (!name || !*name) return std::nullopt;
  return std::move(**name);
}

// The product, price and id of a missing-product refusal.
std::string missing_product_text(const std::string& product_id, std::string_view label, std::string_view payload,
                                 db::Connection& connection) {
  // Tries three sources in turn: the local product row, the name saved in the payload, and finally
  // the bare id. A query that fails, including one whose price is not a number, moves on to the
  // payload just as a missing row does.
  auto local = connection.query_optional(
      "SELECT name, price FROM products WHERE id = ?",
      [](const db::Row& r) -> std::expected<std::pair<std::string, std::string>, db::DbError> {
        auto name = TRY(r.get<std::string>(0));
        std::string price;
        // SQLite stores a type with each value, so the same column can hold whole numbers and
        // fractions. Each is printed from its own type, for example 5000 as "5000" and 12.5 as
        // "12.5", without passing integers through a double.
        if (r.storage_class(1) == db::StorageClass::Integer) {
          price = std::to_string(r.int64(1));
        } else if (r.storage_class(1) == db::StorageClass::Real) {
          price = fmt::format("{}", r.real(1));
        } else {
          return std::unexpected(db::DbError::layer(db::ErrorKind::ColumnType, "price is not a number"));
        }
        return std::pair{std::move(name), std::move(price)};
      },
      product_id);
  if (local && *local) {
    return fmt::format(
        "El producto \"{}\" (${}, id {}) existe en este equipo pero no en el servidor, por eso rechaza {}. Hay que "
        "crearlo en el servidor conservando ese mismo id; después \"Reintentar\" la sube.",
        (*local)->first, (*local)->second, product_id, label);
  }
  const std::string capital = capitalize_first(label);
  const nlohmann::json body = json::parse_bounded(payload);
  // The payload is stored text and may not have the expected shape, so each level is checked
  // before it is read. Any mismatch ends in the general text below instead of an exception.
  if (body.is_object()) {
    auto items = body.find("items");
    if (items != body.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        auto pid = item.find("productId");
        if (pid == item.end() || !pid->is_string() || pid->get<std::string>() != product_id) continue;
        auto name = item.find("productName");
        if (name != item.end() && name->is_string()) {
          return fmt::format(
              "{} incluye \"{}\" (id {}), que ya no existe ni en el servidor ni en este equipo. Hay que crearlo en el "
              "servidor con ese mismo id para poder subirla.",
              capital, name->get<std::string>(), product_id);
        }
        // The first item with this product id settles the search. When it carries no usable name,
        // later items are not looked at and the text falls back to the id.
        break;
      }
    }
  }
  return fmt::format(
      "{} referencia el producto {}, que no existe en el servidor. Hay que crearlo con ese mismo id para poder "
      "subirla.",
      capital, product_id);
}

// Takes the status and the message out of the text separately, so either may be absent.
// HttpStatus(409, Some("ORDER_FINISHED")) gives 409 and "ORDER_FINISHED"; HttpStatus(500, None)
// gives 500 and no message. The specific refusals must be tested before the general status
// branches, which would otherwise catch them.
Diagnosis status_diagnosis(const std::string& stored, std::string_view verb, std::string_view label) {
  std::optional<std::string> message;
  constexpr std::string_view open = ", Some(\"";
  if (auto start = stored.find(open); start != std::string::npos) {
    const auto from = start + open.size();
    if (auto end = stored.find("\")", from); end != std::string::npos) message = stored.substr(from, end - from);
  }
  std::string_view rest(stored);
  while (rest.starts_with("HttpStatus(")) rest.remove_prefix(std::string_view("HttpStatus(").size());
  // Keeps what stands before the first comma. Without a comma the whole remainder is kept, closing
  // parenthesis included, so "500)" fails to parse and the row is treated as having no status.
  rest = rest.substr(0, rest.find(','));
  const std::optional<std::uint16_t> status = parse_status(util::trim_white_space(rest));

  // The general branch would give a 409 the kind MissingReference and suggest correcting and
  // retrying. A charged order can't be edited, so this refusal gets InvalidData and a text saying
  // the change will not go up.
  if (status == 409 && message && contains(*message, "ORDER_FINISHED")) {
    return {fmt::format("No se pudo {} {}: ya fue cobrada (en otra caja o en la web) y un pedido cobrado no se puede "
                        "editar. Este cambio no se va a subir; si faltó algo, hay que registrarlo como un pedido o "
                        "una venta nueva.",
                        verb, label),
            DiagnosisKind::InvalidData};
  }
  if (status == 409 && message && contains(*message, "PRODUCT_DELETED")) {
    return {fmt::format("No se pudo {} {}: el producto fue borrado en el servidor (en otra caja o en la web). En "
                        "este equipo también quedó borrado; este cambio no se va a subir.",
                        verb, label),
            DiagnosisKind::InvalidData};
  }
  // Tested whatever the status is, and before the status picks the kind: a 400 that names a
  // missing business becomes Auth, not InvalidData, since the remedy is a new session and not a
  // change in the data.
  if (message && names_missing_business(*message)) {
    return {fmt::format("El servidor rechazó {} {} porque la sesión no tenía un negocio activo asociado. Hay que "
                        "reabrir sesión (o volver a seleccionar el negocio) para que el token lleve esa información; "
                        "reintentar con la sesión actual no lo arregla.",
                        verb, label),
            DiagnosisKind::Auth};
  }
  if (status && message) {
    return {fmt::format("El servidor respondió {} al intentar {} {}: \"{}\". Si el mensaje señala un dato puntual, "
                        "hay que corregirlo antes de reintentar.",
                        *status, verb, label, *message),
            kind_for_status(*status)};
  }
  if (status) {
    return {fmt::format("El servidor respondió {} al intentar {} {}, sin explicar el motivo. Si es 5xx suele ser del "
                        "servidor y conviene reintentar; si es 4xx, el dato necesita corrección.",
                        *status, verb, label),
            kind_for_status(*status)};
  }
  // Reached when no status could be read and the message, if there was one, did not name a missing
  // business. The stored text is shown whole so that nothing is lost for a report.
  return {fmt::format("El servidor rechazó {} {}: {}", verb, label, stored), DiagnosisKind::Unknown};
}

// Works in two passes: it collects the rows first and diagnoses them afterwards, because a
// diagnosis may query products on the same connection. The payload travels beside the item just
// for that second pass and is not part of the result.
std::expected<std::vector<records::DeadItem>, CommandError> read_dead_items(db::Connection& connection) {
  struct DeadItemRow {
    records::DeadItem item;
    std::string payload;
  };
  // The id breaks ties between rows that died at the same time, which keeps the order of the list
  // stable.
  auto statement = connection.prepare(
      "SELECT id, entity, entity_id, op, dead_at, attempts, last_error, payload FROM outbox "
      "WHERE dead_at IS NOT NULL ORDER BY dead_at DESC, id DESC");
  if (!statement) return http::db_step_failure(LABEL_READ_DEAD, statement.error());
  std::vector<DeadItemRow> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return http::db_step_failure(LABEL_READ_DEAD, step.error());
    if (*step == db::Step::Done) break;
    const db::Row r = statement->row();
    auto id = r.get<std::int64_t>(0);
    auto entity = r.get<std::string>(1);
    auto entity_id = r.get<std::string>(2);
    auto op = r.get<std::string>(3);
    auto dead_at = r.get<std::string>(4);
    auto attempts = r.get<std::int64_t>(5);
    auto last_error = r.get<std::optional<std::string>>(6);
    auto payload = r.get<std::string>(7);
    // A row with a column that does not read is left out, so one damaged row does not hide the
    // others. A failing step, by contrast, ends the whole read with an error.
    if (!id || !entity || !entity_id || !op || !dead_at || !attempts || !last_error || !payload) continue;
    records::DeadItem item;
    item.id = *id;
    item.entity = std::move(*entity);
    item.entity_id = std::move(*entity_id);
    item.op = std::move(*op);
    item.dead_at = std::move(*dead_at);
    item.attempts = *attempts;
    item.last_error = std::move(*last_error);
    rows.push_back({std::move(item), std::move(*payload)});
  }
  // Ends the read on the outbox before the diagnoses start their own queries.
  statement->reset();
  std::vector<records::DeadItem> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // The diagnosis reads the error, op and entity from the item by reference, so the item can be
    // moved into the result only after the call.
    Diagnosis d = diagnose_dead_row(row.item.last_error, row.item.op, row.item.entity, row.payload, connection);
    row.item.diagnosis = std::move(d.text);
    row.item.kind = d.kind;
    out.push_back(std::move(row.item));
  }
  return out;
}

// Reads the row again by id, since StuckRow carries just the id and the error. dead_at keeps its
// default because the row is still live.
std::expected<records::DeadItem, CommandError> stuck_item(db::Connection& connection, std::int64_t id) {
  auto row = connection.query_one(
      "SELECT entity, entity_id, op, attempts, last_error, created_at FROM outbox WHERE id = ?",
      [id](const db::Row& r) -> std::expected<records::DeadItem, db::DbError> {
        records::DeadItem item;
        item.id = id;
        auto entity = TRY(r.get<std::string>(0));
        auto entity_id = TRY(r.get<std::string>(1));
        auto op = TRY(r.get<std::string>(2));
        auto attempts = TRY(r.get<std::int64_t>(3));
        auto last_error = TRY(r.get<std::optional<std::string>>(4));
        auto created_at = TRY(r.get<std::string>(5));
        // Stuck rows are chosen with an error present, so the waiting text serves the case where
        // the error is gone by this second read.
        const std::string detail =
            last_error ? fmt::format("Último error: {}.", error_display_message(*last_error))
                        : std::string("Está esperando a que suba antes otro cambio del que depende.");
        // Built before entity and op are moved into the item; after the moves the text would be
        // made from emptied strings.
        item.diagnosis = fmt::format(
            "No se pudo {} {} todavía ({} intento(s), en la cola desde {}). Se sigue reintentando sola; si no "
            "avanza, conviene revisarlo o reportarlo. {}",
            op_verb(op), entity_label(entity), attempts, created_at, detail);
        item.entity = std::move(entity);
        item.entity_id = std::move(entity_id);
        item.op = std::move(op);
        item.attempts = attempts;
        item.last_error = std::move(last_error);
        item.kind = DiagnosisKind::Stuck;
        return item;
      },
      id);
  if (!row) return http::db_step_failure(LABEL_READ_STUCK, row.error());
  return std::move(*row);
}

}  // namespace

std::string entity_label(std::string_view entity) {
  // A kind whose label is empty counts as not found, so the raw entity name is shown instead of a
  // gap in the sentence.
  if (const records::EntityKind* kind = records::entity_kind_by_entity(entity); kind && !kind->label.empty()) {
    return std::string(kind->label);
  }
  // A station is no synchronised kind; a queued row that names one still reads
  // in Spanish.
  if (entity == "station") return "la estación";
  return std::string(entity);
}

// The verbs are infinitives because the sentences place them after "No se pudo" or "al".
std::string op_verb(std::string_view op) {
  if (op == "create") return "crear";
  if (op == "update") return "actualizar";
  if (op == "delete") return "eliminar";
  if (op == "extra") return "cerrar";
  return std::string(op);
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  // The lead byte of a UTF-8 sequence tells its length: 0xC3, which opens "é", falls in the
  // two-byte range, so both bytes are upper-cased together. Plain ASCII such as the "l" of "la
  // venta" stays at one byte.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xF0) length = 4;
  else if (lead >= 0xE0) length = 3;
  else if (lead >= 0xC0) length = 2;
  // A sequence that is cut short or malformed falls back to one byte, which keeps the substr calls
  // in range.
  if (length > text.size() || !util::is_valid_utf8(text.substr(0, length))) length = 1;
  return util::to_upper(text.substr(0, length)).append(text.substr(length));
}

// Removes the wrapper only when both its opening and its closing are there. The closing is matched
// at the very end of the text, so the same characters inside the message are kept. An HttpStatus
// without a message comes back whole.
std::string error_display_message(std::string_view stored) {
  constexpr std::string_view status_open = "HttpStatus(";
  constexpr std::string_view some_open = ", Some(\"";
  constexpr std::string_view status_close = "\"))";
  if (stored.size() >= status_open.size() && stored.starts_with(status_open)) {
    const auto at = stored.find(some_open, status_open.size());
    if (at != std::string_view::npos) {
      const auto from = at + some_open.size();
      // Makes sure the closing lies entirely after the opening; otherwise the length computed
      // below would wrap around, as it is unsigned.
      if (stored.size() - from >= status_close.size() && stored.ends_with(status_close)) {
        return std::string(stored.substr(from, stored.size() - from - status_close.size()));
      }
    }
    return std::string(stored);
  }
  constexpr std::string_view api_open = "ApiError(\"";
  constexpr std::string_view api_close = "\")";
  // 12 is the opening (10 characters) plus the closing (2), so the two cannot share characters.
  // ApiError("") therefore gives an empty message.
  if (stored.size() >= 12 && stored.starts_with(api_open) && stored.ends_with(api_close)) {
    return std::string(stored.substr(api_open.size(), stored.size() - api_open.size() - api_close.size()));
  }
  return std::string(stored);
}

std::string enum_wire_name(records::SyncModule module) { return std::string(records::wire_text(module)); }
std::string enum_wire_name(records::SyncEventType type) { return std::string(records::wire_text(type)); }

// Whatever is not listed ends as InvalidData: 400 and 422 do, while 404 is MissingReference and
// 503 is Transient.
records::DiagnosisKind kind_for_status(std::uint16_t status) {
  if (status == 401 || status == 403) return DiagnosisKind::Auth;
  if (status == 404 || status == 409) return DiagnosisKind::MissingReference;
  if (status == 408 || status == 429 || status >= 500) return DiagnosisKind::Transient;
  return DiagnosisKind::InvalidData;
}

// The order of the tests matters. Causes recognised by their wording come first, whatever wrapper
// holds them; then the wrappers, then the bare names. Moving the HttpStatus test up would replace
// a precise cause with a general sentence about the status.
Diagnosis diagnose_dead_row(const std::optional<std::string>& last_error, std::string_view op,
                            std::string_view entity, std::string_view payload, db::Connection& connection) {
  if (!last_error) return {std::nullopt, DiagnosisKind::Unknown};
  const std::string& stored = *last_error;
  const std::string verb = op_verb(op);
  const std::string label = entity_label(entity);
  const std::string display = error_display_message(stored);

  // Compares the unwrapped message, so the same refusal is recognised from HttpStatus, from
  // ApiError or as bare text. With nothing after the colon there is no id to look up, and the
  // later tests decide.
  if (display.starts_with(MISSING_PRODUCT)) {
    const std::string product = util::trim_white_space(std::string_view(display).substr(MISSING_PRODUCT.size()));
    if (!product.empty() && entity == records::kinds::recipe) {
      // A recipe of a product deleted at another till: the product is gone
      // here too, and making it again on the server would bring it back.
      if (auto deleted = deleted_product_name(product, connection)) {
        return {fmt::format("No se pudo {} {}: el producto \"{}\" (id {}) fue borrado (en otra caja o en la web) y en "
                            "este equipo también quedó borrado. Este cambio de la receta no se va a subir.",
                            verb, label, *deleted, product),
                DiagnosisKind::InvalidData};
      }
    }
    if (!product.empty()) {
      return {missing_product_text(product, label, payload, connection), DiagnosisKind::MissingReference};
    }
  }
  // Searched anywhere in the stored text. Left to the wrapper branches, the advice would be to
  // correct and retry, while here a retry sends the same date again.
  if (contains(stored, "createdAt inválido")) {
    return {fmt::format("El servidor rechazó {} porque su fecha de creación no es válida. Suele ser el reloj del "
                        "equipo desajustado cuando se registró. Reintentar no la arregla: hay que reportarla para "
                        "corregir la fecha.",
                        label),
            DiagnosisKind::InvalidData};
  }
  if (contains(stored, "no tiene items")) {
    return {fmt::format("El servidor rechazó {} porque llegó sin productos. Una venta vacía no se puede registrar; "
                        "reintentar no cambia nada. Si la venta sí existió, hay que reportarla para reconstruirla.",
                        label),
            DiagnosisKind::InvalidData};
  }
  if (stored.size() >= 10 && stored.starts_with("HttpStatus")) return status_diagnosis(stored, verb, label);
  // 20 is the length of the opening (18) plus the closing (2). The text inside is not shown; the
  // form itself is enough to explain the refusal as a session without a business.
  if (stored.size() >= 20 && stored.starts_with("ForbiddenBecause(\"") && stored.ends_with("\")")) {
    return {fmt::format("El servidor rechazó {} {} porque la sesión no tenía un negocio activo asociado. Hay que "
                        "reabrir sesión (o volver a seleccionar el negocio).",
                        verb, label),
            DiagnosisKind::Auth};
  }
  if (stored.starts_with("ApiError(")) {
    // Skips the 9 characters of "ApiError(" and then peels parentheses and quotes from the ends.
    // ApiError("Falta nombre (1)") becomes "Falta nombre (1)": the closing quote stops the first
    // loop before it reaches the message's own parenthesis.
    std::string_view message = std::string_view(stored).substr(9);
    while (message.ends_with(')')) message.remove_suffix(1);
    while (message.starts_with('"')) message.remove_prefix(1);
    while (message.ends_with('"')) message.remove_suffix(1);
    // An id that can never be one path segment: the row never left the till.
    if (message.starts_with(http::kUnsendableIdPrefix)) {
      return {fmt::format("No se pudo {} {}: su identificador no se puede usar en la ruta del servidor, así que "
                          "nunca se envió. Reintentar no lo arregla.",
                          verb, label),
              DiagnosisKind::InvalidData};
    }
    return {fmt::format("El servidor rechazó {} {} con este mensaje: \"{}\". Hay que resolver lo que indica antes "
                        "de reintentar.",
                        verb, label, message),
            DiagnosisKind::InvalidData};
  }
  // From here on the stored text is compared whole with bare error names. At most one can match,
  // so the order among these tests is free.
  if (stored == "Forbidden") {
    return {fmt::format("Este usuario no tiene permiso para {} {}. Hay que pedir el permiso correspondiente y "
                        "reintentar.",
                        verb, label),
            DiagnosisKind::Auth};
  }
  if (stored == "ParseError") {
    return {fmt::format("No se pudo interpretar la respuesta del servidor al {} {}. Conviene reportarlo con este "
                        "detalle.",
                        verb, label),
            DiagnosisKind::Unknown};
  }
  if (stored == "Unauthorized") {
    return {fmt::format("La sesión no era válida al intentar {} {}. Hay que volver a iniciar sesión y reintentar.",
                        verb, label),
            DiagnosisKind::Auth};
  }
  if (stored == "Network") {
    return {fmt::format("No hubo conexión con el servidor al intentar {} {}, y tras varios intentos dejó de "
                        "reintentarse. Con internet estable, \"Reintentar\" debería subirlo.",
                        verb, label),
            DiagnosisKind::Transient};
  }
  if (stored == "Timeout") {
    return {fmt::format("El servidor tardó demasiado en responder al {} {}. Suele ser pasajero: \"Reintentar\" con "
                        "buena conexión debería bastar.",
                        verb, label),
            DiagnosisKind::Transient};
  }
  if (stored == "Unknown") {
    return {fmt::format("Falló al {} {} y el servidor no explicó por qué. Vale la pena reintentar; si sigue "
                        "fallando, reportarlo.",
                        verb, label),
            DiagnosisKind::Unknown};
  }
  // NotFound and Conflict get the same kind that kind_for_status gives to 404 and 409.
  if (stored == "NotFound") {
    return {fmt::format("El servidor no encontró {} ni algo que necesita para {}. Suele ser un dato relacionado que "
                        "nunca llegó a subir (una categoría, un cliente, un producto). Hay que crearlo allá y "
                        "reintentar.",
                        label, verb),
            DiagnosisKind::MissingReference};
  }
  if (stored == "Conflict") {
    return {fmt::format("El servidor reportó un conflicto al {} {}: normalmente ya existe allá con otros datos, o "
                        "cambió desde que se encoló. Conviene revisar cómo está en el servidor antes de reintentar.",
                        verb, label),
            DiagnosisKind::MissingReference};
  }
  // An unrecognised error has no explanation; the item still carries the stored text in
  // last_error.
  return {std::nullopt, DiagnosisKind::Unknown};
}

// The exclusions come before the limits: a row failing with "Network" is not stuck even after 50
// attempts. With another error, 3 attempts and an age of 86,400 s is stuck, while 9 attempts and
// 86,399 s is not. Without a readable creation time, attempts alone decide.
bool is_stuck_row(std::int64_t attempts, const std::optional<std::string>& created_at,
                  const std::optional<std::string>& last_error, util::Instant now) {
  if (!last_error) return false;
  const std::string& e = *last_error;
  if (e == "BusinessChanged" || e == "Unauthorized" || e == "Network" || e == "Timeout") return false;
  if (names_missing_business(e)) return false;
  if (attempts >= STUCK_ATTEMPTS) return true;
  if (!created_at) return false;
  const auto age = age_seconds(*created_at, now);
  return age && *age >= STUCK_AGE_SECONDS;
}

std::expected<std::vector<StuckRow>, CommandError> find_stuck_rows(db::Connection& connection) {
  // Taken once, so that all rows are measured against the same moment.
  const util::Instant now = util::now();
  // dead_letter_summary walks this order backwards to find the latest error, so changing it
  // changes the error shown there.
  auto statement = connection.prepare(
      "SELECT id, attempts, created_at, last_error FROM outbox WHERE dead_at IS NULL ORDER BY seq ASC, id ASC");
  if (!statement) return http::db_step_failure(LABEL_READ_QUEUE, statement.error());
  std::vector<StuckRow> out;
  for (;;) {
    auto step = statement->step();
    if (!step) return http::db_step_failure(LABEL_READ_QUEUE, step.error());
    if (*step == db::Step::Done) break;
    const db::Row r = statement->row();
    auto id = r.get<std::int64_t>(0);
    auto attempts = r.get<std::int64_t>(1);
    auto created_at = r.get<std::optional<std::string>>(2);
    auto last_error = r.get<std::optional<std::string>>(3);
    if (!id || !attempts || !created_at || !last_error) continue;
    if (is_stuck_row(*attempts, *created_at, *last_error, now)) out.push_back({*id, std::move(*last_error)});
  }
  statement->reset();
  return out;
}

records::DeadItem parked_event_item(const ParkedEvent& parked, util::Instant now) {
  const records::Event& event = parked.event;
  records::DeadItem item;
  // Outbox ids and parked row ids share one list. With positive ids on both sides, the negative
  // sign keeps them apart: parked row 7 becomes -7 and cannot be taken for outbox row 7.
  item.id = -parked.rowid;
  // Lower-cased because op_verb and the entity lookup work with lower-case names: "CREATE" becomes
  // "create" and then reads "crear".
  item.entity = ascii_lower(enum_wire_name(event.module));
  item.op = ascii_lower(enum_wire_name(event.type));
  // Looks for the affected record in order: data that is itself a string, then its "id", then its
  // "orderId", and finally the event's own id, so the field is filled even for unexpected data.
  // For data that is not an object the iterator is end(), so find is not called and the branch
  // fails.
  if (event.data.is_string()) {
    item.entity_id = event.data.get<std::string>();
  } else if (auto id = event.data.is_object() ? event.data.find("id") : event.data.end();
             id != event.data.end() && id->is_string()) {
    item.entity_id = id->get<std::string>();
  } else if (auto order = event.data.is_object() ? event.data.find("orderId") : event.data.end();
             order != event.data.end() && order->is_string()) {
    item.entity_id = order->get<std::string>();
  } else {
    item.entity_id = event.id;
  }
  bool given_up = parked.attempts >= PARKED_GIVE_UP_ATTEMPTS;
  if (!given_up) {
    // Consulted when attempts are below the limit. A parking time that does not read leaves the
    // change as still being retried.
    const auto age = age_seconds(parked.parked_at, now);
    given_up = age && *age >= PARKED_GIVE_UP_SECONDS;
  }
  item.diagnosis = fmt::format(
      "Cambio del servidor que no se pudo aplicar en este equipo: {} {} ({} intento(s), desde {}). {} Último error: "
      "{}.",
      op_verb(item.op), entity_label(item.entity), parked.attempts, parked.parked_at,
      given_up ? NOTE_GIVEN_UP : NOTE_RETRIED, parked.error);
  item.dead_at = parked.parked_at;
  item.last_error = parked.error;
  item.attempts = parked.attempts;
  item.kind = DiagnosisKind::ServerChangeNotApplied;
  return item;
}

std::expected<std::vector<records::DeadItem>, CommandError> list_dead_items(db::Connection& connection) {
  auto items = read_dead_items(connection);
  if (!items) return items;
  auto stuck = TRY(find_stuck_rows(connection));
  for (const StuckRow& row : stuck) {
    // An error on one stuck row fails the whole list, as do the two reads before it.
    auto item = TRY(stuck_item(connection, row.id));
    items->push_back(std::move(item));
  }
  // Parked changes are optional here: if they can't be loaded, the dead and stuck rows are still
  // returned.
  if (auto parked = load_parked_events(connection)) {
    const util::Instant now = util::now();
    for (const ParkedEvent& event : *parked) items->push_back(parked_event_item(event, now));
  }
  return items;
}

std::expected<std::vector<records::DeadItem>, CommandError> list_dead_items() {
  auto connection = TRY(open_database_for(LABEL_READ_DEAD));
  return list_dead_items(connection);
}

// The count adds three separate groups: rows with a dead time, live rows judged stuck, and parked
// changes; 2, 1 and 3 give 6. The error shown comes from the first group that offers one, in that
// same order.
std::expected<records::OutboxCountStatus, CommandError> dead_letter_summary(db::Connection& connection) {
  auto dead = connection.query_one("SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL",
                                   [](const db::Row& r) { return r.get<std::int64_t>(0); });
  if (!dead) return std::unexpected(CommandError::unknown());
  auto stuck = TRY(find_stuck_rows(connection));
  const std::int64_t parked = count_parked_events(connection);

  std::optional<std::string> last_error;
  auto newest = connection.query_optional(
      "SELECT last_error FROM outbox WHERE dead_at IS NOT NULL ORDER BY dead_at DESC LIMIT 1",
      [](const db::Row& r) { return r.get<std::optional<std::string>>(0); });
  // Three levels are checked: the query worked, a dead row exists, and it has an error. If one is
  // missing, the stuck rows are tried; older dead rows are not searched.
  if (newest && *newest && **newest) last_error = std::move(**newest);
  if (!last_error) {
    // Goes from the back of the queue order, so the stuck row queued last supplies the error.
    for (auto it = stuck.rbegin(); it != stuck.rend(); ++it) {
      if (it->last_error) {
        last_error = it->last_error;
        break;
      }
    }
  }
  // Parked changes contribute a fixed sentence instead of their own error, and only when neither
  // dead nor stuck rows gave one.
  if (!last_error && parked > 0) last_error = std::string(PARKED_SUMMARY);

  records::OutboxCountStatus status;
  status.count = *dead + static_cast<std::int64_t>(stuck.size()) + parked;
  status.last_error = std::move(last_error);
  return status;
}

std::expected<records::OutboxCountStatus, CommandError> dead_letter_summary() {
  auto connection = TRY(open_database_for(LABEL_READ_DEAD));
  return dead_letter_summary(connection);
}

}  // namespace belmo::outbox
