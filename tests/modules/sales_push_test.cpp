// The sale requests, the sale and void pushes and the credit-note refresh,
// against the fake backend.
#include "outbox/outbox_fixture.hpp"

#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "db/pool.hpp"
#include "http/typed_requests.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "outbox/sequence_capability.hpp"
#include "modules/sales/credit_note.hpp"
#include "modules/sales/push.hpp"
#include "modules/sales/remote.hpp"
#include "modules/sales/stamp_group.hpp"
#include "db/write_gate.hpp"
#include "runtime/background.hpp"
#include "records/sale_record.hpp"
#include "support/eventually.hpp"
#include "util/clock.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <thread>

namespace belmo::sales {
namespace {

using Json = nlohmann::json;
using outbox::test::kBusiness;
using ::testing::HasSubstr;
using support::PathPattern;

// The helpers put a sale into the local database and the outbox, a test then calls the push or the
// refresh directly, and the checks compare three places: what the fake backend received, which
// outbox rows are left and what the local sale record says. The credit-note memory is not part of
// the fixture, so it is reset on both sides of each test; an answer or a pause remembered from one
// test would otherwise silence the questions of the next.
class SalesPushTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    testing::reset_credit_note_memory();
  }
  void TearDown() override {
    // An empty function takes the place of the test's clock, which may hold a reference to a local
    // of the test body; that local is gone by the time this runs.
    testing::set_credit_note_clock({});
    testing::reset_credit_note_memory();
    OutboxTest::TearDown();
  }

  // Builds the record in memory only and stores nothing. The amounts agree with each other, 2
  // units at 3500 making 7000, and the item carries the sale's own id. Status 1 is an active sale;
  // the credit-note tests set 0 for a voided one.
  records::Sale sale(const std::string& id) {
    records::Sale s;
    s.id = id;
    s.created_at = "2027-01-15T12:00:00+00:00";
    s.status = 1;
    s.payment_method = 1;
    s.destination = records::Destination::Mesa;
    s.items.push_back({"it-1", "p1", "Café", 3500, 7000, 2, id, 1});
    return s;
  }

  // A stored sale with its create row queued 20 s ahead, as the command leaves it.
  records::Sale stored_sale(const std::string& id) {
    records::Sale s = sale(id);
    insert_sale(id, "Mesa");
    auto c = connect();
    // With its next attempt 20 s in the future the row is not yet due, so a test that wants a
    // drain pass to take it calls make_rows_due() first.
    auto row = outbox::enqueue(c, {"sale", id, "create", records::sale_upload_json(s)},
                               {.next_attempt_at = util::now() + std::chrono::seconds(20)});
    EXPECT_TRUE(row.has_value());
    return s;
  }

  std::int64_t queue_void(const std::string& id, const std::string& payload) {
    auto c = connect();
    auto row = outbox::enqueue(c, {"sale", id, "delete", payload},
                               {.next_attempt_at = util::now() + std::chrono::seconds(20)});
    EXPECT_TRUE(row.has_value());
    // The enqueue can succeed and still hold no id. A failed call fails the test, while a success
    // without an id only shows as -1.
    return row ? row->value_or(-1) : -1;
  }

  std::int64_t rows_of(const std::string& id, const std::string& op) {
    // Rows marked dead are counted too, since dead_at is not in the condition. The id and the op
    // are pasted into the SQL text, so they must not hold a single quote.
    return scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND entity_id = '" + id + "' AND op = '" + op +
                  "'");
  }
};

// ---- requests ----

