/*
 * Checks how failed uploads, rows that keep failing and parked server changes become a Spanish
 * explanation and a DiagnosisKind. The text helpers are tested directly; the diagnosis, stuck and
 * parked functions get hand-made input; the last tests write rows to outbox and parked_events and
 * read them back through list_dead_items and dead_letter_summary. The fixture pins the clock to
 * one instant and ages are counted back from it, so messages holding timestamps can be compared
 * whole. Rows go in by plain SQL, which lets a test set attempts, seq and dates to the exact edge
 * it needs.
 */
#include "outbox/diagnosis.hpp"

#include "outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace belmo::outbox::test {
namespace {

using records::DiagnosisKind;
using namespace std::chrono_literals;

// 2027-01-15 08:00:00 UTC. A fixed value keeps the limits on age exact: a row made 24 h before it
// is 24 h old on each run.
const util::Instant kDiagnosisNow = util::Instant(std::chrono::seconds(1'800'000'000));

// Uses the same formatter as the code under test, since expectations compare these times as
// strings. Minutes and hours convert to seconds without loss, so ago(23h + 59min) is valid.
std::string ago(std::chrono::seconds before_now) { return util::to_rfc3339(kDiagnosisNow - before_now); }

class DiagnosisTest : public OutboxTest {
 protected:
  // list_dead_items and dead_letter_summary take no time argument, so the age of a queued or
  // parked row can only be controlled through the clock set here.
  void SetUp() override {
    OutboxTest::SetUp();
    clock(kDiagnosisNow);
  }

  // A dead row as the upload leaves it.
  std::int64_t dead_row(std::string_view entity, std::string_view op, std::optional<std::string> last_error,
                        std::string dead_at, std::string payload = "{}") {
    auto c = connect();
    // The bound values follow the placeholders, not the parameter list: payload comes before
    // last_error, then next_attempt_at, created_at and dead_at. An empty last_error is stored as
    // NULL, which stands for a dead row without a known reason.
    auto done = c.execute_with(
        "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, created_at, "
        "dead_at) VALUES (?, 'e1', ?, ?, 1, 3, ?, ?, ?, ?)",
        entity, op, payload, last_error, ago(0s), ago(1h), dead_at);
    // EXPECT, because ASSERT returns without a value and cannot be used in a function that has a
    // result. The streamed text is evaluated just on failure, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(done.has_value()) << done.error().text();
    // SQLite keeps the last rowid per connection, so it must be read from the connection that did
    // the insert.
    return c.last_insert_rowid();
  }

  // A row still in the queue: dead_at is left out of the insert. seq is given by the caller so
  // that queue order can differ from insertion order.
  std::int64_t live_row(std::int64_t attempts, std::optional<std::string> last_error, std::string created_at,
                        std::int64_t seq) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, created_at) "
        "VALUES ('category', 'c1', 'update', '{}', ?, ?, ?, ?, ?)",
        seq, attempts, last_error, ago(0s), created_at);
    EXPECT_TRUE(done.has_value()) << done.error().text();
    return c.last_insert_rowid();
  }

  // The stored error is the same for each parked row, so a test can tell whether that text leaks
  // into a summary. Without a seq the column is NULL, which matters for the order of the list.
  void parked(std::string event_id, std::string payload, std::int64_t attempts, std::string parked_at,
              std::optional<std::int64_t> seq = std::nullopt) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO parked_events (event_id, seq, module, type, payload, error, attempts, parked_at) "
        "VALUES (?, ?, 'SALE', 'CREATE', ?, 'falta la mesa', ?, ?)",
        event_id, seq, payload, attempts, parked_at);
    EXPECT_TRUE(done.has_value()) << done.error().text();
  }

  // The defaults give "actualizar el producto" in the expected sentences. A connection goes along
  // because a missing product is looked up in the local database.
  Diagnosis diagnose(std::optional<std::string> last_error, std::string op = "update",
                     std::string entity = "product", std::string payload = "{}") {
    auto c = connect();
    return diagnose_dead_row(last_error, op, entity, payload, c);
  }
};

