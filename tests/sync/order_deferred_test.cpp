// Remote changes held back behind local edits: the single marker per entity
// (the newest event wins, the first time stays), its failure, and for an
// order update the kitchen units printed at once and recorded so that the
// later application prints only the rest.
#include "order_sync_fixture.hpp"

#include "sync/deferred.hpp"
#include "sync/deferred_kitchen.hpp"
#include "sync/outcome.hpp"
#include "sync/shared.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using http::CommandError;
using records::Destination;
using records::SyncEventType;
using records::SyncModule;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds a database pool to the order fixture, with helpers that set up the two sources of units the
// kitchen already knows, the stored order and the base of a queued edit, and that read back the
// order_printed_deltas and remote_deferred rows.
class OrderDeferredTest : public OrderSyncTest {
 protected:
  void SetUp() override {
    OrderSyncTest::SetUp();
    auto pool = db::get_pool();
    // ASSERT_TRUE leaves SetUp on failure, so the pool is never taken out of an error value.
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
  }
  void TearDown() override {
    // The pool is released before the base fixture tears down, so this class holds no handle on
    // the database while that runs.
    pool_.reset();
    OrderSyncTest::TearDown();
  }

  void store_local(const records::Order& order) {
    // Stored with prints suppressed, so kitchen_jobs later counts just the tickets of the step
    // under test.
    with_prints_suppressed(true, [&] { ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order, "seed"))); });
  }
  // A queued local edit of the order whose base had these lines.
  void queue_edit_with_base(const std::string& id, const nlohmann::json& base_items) {
    queue_row("order", id, "update", {{"id", id}, {"base", {{"items", base_items}}}});
  }
  std::int64_t printed_row(const std::string& order, const std::string& product, const std::string& destination) {
    // The sum is 0 when no row matches, so a missing row and a recorded zero read the same here.
    return scalar("SELECT COALESCE(SUM(quantity), 0) FROM order_printed_deltas WHERE order_id = '" + order +
                  "' AND product_id = '" + product + "' AND destination = '" + destination + "'");
  }
  // The optionals keep SQL NULL apart from text: a marker may carry no payload, which differs from
  // a payload of any content.
  struct Row {
    std::optional<std::string> event_id;
    std::optional<std::string> payload;
    std::string deferred_at;
  };
  // A failed query is reported as a test failure and yields an empty list; callers that use at(0)
  // then throw instead of reading past the end.
  std::vector<Row> marker_rows(const std::string& entity, const std::string& id) {
    auto c = connect();
    auto rows = c.query_all("SELECT event_id, payload, deferred_at FROM remote_deferred WHERE entity = ? AND entity_id = ?",
                            [](const db::Row& r) -> std::expected<Row, db::DbError> {
                              return Row{r.is_null(0) ? std::nullopt : std::optional(r.text(0)),
                                         r.is_null(1) ? std::nullopt : std::optional(r.text(1)), r.text(2)};
                            },
                            entity, id);
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<Row>{});
  }
  // defer_remote_change needs the module names of the shared sync functions.
  bool module_names_ready() { return module_entity_name(SyncModule::Order) == std::optional<std::string_view>("order"); }

  db::SharedPool pool_;
};

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave the helper and the test would run on.
#define REQUIRE_MODULE_NAMES() \
  if (!module_names_ready()) GTEST_SKIP() << "the module-to-entity names are not in this build yet"

// ---- the kitchen step ----

TEST_F(OrderDeferredTest, UnitsBeyondTheLargerOfLocalAndBaseArePrintedOnceAndRecorded) {
  store_local(remote_order("o1", {{"p1", 2}}));
  queue_edit_with_base("o1", {{{"productId", "p1"}, {"quantity", 1}, {"destination", "Mesa"}}});

  // Known units are max(local 2, base 1) = 2, so of 3 units one is printed and recorded.
  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 3}}));

  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 1);

  // A second deferred update with 4: known 2, printed 1, so one more.
  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 4}}));

  EXPECT_EQ(kitchen_jobs(), 2u);
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 2);

  // The same update again prints and records nothing more.
  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 4}}));
  // Now 4 - 2 known - 2 printed = 0. The recorded row is what makes a repeated event harmless,
  // since the stored order still says 2.
  EXPECT_EQ(kitchen_jobs(), 2u);
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 2);
}