TEST_F(SalesPushTest, TheVoidRequestCarriesItsChoiceAndTimeInQueryAndBody) {
  struct Case {
    std::optional<bool> restore;
    std::optional<std::string> at;
    std::string target_tail;
    std::optional<Json> body;
  };
  // A body is expected only where the restore choice is given; a time alone travels in the query.
  // Colons become %3A, and the plus of an offset must become %2B, because a bare plus in a query
  // is commonly read as a space and would spoil +02:00.
  const std::vector<Case> cases{
      {true, "2024-05-01T13:45:12.345Z", "?restoreStock=true&voidedAt=2024-05-01T13%3A45%3A12.345Z",
       Json{{"restoreStock", true}, {"voidedAt", "2024-05-01T13:45:12.345Z"}}},
      {false, std::nullopt, "?restoreStock=false", Json{{"restoreStock", false}}},
      {std::nullopt, "2024-05-01T15:45:12+02:00", "?voidedAt=2024-05-01T15%3A45%3A12%2B02%3A00", std::nullopt},
      {std::nullopt, std::nullopt, "", std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "s-" + std::to_string(++n);
    // Emptied for each case, so that the single request expected below is this case's own.
    backend_.clear_journal();
    auto reply = remote_services::delete_sale(id, c.at, c.restore);
    ASSERT_FALSE(reply.has_value());  // the fake knows no such sale: 404
    EXPECT_TRUE(reply.error().is(http::CommandError::Kind::HttpStatus));
    auto sent = backend_.requests("DELETE", "sales/{id}");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/api/sales/" + id + c.target_tail);
    if (c.body) {
      // Comparing the texts works because nlohmann::json keeps object keys sorted: restoreStock
      // comes before voidedAt on both sides.
      EXPECT_EQ(sent[0].body, c.body->dump());
    } else {
      EXPECT_TRUE(sent[0].body.empty());
    }
  }
}

TEST_F(SalesPushTest, SaleIdsStayOnePathSegment) {
  remote_services::delete_sale("a/b?c", std::nullopt, std::nullopt);
  // Any path is accepted here, so a request whose id had been split at the slash would still be
  // found and then fail on its target.
  auto sent = backend_.requests("DELETE", PathPattern::any());
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/sales/a%2Fb%3Fc");
}

TEST_F(SalesPushTest, DayHistoryKeepsTheSalesThatReadAndCountsTheOthers) {
  std::string seen_path;
  backend_.route("GET", "sales-resumen/by-day/{ms}", [&](const support::Request& r, support::BusinessState&) {
    seen_path = r.params.at("ms");
    // A null result is a day without sales. It must read as an empty list, neither as an error nor
    // as a sale that could not be interpreted.
    if (seen_path == "-1") return support::Reply::json({{"result", nullptr}});
    Json good = {{"id", "a"},           {"createdAt", "2027-01-15T12:00:00Z"}, {"destination", "Mesa"},
                 {"paymentMethod", 1},  {"status", 1},
                 {"items", Json::array({{{"productId", "p"}, {"productName", "P"}, {"productUnitPrice", 10}, {"quantity", 2}}})}};
    Json other = good;
    other["id"] = "b";
    // The unreadable entry stands between two good ones, so the test also shows that reading goes
    // on after it: 3 entries, 2 kept, 1 counted in the warning.
    return support::Reply::json({{"result", {{"sales", Json::array({good, Json("not a sale"), other})}}}});
  });
  auto sales = remote_services::get_sales_by_day(1'800'000'000'000);
  ASSERT_TRUE(sales.has_value());
  ASSERT_EQ(sales->size(), 2u);
  EXPECT_EQ((*sales)[0].id, "a");
  EXPECT_EQ((*sales)[1].id, "b");
  EXPECT_THAT(output().err(), HasSubstr("Venta del historial remoto ignorada por formato inesperado: "));
  EXPECT_THAT(output().err(), HasSubstr("Historial remoto: 1 de 3 venta(s) no se pudieron interpretar"));

  // The warnings of the first call must go, or the check at the end that nothing was reported
  // would find them.
  output().clear();
  auto none = remote_services::get_sales_by_day(-1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(seen_path, "-1");
  EXPECT_THAT(output().err(), ::testing::Not(HasSubstr("Historial remoto")));
}

// ---- the sale push ----

TEST_F(SalesPushTest, AnAcceptedSaleIsRecordedOnceSyncedAndItsRowGoes) {
  records::Sale s = stored_sale("s1");
  try_sync::create(s);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s1"), 1);
  EXPECT_EQ(rows_of("s1", "create"), 0);
  EXPECT_TRUE(sale_synced_at("s1").has_value());
  EXPECT_THAT(output().out(), HasSubstr("Esta es la respuesta sa"));

  // A second push of the same sale finds no queued row and sends nothing.
  try_sync::create(s);
  // Arrivals count uploads received, repeats included, while the recorded count stays at 1 for a
  // repeated id. Only the arrivals can show that the second call sent nothing.
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "s1"), 1);
}