// Names outside the tables come back unchanged, as "widget" and "finish" do. Capitalizing works on
// a whole UTF-8 character and may lengthen the text, as ß becomes SS; an empty string or an
// invalid first byte is returned as it was.
TEST(DiagnosisTexts, LabelsVerbsAndCapitals) {
  EXPECT_EQ(entity_label("stock_movement"), "el movimiento de inventario");
  EXPECT_EQ(entity_label("category"), "la categoría");
  EXPECT_EQ(entity_label("widget"), "widget");
  EXPECT_EQ(op_verb("extra"), "cerrar");
  EXPECT_EQ(op_verb("finish"), "finish");
  EXPECT_EQ(capitalize_first("la venta"), "La venta");
  EXPECT_EQ(capitalize_first("él"), "Él");
  EXPECT_EQ(capitalize_first("ßa"), "SSa");
  EXPECT_EQ(capitalize_first(""), "");
  // The literal is split because a hex escape takes all hex digits that follow: written together,
  // the "a" would become part of the escape.
  EXPECT_EQ(capitalize_first("\xff" "a"), "\xff" "a");
  // Wire names are upper case with underscores; a parked item shows the same names in lower case.
  EXPECT_EQ(enum_wire_name(records::SyncModule::StockMovement), "STOCK_MOVEMENT");
  EXPECT_EQ(enum_wire_name(records::SyncEventType::EXTRA), "EXTRA");
}

// Only a complete wrapper is removed. An empty message unwraps to an empty string, while None has
// no message to show and keeps the whole stored text.
TEST(DiagnosisTexts, DisplayMessageUnwrapsStoredErrors) {
  // Two entries are cut short on purpose: HttpStatus(400, Some("x") lacks its last parenthesis,
  // and in ApiError(") one quote would have to be both the opening and the closing one. Both must
  // come back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"(HttpStatus(422, Some("Producto no encontrado: p1")))", "Producto no encontrado: p1"},
      {R"(HttpStatus(409, Some("")))", ""},
      {R"(HttpStatus(503, None))", R"(HttpStatus(503, None))"},
      {R"(HttpStatus(400, Some("x"))", R"(HttpStatus(400, Some("x"))"},
      {R"(ApiError("Insumo(s) no encontrado(s): i1"))", "Insumo(s) no encontrado(s): i1"},
      {R"(ApiError(""))", ""},
      {R"(ApiError("))", R"(ApiError("))"},
      {"Network", "Network"},
      {"Producto no encontrado: p2", "Producto no encontrado: p2"},
  };
  for (const auto& [stored, shown] : cases) EXPECT_EQ(error_display_message(stored), shown) << stored;
}

// 408 and 429 are the 4xx codes that count as passing trouble. 430 and 499 check that their
// neighbours fall back to InvalidData, and 500 that the 5xx range starts there.
TEST(DiagnosisTexts, KindByStatus) {
  const std::vector<std::pair<std::uint16_t, DiagnosisKind>> cases{
      {400, DiagnosisKind::InvalidData},      {401, DiagnosisKind::Auth},          {403, DiagnosisKind::Auth},
      {404, DiagnosisKind::MissingReference}, {408, DiagnosisKind::Transient},     {409, DiagnosisKind::MissingReference},
      {422, DiagnosisKind::InvalidData},      {429, DiagnosisKind::Transient},     {430, DiagnosisKind::InvalidData},
      {499, DiagnosisKind::InvalidData},      {500, DiagnosisKind::Transient},     {503, DiagnosisKind::Transient},
  };
  for (const auto& [status, kind] : cases) EXPECT_EQ(kind_for_status(status), kind) << status;
}