TEST_F(OrderDeferredTest, TheBaseCountsWhenItExceedsTheLocalOrderAndIsIgnoredWhenItDoesNotRead) {
  store_local(remote_order("o1", {{"p1", 1}}));
  queue_edit_with_base("o1", {{{"productId", "p1"}, {"quantity", 3}, {"destination", "Mesa"}},
                              {{"productId", "p2"}, {"quantity", 1}, {"destination", "Llevar"}}});

  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 4}, {"p2", 1, Destination::Llevar}}));

  // For p1 the base wins: 4 - max(1, 3) = 1. p2 is in the base alone, and 1 - max(0, 1) = 0, so
  // nothing is recorded for it.
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 1);
  EXPECT_EQ(printed_row("o1", "p2", "Llevar"), 0);

  // A base item without productId spoils the whole base: the local order alone is known.
  store_local(remote_order("o2", {{"p1", 1}}));
  queue_edit_with_base("o2", {{{"quantity", 3}, {"destination", "Mesa"}}});
  print_deferred_order_delta(pool_, remote_order("o2", {{"p1", 4}}));
  // With the base dropped, 4 - 1 local = 3. Had its quantity of 3 counted, the result would be 1.
  EXPECT_EQ(printed_row("o2", "p1", "Mesa"), 3);
}

TEST_F(OrderDeferredTest, AFailingPrinterStillRecordsTheUnits) {
  break_printer("cocina");

  // No order o1 is stored and no edit is queued, so both units are new to the kitchen.
  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 2}}));

  // The units count as printed even though the job failed; the failure is reported through the
  // event below, and a later application does not send them again.
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 2);
  auto failures = events("printer-job-failed");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0]["context"], "cocina (cambio remoto diferido, orden #7)");
}

TEST_F(OrderDeferredTest, NothingIsPrintedOrRecordedWhilePrintsAreSuppressedOrForAnotherDay) {
  with_prints_suppressed(true, [&] { print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 2}})); });

  auto yesterday = remote_order("o2", {{"p1", 2}});
  // Moving the creation time back 24 hours puts the order on an earlier accounting day, which the
  // kitchen step leaves out with a console notice.
  yesterday.created_at = util::to_rfc3339(util::now() - std::chrono::hours(24));
  print_deferred_order_delta(pool_, yesterday);

  EXPECT_EQ(kitchen_jobs(), 0u);
  // No rows matters as much as no jobs: units recorded but not printed would be subtracted from a
  // later ticket and never reach the kitchen.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas"), 0);
  EXPECT_THAT(output().out(), HasSubstr("[impresión] orden #7 omitida: es del día contable"));
}

TEST_F(OrderDeferredTest, TheLaterUpdatePrintsOnlyTheRestAndClearsTheRows) {
  store_local(remote_order("o1", {{"p1", 2}}));
  print_deferred_order_delta(pool_, remote_order("o1", {{"p1", 3}}));
  ASSERT_EQ(kitchen_jobs(), 1u);

  // The stored order still has 2 of p1. The update adds 3 - 2 = 1, which was already printed while
  // deferred, so only p2 is left for the new ticket.
  ASSERT_TRUE(apply(order_event(SyncEventType::UPDATE, remote_order("o1", {{"p1", 3}, {"p2", 1}}))));

  auto kitchen = jobs("cocina");
  ASSERT_EQ(kitchen.size(), 2u);
  EXPECT_THAT(kitchen[1], HasSubstr("Pan"));
  EXPECT_THAT(kitchen[1], Not(HasSubstr("Tinto")));
  // Once the update is applied, the stored order holds these units itself. Rows left behind would
  // be subtracted a second time from the next update.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas WHERE order_id = 'o1'"), 0);
}