TEST_F(SalesPushTest, OurOwnSecondCopyRaisesNoAlarm) {
  records::Sale s = stored_sale("order-42");
  // A sale whose id starts with "order-" is pushed only if this till has it in own_order_sales.
  // Without this row the push would stop before its request, and the server's answer would never
  // be tested.
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-42', '2027-01-15T12:00:00+00:00')");
  // The server already holds this very sale (an earlier reply was lost).
  ASSERT_TRUE(http::api_post<Json>(config::api_base_url(), "sales", records::sale_upload_json(s), true).has_value());
  // The server meets an id it already holds, which counts as success for this till: the row goes
  // as after a first upload, and no dropped copy is noted or announced.
  try_sync::create(s);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-42"), 1);
  EXPECT_EQ(rows_of("order-42", "create"), 0);
  EXPECT_TRUE(events("sale-duplicate-dropped").empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies"), 0);
}

TEST_F(SalesPushTest, AReplyLostOnTheWayBackIsRetriedByTheDrainAndTheSaleRecordedOnce) {
  records::Sale s = stored_sale("order-43");
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-43', '2027-01-15T12:00:00+00:00')");
  // The backend commits the sale, then the connection drops before the reply.
  backend_.script("POST", "sales").drop_after_route().once();
  try_sync::create(s);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-43"), 1);
  EXPECT_EQ(rows_of("order-43", "create"), 1) << "the till never heard the answer";
  EXPECT_FALSE(sale_synced_at("order-43").has_value());

  // The row was queued 20 s ahead, so a pass started right away could find nothing due.
  make_rows_due();
  auto done = outbox::drain();
  ASSERT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-43"), 1);
  // Two uploads reached the server, the push's and the drain's, yet one sale is recorded: the
  // repeated id is what makes sending again harmless.
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "order-43"), 2);
  EXPECT_EQ(rows_of("order-43", "create"), 0);
  EXPECT_TRUE(sale_synced_at("order-43").has_value());
  EXPECT_TRUE(events("sale-duplicate-dropped").empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies"), 0);
}

// The front end hears of a pass only when it changed the queue: one that
// found its due rows held back (an order sale while this till's own order
// sales are not known) or taken by direct uploads sends nothing and changes
// nothing.
TEST_F(SalesPushTest, APassWhoseDueRowsAreAllHeldBackChangesNothingTheFrontEndSees) {
  (void)stored_sale("order-9");
  // Now the time no longer holds the row back. What still does is the missing own_order_sales
  // entry, which is the case under test.
  make_rows_due();
  auto pass = outbox::drain();
  ASSERT_TRUE(pass.has_value()) << http::command_error_debug_fmt(pass.error());
  EXPECT_FALSE(pass->queue_changed);
  EXPECT_EQ(rows_of("order-9", "create"), 1);
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "order-9"), 0);
}

TEST_F(SalesPushTest, AnotherTillsCopyOfAnOrderIsDroppedAndTheCashierTold) {
  records::Sale s = stored_sale("order-7");
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-7', '2027-01-15T12:00:00+00:00')");
  // The own-order mark lets the sale pass the check before sending, so the duplicate is learned
  // only from the server's reply. The row then goes and the sale counts as synced, but unlike a
  // repeat of this till's own upload it leaves a dropped_sale_copies row and one event.
  server().duplicate_of_order("order-7", "7");
  try_sync::create(s);
  EXPECT_EQ(rows_of("order-7", "create"), 0);
  EXPECT_TRUE(sale_synced_at("order-7").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-7'"), 1);
  EXPECT_EQ(events("sale-duplicate-dropped").size(), 1u);
}

TEST_F(SalesPushTest, AnOrderSaleOfAnotherTillIsNotSent) {
  stored_sale("order-9");
  try_sync::create(sale("order-9"));
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "order-9"), 0);
  // Not sending is not the same as settling: the row stays in the queue.
  EXPECT_EQ(rows_of("order-9", "create"), 1);
  EXPECT_THAT(output().err(), HasSubstr("Venta order-9: es de otra caja, no se sube desde acá"));
}