// The message can outweigh the status. A bare 409 means a missing reference, but ORDER_FINISHED
// makes it InvalidData and business_id_required makes it Auth; with PRODUCT_DELETED and
// business_id_required together, the deleted product wins.
TEST_F(DiagnosisTest, EachStoredErrorGetsItsExplanationAndKind) {
  struct Case {
    std::optional<std::string> stored;
    // Empty means that the wording is not compared for this case; whether there is a text at all
    // is checked separately in the loop.
    std::optional<std::string> text;
    DiagnosisKind kind;
  };
  // The status must be a number that fits 16 bits. "+422" is read as 422, while "abc" and 70000,
  // above 65535, are no status: the stored text is then quoted whole and the kind is Unknown.
  const std::vector<Case> cases{
      {std::nullopt, std::nullopt, DiagnosisKind::Unknown},
      {"BusinessChanged", std::nullopt, DiagnosisKind::Unknown},
      {R"(ApiError("createdAt inválido"))",
       "El servidor rechazó el producto porque su fecha de creación no es válida. Suele ser el reloj del equipo "
       "desajustado cuando se registró. Reintentar no la arregla: hay que reportarla para corregir la fecha.",
       DiagnosisKind::InvalidData},
      {R"(HttpStatus(409, None))",
       "El servidor respondió 409 al intentar actualizar el producto, sin explicar el motivo. Si es 5xx suele ser del "
       "servidor y conviene reintentar; si es 4xx, el dato necesita corrección.",
       DiagnosisKind::MissingReference},
      {R"(HttpStatus(409, Some("ORDER_FINISHED: cobrada")))",
       "No se pudo actualizar el producto: ya fue cobrada (en otra caja o en la web) y un pedido cobrado no se puede "
       "editar. Este cambio no se va a subir; si faltó algo, hay que registrarlo como un pedido o una venta nueva.",
       DiagnosisKind::InvalidData},
      {R"(HttpStatus(409, Some("PRODUCT_DELETED: business_id_required")))", std::nullopt, DiagnosisKind::InvalidData},
      {R"(HttpStatus(403, Some("business_id_required")))", std::nullopt, DiagnosisKind::Auth},
      {R"(HttpStatus(409, Some("business_id_required")))", std::nullopt, DiagnosisKind::Auth},
      {R"(HttpStatus(+422, Some("precio negativo")))",
       "El servidor respondió 422 al intentar actualizar el producto: \"precio negativo\". Si el mensaje señala un "
       "dato puntual, hay que corregirlo antes de reintentar.",
       DiagnosisKind::InvalidData},
      {R"(HttpStatus(abc, None))", "El servidor rechazó actualizar el producto: HttpStatus(abc, None)",
       DiagnosisKind::Unknown},
      {R"(HttpStatus(70000, None))", "El servidor rechazó actualizar el producto: HttpStatus(70000, None)",
       DiagnosisKind::Unknown},
      {R"(ForbiddenBecause("sin negocio"))",
       "El servidor rechazó actualizar el producto porque la sesión no tenía un negocio activo asociado. Hay que "
       "reabrir sesión (o volver a seleccionar el negocio).",
       DiagnosisKind::Auth},
      {R"(ApiError("nombre vacío"))",
       "El servidor rechazó actualizar el producto con este mensaje: \"nombre vacío\". Hay que resolver lo que indica "
       "antes de reintentar.",
       DiagnosisKind::InvalidData},
      {R"(ApiError("Identificador no válido para la ruta de la API: \"..\"; no se envió al servidor"))",
       "No se pudo actualizar el producto: su identificador no se puede usar en la ruta del servidor, así que nunca "
       "se envió. Reintentar no lo arregla.",
       DiagnosisKind::InvalidData},
      {"Forbidden", std::nullopt, DiagnosisKind::Auth},
      {"ParseError", std::nullopt, DiagnosisKind::Unknown},
      {"Unauthorized", std::nullopt, DiagnosisKind::Auth},
      {"Network", std::nullopt, DiagnosisKind::Transient},
      {"Timeout", std::nullopt, DiagnosisKind::Transient},
      {"Unknown", std::nullopt, DiagnosisKind::Unknown},
      {"NotFound",
       "El servidor no encontró el producto ni algo que necesita para actualizar. Suele ser un dato relacionado que "
       "nunca llegó a subir (una categoría, un cliente, un producto). Hay que crearlo allá y reintentar.",
       DiagnosisKind::MissingReference},
      {"Conflict", std::nullopt, DiagnosisKind::MissingReference},
  };
  for (const Case& c : cases) {
    const Diagnosis d = diagnose(c.stored);
    EXPECT_EQ(d.kind, c.kind) << c.stored.value_or("NULL");
    if (c.text) {
      EXPECT_EQ(d.text, c.text) << c.stored.value_or("NULL");
    }
    // NULL and BusinessChanged are the two inputs left without an explanation. This also covers
    // the cases whose wording is not listed.
    EXPECT_EQ(d.text.has_value(), c.stored && *c.stored != "BusinessChanged") << c.stored.value_or("NULL");
  }
}

TEST_F(DiagnosisTest, OpsAndEntitiesOutsideTheTablesAreShownAsTheyAre) {
  EXPECT_EQ(diagnose("Unknown", "finish", "widget").text,
            "Falló al finish widget y el servidor no explicó por qué. Vale la pena reintentar; si sigue fallando, "
            "reportarlo.");
}