// ---- the marker ----

TEST_F(OrderDeferredTest, AMarkerKeepsTheNewestEventAndTheFirstTime) {
  ASSERT_TRUE(mark_remote_deferred(pool_, "product", "p1", "e1", {{"id", "p1"}, {"price", 1}}));
  const std::string first_time = marker_rows("product", "p1").at(0).deferred_at;
  // The clock moves so that a rewritten deferred_at would differ from the first one; without this
  // the check on the time could pass by chance.
  clock().advance(std::chrono::minutes(5));
  ASSERT_TRUE(mark_remote_deferred(pool_, "product", "p1", "e2", {{"id", "p1"}, {"price", 2}}));

  auto rows = marker_rows("product", "p1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "e2");
  // The column holds compact JSON text, while load_deferred_event below gives it back parsed.
  EXPECT_EQ(rows[0].payload, R"({"id":"p1","price":2})");
  EXPECT_EQ(rows[0].deferred_at, first_time);

  auto marker = load_deferred_event(pool_, "product", "p1");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->event_id, "e2");
  EXPECT_EQ(marker->payload, (nlohmann::json{{"id", "p1"}, {"price", 2}}));

  clear_deferred_marker(pool_, "product", "p1");
  EXPECT_FALSE(load_deferred_event(pool_, "product", "p1").has_value());
}

TEST_F(OrderDeferredTest, ADeferralTurnsAReconciliationMarkerIntoADeferredEvent) {
  // Written by SQL to set up a marker that has a reason in event_id and no payload, with a fixed
  // time to compare against.
  exec("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
       "VALUES ('customer', 'c1', 'needs-reconcile', NULL, '2027-01-01T00:00:00+00:00')");

  ASSERT_TRUE(mark_remote_deferred(pool_, "customer", "c1", "e3", "c1"));

  auto rows = marker_rows("customer", "c1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "e3");
  // A bare id is stored as a JSON string, quotes included, so that it parses again on loading.
  EXPECT_EQ(rows[0].payload, "\"c1\"");
  EXPECT_EQ(rows[0].deferred_at, "2027-01-01T00:00:00+00:00");
}

// An order whose edit was refused as charged is to take the server's copy,
// which holds any change deferred after the refusal too.
TEST_F(OrderDeferredTest, AChargedOrdersMarkIsNotReplacedByALaterEvent) {
  exec("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
       "VALUES ('order', 'o1', 'charged-elsewhere', NULL, '2027-01-01T00:00:00+00:00')");

  // The call reports success although it leaves the row as it is: keeping the charged mark is a
  // normal result, not an error. Other markers, such as needs-reconcile above, are overwritten.
  ASSERT_TRUE(mark_remote_deferred(pool_, "order", "o1", "e4", {{"orderId", "o1"}, {"paymentMethod", 0}}));

  auto rows = marker_rows("order", "o1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].event_id, "charged-elsewhere");
  EXPECT_FALSE(load_deferred_event(pool_, "order", "o1")->payload.has_value());
}

TEST_F(OrderDeferredTest, AStoredPayloadThatIsNotJsonLoadsAsAMarkerWithoutPayload) {
  // The text '{roto' does not parse as JSON. The marker must still load, since losing it would
  // hide that a remote change is waiting.
  exec("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
       "VALUES ('order', 'o1', 'e1', '{roto', '2027-01-01T00:00:00+00:00')");
  auto marker = load_deferred_event(pool_, "order", "o1");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->event_id, "e1");
  EXPECT_FALSE(marker->payload.has_value());
}

TEST_F(OrderDeferredTest, AMarkerTheDatabaseRefusesIsUnknownAfterARedLine) {
  // With the table gone the write fails, which stands for any refusal by the database.
  exec("DROP TABLE remote_deferred");

  auto done = mark_remote_deferred(pool_, "product", "p1", "e1", {{"id", "p1"}});

  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(CommandError::Kind::Unknown));
  EXPECT_THAT(output().err(), HasSubstr("[sync] no se pudo marcar un cambio remoto diferido: "));
}