TEST_F(SalesPushTest, ANetworkFailureLeavesTheRowForTheDrain) {
  stored_sale("s2");
  go_offline();
  try_sync::create(sale("s2"));
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The failed push does not count as an attempt and does not mark the row dead, so the drain
  // finds it as it was queued.
  EXPECT_EQ(rows[0].row.attempts, 0);
  EXPECT_FALSE(rows[0].dead_at.has_value());
  EXPECT_FALSE(sale_synced_at("s2").has_value());
}

TEST_F(SalesPushTest, AConflictCountsAsAlreadyOnTheServer) {
  stored_sale("s3");
  backend_.script("POST", "sales").status(409).json({{"message", "ya existe"}}).once();
  try_sync::create(sale("s3"));
  // A 409 on an upload settles the sale just as an accepted one does: its row goes and it is
  // marked synced.
  EXPECT_EQ(rows_of("s3", "create"), 0);
  EXPECT_TRUE(sale_synced_at("s3").has_value());
}

TEST_F(SalesPushTest, ThePushNeverSendsWhileTheDrainHoldsTheSale) {
  stored_sale("s4");
  // The claim stays in scope until the test ends, so the push runs while the sale is taken. It
  // must neither send nor remove the row, which belongs to the holder of the claim.
  auto claim = outbox::try_claim_entity("sale", "s4", "create", 1);
  ASSERT_TRUE(claim.has_value());
  try_sync::create(sale("s4"));
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "s4"), 0);
  EXPECT_EQ(rows_of("s4", "create"), 1);
}

// Pushes that want their first-send stamps while one stamp commit waits for
// the disk do not each queue at the write gate: they wait for that commit,
// then one commit writes all their stamps. No request leaves before its
// stamp is written.
TEST_F(SalesPushTest, PushesWaitingForTheirStampsShareOneCommitBeforeAnyRequest) {
  const std::vector<std::string> ids{"g1", "g2", "g3", "g4"};
  std::vector<records::Sale> sales;
  for (const std::string& id : ids) {
    sales.push_back(stored_sale(id));
    // The stamp is kept in this row's first_sent_at. It is left unset here, so each push has
    // something to commit before it may send.
    exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at) VALUES ('" + id +
         "', '{}', 'local', '2027-01-15T12:00:00+00:00')");
  }
  // The test holds the file's writer: the first push's stamp commit waits
  // at the gate, the others for that commit.
  auto holder = db::acquire_pooled_writer();
  ASSERT_TRUE(holder.has_value()) << holder.error();
  std::vector<std::thread> pushes;
  for (const records::Sale& s : sales) {
    pushes.emplace_back([s] {
      const runtime::JobWorkScope job;  // as scope::spawn_with_origin runs it
      try_sync::create(s);
    });
  }
  // Of the 4 pushes one has its stamp commit waiting at the gate, which leaves 4 - 1 = 3 waiting
  // for the group.
  const bool grouped = support::eventually([] { return stamp_groups().waiting() == 3; });
  // Checks between the start and the join of these threads do not return early: destroying a
  // vector of joinable threads would end the whole process.
  EXPECT_TRUE(grouped) << "pushes waiting for a stamp group: " << stamp_groups().waiting();
  EXPECT_EQ(db::waiting_writers(holder->connection()), 1u) << "one stamp commit at the gate";
  for (const std::string& id : ids) EXPECT_EQ(server().sale_arrival_count(kBusiness, id), 0) << id;
  // Assigning an error destroys the writer lease held in the same object and so opens the gate. It
  // must come before the joins, as no push can finish while the writer is held.
  holder = std::unexpected(std::string("released"));
  for (auto& t : pushes) t.join();
  for (const std::string& id : ids) {
    EXPECT_EQ(server().sale_recorded_count(kBusiness, id), 1) << id;
    EXPECT_NE(text("SELECT first_sent_at FROM sale_stock_effects WHERE sale_id = '" + id + "'"), "NULL") << id;
  }
}