// The name is looked for in three places, in order: the local products table, the items of the
// row's payload, and last the bare id. Each source gives a different sentence, since a product
// that still exists here can be recreated from what this device knows.
TEST_F(DiagnosisTest, MissingProductNamesTheLocalProductThenThePayloadThenTheId) {
  insert_product("p1", "Café", 3500);
  EXPECT_EQ(diagnose(R"(HttpStatus(422, Some("Producto no encontrado: p1")))", "create", "sale").text,
            "El producto \"Café\" ($3500, id p1) existe en este equipo pero no en el servidor, por eso rechaza la "
            "venta. Hay que crearlo en el servidor conservando ese mismo id; después \"Reintentar\" la sube.");

  // p0 must be skipped because its id does not match, and p9 appears twice to show that the first
  // match, "Té", is used and "X" is not.
  const std::string payload =
      R"({"items":[{"productId":"p0"},{"productId":"p9","productName":"Té"},{"productId":"p9","productName":"X"}]})";
  // The extra spaces around p9 must be trimmed, or neither the payload nor the table would match.
  // The refusal is recognised without its ApiError or HttpStatus wrapper too.
  const Diagnosis named = diagnose("Producto no encontrado:  p9 ", "create", "sale", payload);
  EXPECT_EQ(named.kind, DiagnosisKind::MissingReference);
  EXPECT_EQ(named.text,
            "La venta incluye \"Té\" (id p9), que ya no existe ni en el servidor ni en este equipo. Hay que crearlo "
            "en el servidor con ese mismo id para poder subirla.");

  // A payload that is not JSON and an item without a productName end alike: no name is found and
  // the sentence falls back to the id.
  for (const std::string& bare : {std::string("not json"), std::string(R"({"items":[{"productId":"p9"}]})")}) {
    EXPECT_EQ(diagnose("Producto no encontrado: p9", "create", "sale", bare).text,
              "La venta referencia el producto p9, que no existe en el servidor. Hay que crearlo con ese mismo id "
              "para poder subirla.");
  }
  // Without an id the refusal is not about a product.
  EXPECT_EQ(diagnose("Producto no encontrado:  ").kind, DiagnosisKind::Unknown);
}

// The same refusal is diagnosed twice and only the local product changes in between, so the change
// from MissingReference to InvalidData comes from the deletion mark.
TEST_F(DiagnosisTest, ARecipeOfAProductDeletedHereSaysItWillNotGoUp) {
  insert_product("p1", "Café", 3500);
  const std::string refusal = R"(HttpStatus(400, Some("Producto no encontrado: p1")))";
  // Standing here, the product is only missing on the server.
  EXPECT_EQ(diagnose(refusal, "update", "recipe").kind, DiagnosisKind::MissingReference);

  auto c = connect();
  // The row stays in the table with deleted_at set, which is why the message can still quote the
  // name "Café".
  ASSERT_TRUE(c.execute("UPDATE products SET deleted_at = '2026-12-15T10:00:00+00:00' WHERE id = 'p1'"));
  const Diagnosis d = diagnose(refusal, "update", "recipe");
  EXPECT_EQ(d.kind, DiagnosisKind::InvalidData);
  EXPECT_EQ(d.text,
            "No se pudo actualizar la receta: el producto \"Café\" (id p1) fue borrado (en otra caja o en la web) y en "
            "este equipo también quedó borrado. Este cambio de la receta no se va a subir.");
  // Advice to recreate the product under the same id would be wrong for one that was deleted, so
  // that phrase must not appear.
  EXPECT_EQ(d.text->find("mismo id"), std::string::npos);
}

// Either limit is enough: 10 attempts, even after 60 s, or 24 h in the queue, even with no
// attempts. 9 attempts at 23 h 59 min reach neither. Network, timeout, session and business errors
// are excluded however old the row is, and so is a row without an error.
TEST_F(DiagnosisTest, StuckRowsAreThoseThatKeepFailingForAReasonTheUserMayFix) {
  struct Case {
    std::int64_t attempts;
    std::optional<std::string> created_at;
    std::optional<std::string> last_error;
    bool stuck;
  };
  // An unreadable or absent created_at gives no age, so just the attempts count; 5 of them are not
  // enough.
  const std::vector<Case> cases{
      {50, ago(72h), "Network", false},
      {50, ago(72h), "Timeout", false},
      {50, ago(72h), "Unauthorized", false},
      {50, ago(72h), "BusinessChanged", false},
      {50, ago(72h), R"(HttpStatus(403, Some("no se pudo determinar el negocio")))", false},
      {50, ago(72h), std::nullopt, false},
      {10, ago(60s), "Unknown", true},
      {9, ago(23h + 59min), "Unknown", false},
      {0, ago(24h), "Unknown", true},
      {5, "ayer", "Unknown", false},
      {5, std::nullopt, "Unknown", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_stuck_row(c.attempts, c.created_at, c.last_error, kDiagnosisNow), c.stuck)
        << c.attempts << " " << c.created_at.value_or("-") << " " << c.last_error.value_or("NULL");
  }
}