// ---- defer_remote_change ----

TEST_F(OrderDeferredTest, ADeferredOrderUpdateStoresTheOrderRecordAndPrintsWhatTheKitchenLacks) {
  REQUIRE_MODULE_NAMES();
  store_local(remote_order("o1", {{"p1", 1}}));
  nlohmann::json data = records::order_to_json_value(remote_order("o1", {{"p1", 2}}));
  // These two members are added on top of the order record, to tell whether the payload is the raw
  // data or the record written anew.
  data["status"] = "pending";
  data["version"] = 4;

  ASSERT_TRUE(defer_remote_change(event(SyncEventType::UPDATE, data, "e5")));

  auto marker = load_deferred_event(pool_, "order", "o1");
  ASSERT_TRUE(marker && marker->payload);
  EXPECT_EQ(marker->event_id, "e5");
  // The data is read as an order and serialized again, so members outside the record are dropped
  // and its ten own members remain.
  EXPECT_FALSE(marker->payload->contains("status"));
  EXPECT_FALSE(marker->payload->contains("version"));
  EXPECT_EQ(marker->payload->size(), 10u);
  // The order went from 1 local unit to 2, so deferring it also prints and records one.
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_EQ(printed_row("o1", "p1", "Mesa"), 1);
}

TEST_F(OrderDeferredTest, OtherDeferralsStoreTheDataAsItCame) {
  REQUIRE_MODULE_NAMES();
  // An order update whose data is not an order: raw data, nothing printed.
  ASSERT_TRUE(defer_remote_change(event(SyncEventType::UPDATE, {{"id", "o9"}, {"status", "x"}})));
  // A delete whose data is the bare id.
  auto removal = event(SyncEventType::DELETE, "p7", "e7");
  // The event helper takes no module, so the module is set afterwards to make this a product
  // event.
  removal.module = SyncModule::Product;
  ASSERT_TRUE(defer_remote_change(removal));

  // The status member survives here, unlike in the test above, because data that does not read as
  // an order is kept whole.
  EXPECT_EQ(marker_rows("order", "o9").at(0).payload, R"({"id":"o9","status":"x"})");
  EXPECT_EQ(marker_rows("product", "p7").at(0).payload, "\"p7\"");
  EXPECT_EQ(kitchen_jobs(), 0u);
}

TEST_F(OrderDeferredTest, DeferralsThatCannotBeMadeFailWithoutWriting) {
  REQUIRE_MODULE_NAMES();
  // Company has no entity name to file a marker under, which gives Unknown; the product event has
  // a numeric id, which gives ParseError.
  auto company = event(SyncEventType::UPDATE, {{"id", "c"}});
  company.module = SyncModule::Company;
  auto nameless = event(SyncEventType::UPDATE, {{"id", 5}});
  nameless.module = SyncModule::Product;

  auto a = defer_remote_change(company);
  auto b = defer_remote_change(nameless);

  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is(CommandError::Kind::Unknown));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(CommandError::Kind::ParseError));
  // Both are refused before anything is written, so no half-made marker is left.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred"), 0);
}

TEST_F(OrderDeferredTest, AnOrderDeferralTheDatabaseRefusesPrintsNothing) {
  REQUIRE_MODULE_NAMES();
  exec("DROP TABLE remote_deferred");

  // With no stored order, these 2 units would be printed if the deferral got as far as the kitchen
  // step.
  auto done = defer_remote_change(order_event(SyncEventType::UPDATE, remote_order("o1", {{"p1", 2}})));

  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(CommandError::Kind::Unknown));
  // The marker is written first and its failure ends the deferral, so neither a ticket nor a
  // printed row exists for a change that was not kept.
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas"), 0);
}

}  // namespace
}  // namespace belmo::sync::test