// A row of the sale queued while its push is on the way, one the drain has
// tried already (so no head start holds it, only its postponed time), is due
// as soon as the sale is settled.
TEST_F(SalesPushTest, ARowOfTheSaleQueuedWhileItsPushIsOnTheWayIsDueOnceTheSaleSettles) {
  records::Sale s = stored_sale("s5");
  backend_.script("POST", "sales").delay(std::chrono::milliseconds(300)).once();
  std::thread push([&s] { try_sync::create(s); });
  // The void must be queued after the push has started. Waiting for the request to arrive ensures
  // that, and the 300 ms delay of the reply leaves time to queue and postpone the row before the
  // sale settles.
  ASSERT_TRUE(backend_.wait_for("POST", "sales", 1));
  const std::int64_t void_row = queue_void("s5", R"({"restoreStock":true})");
  const std::string postponed = util::to_rfc3339(util::now() + std::chrono::minutes(10));
  exec(fmt::format("UPDATE outbox SET attempts = 1, last_error = 'Network', next_attempt_at = '{}' WHERE id = {}",
                   postponed, void_row));
  push.join();

  EXPECT_EQ(rows_of("s5", "create"), 0);
  const auto row = outbox_row(void_row);
  ASSERT_TRUE(row.has_value());
  // The times are compared as text, which orders them correctly because both are written by
  // to_rfc3339 in the same form.
  EXPECT_LE(row->next_attempt_at, util::to_rfc3339(util::now())) << "still postponed to " << postponed;
  // Only the time is brought forward; the count of earlier attempts is kept.
  EXPECT_EQ(row->row.attempts, 1);
}

// A sale alone in the queue: the release after its settlement finds the
// queue empty, and the look for rows of the sale to bring forward is not
// made at all (recorded where the connections, opened anew, prepare their
// statements). A row that waits is still brought forward (above).
TEST_F(SalesPushTest, ASaleAloneInTheQueueIsSettledWithoutALookForRowsToBringForward) {
  records::Sale s = stored_sale("s6");
  db::close_pools();
  db::testing::record_prepared_sql(true);
  try_sync::create(s);
  // Recording covers the push alone, so the queries of the checks below do not enter the list.
  db::testing::record_prepared_sql(false);
  EXPECT_EQ(rows_of("s6", "create"), 0);
  EXPECT_TRUE(sale_synced_at("s6").has_value());
  std::size_t statements = 0;
  std::string looks;
  for (const auto& [file, sql] : db::testing::prepared_sql()) {
    ++statements;
    // The two fragments together pick out the query that brings rows forward. They must be kept in
    // step with its wording, or the search would match nothing whatever the push does.
    if (sql.find("op <> 'create'") != std::string::npos && sql.find("next_attempt_at > ?") != std::string::npos) {
      looks += "\n  " + sql;
    }
  }
  // Guards the next check: if nothing had been recorded, the list of looks would be empty for the
  // wrong reason.
  EXPECT_GT(statements, 0u);
  EXPECT_TRUE(looks.empty()) << "looked for rows to bring forward:" << looks;
}

// The reply's sequence headers reach the sync runner once the sale is
// settled, with what the settlement read of the remote-change notes; a
// refused upload hands them on at once, for the runner to read the notes.
TEST_F(SalesPushTest, TheReplysSequenceIsToldAfterTheSettlementWithTheNotesItRead) {
  struct Told {
    std::optional<bool> notes;
    std::int64_t create_rows;
  };
  std::vector<Told> told;
  outbox::install_sequence_capability_listener([&](std::int64_t, auto) {
    // The rows are counted at the moment of the call, which shows the order of events: 0 means the
    // settlement had already removed the create row.
    told.push_back({outbox::remote_changes_noted_told(), scalar("SELECT COUNT(*) FROM outbox WHERE op = 'create'")});
  });
  try_sync::create(stored_sale("n1"));
  exec("INSERT INTO remote_change_notes (entity, seq) VALUES ('product:p1', 7)");
  try_sync::create(stored_sale("n2"));
  backend_.script("POST", "sales").status(500).json({{"message", "caído"}}).sequence(90, 90, 1).once();
  try_sync::create(stored_sale("n3"));
  // The listener writes into a local of this test, so it is taken out before that local goes.
  http::set_write_seq_listener({});

  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told[0].notes, false);
  EXPECT_EQ(told[0].create_rows, 0) << "told after the settlement";
  EXPECT_EQ(told[1].notes, true);
  // The 500 reply still carries sequence numbers but leads to no settlement, so nobody has read
  // the notes. The empty value says "not known", which differs from false, and the create row of
  // n3 is still queued.
  EXPECT_EQ(told[2].notes, std::nullopt);
  EXPECT_EQ(told[2].create_rows, 1);
}