TEST_F(DiagnosisTest, ParkedChangeItems) {
  // Goes through JSON text so that module and type are parsed from their wire names. The result is
  // dereferenced at once, so the fields given here must form a valid event.
  auto event = [](nlohmann::json data) {
    return *records::event_from_json(
        nlohmann::json{{"id", "ev-1"}, {"module", "STOCK_MOVEMENT"}, {"type", "EXTRA"}, {"createdAt", "x"}, {"data", data}}
            .dump());
  };
  const ParkedEvent given_up{7, event({{"id", "m1"}}), "boom", 20, ago(60s)};
  const records::DeadItem item = parked_event_item(given_up, kDiagnosisNow);
  // The rowid is negated so that parked changes and outbox rows can share one list without their
  // ids meeting.
  EXPECT_EQ(item.id, -7);
  EXPECT_EQ(item.entity, "stock_movement");
  EXPECT_EQ(item.op, "extra");
  EXPECT_EQ(item.entity_id, "m1");
  EXPECT_EQ(item.dead_at, ago(60s));
  EXPECT_EQ(item.attempts, 20);
  EXPECT_EQ(item.last_error, "boom");
  EXPECT_EQ(item.kind, DiagnosisKind::ServerChangeNotApplied);
  EXPECT_EQ(item.diagnosis, "Cambio del servidor que no se pudo aplicar en este equipo: cerrar el movimiento de "
                            "inventario (20 intento(s), desde " + ago(60s) +
                                "). Ya no se reintenta solo: conviene reportarlo con este detalle y después "
                                "\"Descartar\". Último error: boom.");

  // Builds the note for a given attempt count and parking time; the event and the error do not
  // matter to these checks.
  const auto note_of = [&](std::int64_t attempts, std::string parked_at) {
    return *parked_event_item(ParkedEvent{1, event("x"), "e", attempts, parked_at}, kDiagnosisNow).diagnosis;
  };
  // Retrying ends at 20 attempts or 30 days, whichever comes first: 19 attempts at 29 days still
  // go on, 1 attempt at 30 days does not. An unreadable date does not count as old.
  EXPECT_NE(note_of(19, ago(29 * 24h)).find("Se vuelve a intentar solo"), std::string::npos);
  EXPECT_NE(note_of(1, ago(30 * 24h)).find("Ya no se reintenta solo"), std::string::npos);
  EXPECT_NE(note_of(1, "hace rato").find("Se vuelve a intentar solo"), std::string::npos);

  // The id is taken from data when that is a string, otherwise from its id or orderId. A number,
  // as in {"id": 5}, is not accepted and the event's own id is used.
  EXPECT_EQ(parked_event_item(ParkedEvent{1, event("s1"), "e", 1, ago(0s)}, kDiagnosisNow).entity_id, "s1");
  EXPECT_EQ(parked_event_item(ParkedEvent{1, event({{"orderId", "o1"}}), "e", 1, ago(0s)}, kDiagnosisNow).entity_id, "o1");
  EXPECT_EQ(parked_event_item(ParkedEvent{1, event({{"id", 5}}), "e", 1, ago(0s)}, kDiagnosisNow).entity_id, "ev-1");
}

// An empty queue is a success with nothing in it, and its summary has no message rather than an
// empty one.
TEST_F(DiagnosisTest, EmptyQueueGivesNoItemsAndAZeroSummary) {
  auto items = list_dead_items();
  ASSERT_TRUE(items.has_value());
  EXPECT_TRUE(items->empty());
  auto summary = dead_letter_summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (records::OutboxCountStatus{0, std::nullopt}));
}