TEST_F(SalesPushTest, OnlyPositiveSkippedQuantitiesAreKeptRounded) {
  // Only "a" survives, rounded to six decimals: 1.23456789 becomes 1.234568. Zero, negative and
  // non-numeric quantities are left out, and a reply without the key gives an empty object instead
  // of null.
  const Json result = {{"stockSkippedByCount", {{"a", 1.23456789}, {"b", 0}, {"c", "x"}, {"d", -2}}}};
  EXPECT_EQ(try_sync::skipped_stock_of(result), (Json{{"a", 1.234568}}));
  EXPECT_EQ(try_sync::skipped_stock_of(Json::object()), Json::object());
}

// ---- the void push ----

TEST_F(SalesPushTest, AVoidGoesUpWithTheQueuedTimeAndItsRowGoes) {
  stored_sale("v1");
  // The sale has to be on the server first, or the void would be answered with a 404.
  try_sync::create(sale("v1"));
  const std::int64_t row = queue_void("v1", R"({"id":"v1","restoreStock":true,"voidedAt":"2027-01-01T10:00:00.000Z"})");
  // The call passes the restore choice but no time, so the voidedAt expected in the query can only
  // come from the payload of the queued row.
  try_sync::remove(row, "v1", true);
  ASSERT_TRUE(server().voided(kBusiness, "v1"));
  auto sent = backend_.requests("DELETE", "sales/{id}");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "restoreStock=true&voidedAt=2027-01-01T10%3A00%3A00.000Z");
  EXPECT_EQ(rows_of("v1", "delete"), 0);
  EXPECT_THAT(output().out(), HasSubstr("Venta v1 borrada en el servidor"));
}

TEST_F(SalesPushTest, ARefusedVoidIsHandedToTheUndo) {
  stored_sale("v2");
  try_sync::create(sale("v2"));
  const std::int64_t row = queue_void("v2", R"({"id":"v2","restoreStock":true})");
  std::vector<std::string> undone;
  outbox::hooks::set_handle_rejected_void(
      [&](const std::string& id, const http::CommandError&) { undone.push_back(id); });
  // Unlike a plain 409 on an upload, this coded 409 on a void is a refusal. The undo hook is
  // called once with the sale's id, and the row stays, marked dead, instead of being removed.
  server().refuse_with_code("DELETE", "sales/{id}", 409, "VOID_TOO_OLD", "muy vieja");
  try_sync::remove(row, "v2", true);
  EXPECT_EQ(undone, std::vector<std::string>{"v2"});
  auto stored = outbox_row(row);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->dead_at.has_value());
}

TEST_F(SalesPushTest, AVoidWithoutARowIsQueuedForTheDrain) {
  // Without a row id the push sends nothing itself; it writes a delete row and leaves the request
  // to the drain.
  try_sync::remove(std::nullopt, "v3", std::nullopt);
  EXPECT_EQ(backend_.count("DELETE", PathPattern::any()), 0u);
  EXPECT_EQ(rows_of("v3", "delete"), 1);
  EXPECT_THAT(output().out(), HasSubstr("La venta v3: su borrado queda en el outbox"));
}

// ---- credit notes ----

class CreditNoteTest : public SalesPushTest {
 protected:
  records::Sale voided(const std::string& id, std::optional<std::string> invoice = "fe-1") {
    records::Sale s = sale(id);
    s.status = 0;
    s.electronic_invoice_id = std::move(invoice);
    // The stored row is given only the id and the destination. Status 0 and the invoice id exist
    // in the returned copy alone, so a test that wants something more in the database has to
    // update the row itself.
    insert_sale(id, "Mesa");
    return s;
  }

  // Answers every asked id with `status`; the `fail_call`-th call fails 500.
  void serve_status(std::string status, int fail_call = 0) {
    backend_.route("GET", "sales/credit-note-status", [this, status, fail_call](const support::Request& r, support::BusinessState&) {
      ++calls_;
      // Calls are counted from 1, so the default fail_call of 0 never matches and no call fails.
      if (calls_ == fail_call) return support::Reply::json(500, {{"message", "caído"}});
      std::string ids = r.query.substr(r.query.find('=') + 1);
      // g++ 12, inlining std::string::replace under -O3, sees a copy of more
      // than PTRDIFF_MAX bytes here: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Warray-bounds"
      for (std::size_t at = ids.find("%2C"); at != std::string::npos; at = ids.find("%2C")) ids.replace(at, 3, ",");
#pragma GCC diagnostic pop
      Json result = Json::object();
      std::size_t start = 0;
      // Splits the list at its commas. For "c1,c2" the first comma is at 2 and gives "c1"; the
      // search goes on from 3, finds none, takes the rest as "c2" and stops.
      while (true) {
        const std::size_t comma = ids.find(',', start);
        result[ids.substr(start, comma == std::string::npos ? std::string::npos : comma - start)] = {
            {"creditNoteStatus", status}, {"creditNoteError", nullptr}};
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return support::Reply::json({{"result", result}});
    });
  }

  db::SharedPool pool() {
    auto p = db::get_pool();
    // An EXPECT, because googletest's ASSERT macros can only be used in functions that return
    // void. A failure is reported and the caller gets a null pool.
    EXPECT_TRUE(p.has_value());
    return p ? *p : nullptr;
  }

  int calls_ = 0;
};

TEST_F(CreditNoteTest, VoidedInvoicedSalesTakeTheReportedStateAndStoreIt) {
  std::vector<records::Sale> list{voided("c1"), sale("active")};
  serve_status("pending");
  refresh_credit_note_status(pool(), list);
  EXPECT_EQ(list[0].credit_note_status, std::optional<std::string>("pending"));
  EXPECT_FALSE(list[0].credit_note_error.has_value());
  EXPECT_FALSE(list[1].credit_note_status.has_value());
  // The JSON null in creditNoteError has to be stored as SQL NULL, not as a text.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE id = 'c1' AND credit_note_status = 'pending' AND "
                   "credit_note_error IS NULL"),
            1);

  // Within the minute the same list asks nothing.
  refresh_credit_note_status(pool(), list);
  // The sale is still pending and would qualify again, so the count stays at 1 only because the
  // recent question is remembered.
  EXPECT_EQ(calls_, 1);
}

TEST_F(CreditNoteTest, NothingIsAskedForActiveOrIssuedSales) {
  records::Sale issued = voided("c2");
  issued.credit_note_status = "issued";
  std::vector<records::Sale> list{sale("a1"), issued};
  // Marking the business as invoicing widens the choice to voided sales without an invoice id, so
  // the count of zero holds under the widest choice as well.
  config::mark_invoicing_business();
  serve_status("issued");
  refresh_credit_note_status(pool(), list);
  EXPECT_EQ(calls_, 0);
}

TEST_F(CreditNoteTest, ChunksOfAHundredStopAtTheFirstFailure) {
  std::vector<records::Sale> list;
  for (int i = 0; i < 250; ++i) {
    records::Sale s = sale(fmt::format("k{}", i));
    s.status = 0;
    s.electronic_invoice_id = "fe";
    list.push_back(s);
  }
  // The 250 sales make chunks of 100, 100 and 50. The second call fails, so the third is never
  // made: k0 to k99 have their state, k100 to k249 stay as they were, and 2 calls are counted.
  serve_status("pending", 2);
  refresh_credit_note_status(pool(), list, std::chrono::seconds(10));
  EXPECT_EQ(calls_, 2);
  EXPECT_EQ(list[0].credit_note_status, std::optional<std::string>("pending"));
  EXPECT_EQ(list[99].credit_note_status, std::optional<std::string>("pending"));
  EXPECT_FALSE(list[100].credit_note_status.has_value());
  EXPECT_FALSE(list[249].credit_note_status.has_value());
  EXPECT_THAT(output().out(), HasSubstr("[historial] estado de notas crédito no disponible ("));
}