// Rows are inserted out of their expected order, so insertion order alone cannot pass. The stuck
// rows come back by seq, 1 before 2, which here is also oldest first.
TEST_F(DiagnosisTest, ListingGivesDeadRowsNewestFirstThenStuckRowsThenParkedChanges) {
  const auto older = dead_row("sale", "create", "Timeout", ago(2h));
  const auto newer = dead_row("product", "delete", std::nullopt, ago(1h));
  const auto stuck_late = live_row(12, "Unknown", ago(60s), 2);
  // 12 attempts and 72 h would both make it stuck, but a network error keeps it out of the list.
  live_row(12, "Network", ago(72h), 3);
  live_row(1, std::nullopt, ago(48h), 4);  // no error yet: waiting, not stuck
  // Stuck by age alone: 3 attempts are below 10, but 25 h is over 24 h.
  const auto stuck_first = live_row(3, R"(ApiError("x"))", ago(25h), 1);
  parked("ev-b", R"({"id":"ev-b","module":"SALE","type":"CREATE","createdAt":"x","data":"s1"})", 1, ago(0s));
  parked("ev-a", R"({"id":"ev-a","module":"SALE","type":"CREATE","createdAt":"x","data":"s2"})", 1, ago(0s), 5);
  // Its seq of 1 would put it ahead of ev-a if its payload could be read. Of the other two, the
  // one with a seq comes first and the one without goes last.
  parked("ev-bad", "{broken", 1, ago(0s), 1);

  auto items = list_dead_items();
  ASSERT_TRUE(items.has_value());
  std::vector<std::int64_t> ids;
  for (const auto& item : *items) ids.push_back(item.id);
  // The parked rows were inserted as rowids 1 (no seq), 2 (seq 5) and 3
  // (unreadable payload, left out).
  EXPECT_EQ(ids, (std::vector<std::int64_t>{newer, older, stuck_first, stuck_late, -2, -1}));

  EXPECT_EQ((*items)[0].kind, DiagnosisKind::Unknown);
  // A dead row without a stored error is still listed, just without an explanation.
  EXPECT_EQ((*items)[0].diagnosis, std::nullopt);
  EXPECT_EQ((*items)[1].dead_at, ago(2h));
  const records::DeadItem& stuck = (*items)[2];
  // As a dead row this ApiError would be InvalidData; a live row gets Stuck whatever its error
  // says. last_error keeps the stored form, while the sentence shows the unwrapped "x".
  EXPECT_EQ(stuck.kind, DiagnosisKind::Stuck);
  EXPECT_EQ(stuck.dead_at, std::nullopt);
  EXPECT_EQ(stuck.last_error, R"(ApiError("x"))");
  EXPECT_EQ(stuck.diagnosis, "No se pudo actualizar la categoría todavía (3 intento(s), en la cola desde " + ago(25h) +
                                 "). Se sigue reintentando sola; si no avanza, conviene revisarlo o reportarlo. "
                                 "Último error: x.");
}

// The count adds dead, stuck and parked rows. The message comes from the newest dead row if that
// has an error, then from a stuck row, and last from a fixed sentence for parked changes.
TEST_F(DiagnosisTest, SummaryCountsEverythingAndPicksTheMostRelevantError) {
  live_row(10, "Unknown", ago(0s), 1);
  live_row(10, "Conflict", ago(0s), 2);
  parked("ev-1", R"({"id":"ev-1","module":"SALE","type":"CREATE","createdAt":"x","data":"s1"})", 1, ago(0s));
  auto summary = dead_letter_summary();
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(*summary, (records::OutboxCountStatus{3, "Conflict"}));

  dead_row("sale", "create", std::nullopt, ago(1h));
  EXPECT_EQ(*dead_letter_summary(), (records::OutboxCountStatus{4, "Conflict"}));

  // Dead for 2 h, so the row that died 1 h ago is still the newest. Its missing error is not
  // filled from this older one: Timeout is passed over and Conflict stays.
  dead_row("sale", "create", "Timeout", ago(2h));
  EXPECT_EQ(*dead_letter_summary(), (records::OutboxCountStatus{5, "Conflict"}));  // the newest dead has none

  dead_row("sale", "create", "NotFound", ago(30min));
  EXPECT_EQ(*dead_letter_summary(), (records::OutboxCountStatus{6, "NotFound"}));

  // Leaves just the parked row: the count drops to 1 and the general sentence is shown, not the
  // row's own error.
  exec("DELETE FROM outbox");
  EXPECT_EQ(*dead_letter_summary(),
            (records::OutboxCountStatus{1, "Hay cambios del servidor que no se pudieron aplicar en este equipo"}));
}

// The caller gets a plain unknown error and the database's reason goes to the error output.
// parked_events still exists, but the list fails as a whole rather than returning a part of it.
TEST_F(DiagnosisTest, AnUnreadableQueueFailsWithUnknownAndSaysWhy) {
  exec("DROP TABLE outbox");
  auto items = list_dead_items();
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), http::CommandError::unknown());
  EXPECT_NE(output().err().find("No se pudo leer la cola muerta: "), std::string::npos) << output().err();
  EXPECT_FALSE(dead_letter_summary().has_value());
}

}  // namespace
}  // namespace belmo::outbox::test