TEST_F(CreditNoteTest, AMissingResourcePausesTheQuestionsForTenMinutes) {
  auto now = std::chrono::steady_clock::now();
  // The clock reads the local variable by reference, so adding to it moves time on without any
  // waiting.
  testing::set_credit_note_clock([&now] { return now; });
  std::vector<records::Sale> list{voided("c3")};
  refresh_credit_note_status(pool(), list);  // no route: 404
  EXPECT_TRUE(credit_note_status_recently_missing());
  now += std::chrono::seconds(599);
  EXPECT_TRUE(credit_note_status_recently_missing());
  // This makes exactly 600 s. At 599 s the pause still holds and at 600 s it is over, so the limit
  // itself is outside the pause.
  now += std::chrono::seconds(1);
  EXPECT_FALSE(credit_note_status_recently_missing());
}

TEST_F(CreditNoteTest, ASlowBackendIsAbandonedAtTheLimit) {
  std::vector<records::Sale> list{voided("c4")};
  serve_status("pending");
  backend_.script("GET", "sales/credit-note-status").delay(std::chrono::milliseconds(300)).json({{"result", {}}}).once();
  // The reply takes 300 ms and the limit is 100 ms, so the call returns first and leaves the list
  // untouched.
  refresh_credit_note_status(pool(), list, std::chrono::milliseconds(100));
  EXPECT_FALSE(list[0].credit_note_status.has_value());
  EXPECT_THAT(output().out(), HasSubstr("[historial] estado de notas crédito: sin respuesta a tiempo; se muestra lo local"));
  // The abandoned request ends on its own; it ends before the backend and
  // the settings go.
  EXPECT_TRUE(sales::testing::wait_for_credit_note_fetches(std::chrono::seconds(30)));
}

TEST_F(CreditNoteTest, InvoiceHintsAndInvoicingWidenTheChoice) {
  records::Sale hinted = voided("h1", std::nullopt);
  // The hint is read from the database and not from the record in the list. The update has to
  // follow voided(), which inserts the row it changes.
  exec("UPDATE sales SET invoiced_hint = 1 WHERE id = 'h1'");
  std::vector<records::Sale> list{hinted};
  serve_status("pending");
  refresh_credit_note_status(pool(), list);
  EXPECT_EQ(calls_, 1);

  std::vector<records::Sale> plain{voided("h2", std::nullopt)};
  refresh_credit_note_status(pool(), plain);
  EXPECT_EQ(calls_, 1);  // no hint, business not invoicing
  config::mark_invoicing_business();
  // The same list was passed over a moment ago without a question. That must not be remembered as
  // an answer, or marking the business would change nothing here.
  refresh_credit_note_status(pool(), plain);
  EXPECT_EQ(calls_, 2);
}

TEST_F(CreditNoteTest, ReadersOfReplies) {
  // A status that is present but null gives an empty state, while a reply without the status key
  // gives no state at all, even if it carries an error.
  EXPECT_EQ(credit_note_fields(Json{{"creditNoteStatus", nullptr}}), CreditNoteState{});
  EXPECT_EQ(credit_note_fields(Json{{"creditNoteStatus", "x"}, {"creditNoteError", "e"}}), (CreditNoteState{"x", "e"}));
  EXPECT_FALSE(credit_note_fields(Json{{"creditNoteError", "e"}}).has_value());
  // The entry of another sale comes first, so taking the first invoice id found would give "no".
  // The reader has to match the id inside each entry before it takes "fe-9".
  const Json reply = {{"sync", {{"data", Json::array({{{"data", {{"id", "other"}, {"electronicInvoiceId", "no"}}}},
                                                      {{"data", {{"id", "s1"}, {"electronicInvoiceId", "fe-9"}}}}})}}}};
  EXPECT_EQ(electronic_invoice_id_in_reply(reply, "s1"), std::optional<std::string>("fe-9"));
  EXPECT_FALSE(electronic_invoice_id_in_reply(Json::object(), "s1").has_value());
}

}  // namespace
}  // namespace belmo::sales
