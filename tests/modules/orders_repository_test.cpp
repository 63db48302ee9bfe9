// The order repository on the business "biz-1" of the outbox fixture: the
// insert with its "create" row and the trigger's number, edits with their
// base, deletion by cascade, the business day's listing, the finish and the
// purge of closed orders of earlier days.
#include "outbox/outbox_fixture.hpp"

#include "modules/orders/repository.hpp"
#include "outbox/order_payload.hpp"
#include "support/settable_clock.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo {
namespace {

using http::CommandError;
using records::Destination;
using records::Order;
using records::OrderCreate;
using records::OrderItemCreate;
using records::OrderPaymentsCreate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A text that does not parse is recorded as a test failure and gives a default instant, so the
// caller goes on without reading an empty result.
util::Instant orders_at(std::string_view text) {
  auto t = util::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(util::Instant{});
}

// Tests run the repository over a real database and compare three things: the order it answers,
// the rows in the tables and the rows in the outbox. Whether a change is queued depends on the
// scope around the call, so the tests wrap calls in outbox::track_command_changes for a till
// command or outbox::with_outbox_suppressed for a change coming from the server.
class OrdersRepositoryTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // The repository needs the pool, which can be fetched once the base fixture is set up; hence
    // the optional and this order of steps.
    repo_.emplace(*pool);
    insert_product("p1", "Café", 3500);
    insert_product("p2", "Pan", 1200);
    // p1 gets a station and p2 stays without one, so one order can show both a filled and an empty
    // station in its lines.
    exec("UPDATE products SET station_id = '1' WHERE id = 'p1'");
    exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
    // t1 and t2 are the tables an order may refer to; the rollback test relies on "t9" not being
    // among them.
    exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1'), ('t2', 'Mesa 2', 'z1')");
    // Drops what the set-up printed, so tests that look at the output see their own lines.
    output().clear();
  }

  const orders::OrderRepository& repo() { return *repo_; }

  // The default is one line of two p1. Payments, details and creation time stay unset, and a test
  // fills in what it needs.
  static OrderCreate order(std::optional<std::string> id, std::vector<OrderItemCreate> items = {{"p1", 2, Destination::Mesa}}) {
    OrderCreate x;
    x.id = std::move(id);
    x.items = std::move(items);
    return x;
  }

  // A stored order with no outbox row, as the server's events store them.
  Order stored(OrderCreate x) {
    // If the insert fails, the test is marked as failed and an empty order is returned, so later
    // checks may fail as a consequence.
    auto done = outbox::with_outbox_suppressed([&] { return repo().insert_order(x); });
    EXPECT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
    return done.value_or(Order{});
  }

  std::int64_t count(const std::string& table, const std::string& id) {
    // The orders table is keyed by id, the tables that hang from it by order_id. Both arguments
    // are pasted into the SQL as they are, so they must not contain quotes.
    const std::string column = table == "orders" ? "id" : "order_id";
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = '" + id + "'");
  }

  std::size_t queue_changed_events() { return events("sync-queue-changed").size(); }

  std::optional<orders::OrderRepository> repo_;
};

// ---- insert ----

TEST_F(OrdersRepositoryTest, AnInsertStoresLinesPaymentsAndTableWithTheTriggersNumberAndQueuesTheStoredOrder) {
  OrderCreate x = order("o1", {{"p1", 2, Destination::Mesa}, {"p2", 1, Destination::Llevar}});
  // One payment without value or origin and one with both, so that the payload below shows nulls
  // as well as values.
  x.payments = std::vector<OrderPaymentsCreate>{{3, std::nullopt, std::nullopt}, {0, 5000, "caja"}};
  x.details = records::OrderDetails{"t1"};
  x.created_at = "2025-03-14T03:00:00-05:00";
  auto created = repo().insert_order(x);
  ASSERT_TRUE(created.has_value()) << http::command_error_debug_fmt(created.error());

  EXPECT_EQ(created->order_number, "2");  // the trigger counts the new row too
  EXPECT_EQ(created->created_at, "2025-03-14T03:00:00-05:00");  // as given
  ASSERT_EQ(created->items.size(), 2u);
  // The station name is not in the input; it is looked up through the product.
  EXPECT_EQ(created->items[0].station_name, "Cocina");
  EXPECT_EQ(created->items[1].station_id, std::nullopt);
  EXPECT_EQ(created->details, records::OrderDetails{"t1"});

  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "order");
  EXPECT_EQ(rows[0].row.entity_id, "o1");
  EXPECT_EQ(rows[0].row.op, "create");
  // The payload is compared byte for byte, so adding, renaming or moving a key in the order's JSON
  // breaks this test.
  EXPECT_EQ(rows[0].row.payload,
            R"({"id":"o1","createdAt":"2025-03-14T03:00:00-05:00","orderNumber":"2","items":[)"
            R"({"productId":"p1","quantity":2,"orderId":"o1","destination":"Mesa","productName":"Café",)"
            R"("productPrice":3500,"stationId":"1","stationName":"Cocina","stationType":"printer","printer":null},)"
            R"({"productId":"p2","quantity":1,"orderId":"o1","destination":"Llevar","productName":"Pan",)"
            R"("productPrice":1200,"stationId":null,"stationName":null,"stationType":null,"printer":null}],)"
            R"("destination":"Mesa","details":{"tableId":"t1"},"note":null,"customerId":null,"kitchenNote":null,)"
            R"("payments":[{"orderId":"o1","paymentMethod":3,"value":null,"origen":null},)"
            R"({"orderId":"o1","paymentMethod":0,"value":5000,"origen":"caja"}]})");
  // What is queued and what the caller gets back are the same order, as the two texts match.
  EXPECT_EQ(records::order_to_json(*created), rows[0].row.payload);
  EXPECT_EQ(queue_changed_events(), 1u);
  EXPECT_THAT(output().out(), HasSubstr("ESrtamos creando "));

  // The loader answers the same order.
  EXPECT_EQ(repo().get_order("o1"), created);
}

TEST_F(OrdersRepositoryTest, AnInsertGivesIdTimeAndPaymentsTheirDefaults) {
  // The 120 ms are there to show that the default time keeps its milliseconds and is written with
  // the offset +00:00.
  clock(orders_at("2025-03-14T12:00:00.120Z"));
  auto created = repo().insert_order(order(std::nullopt));
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(util::is_uuid(created->id));
  EXPECT_EQ(created->created_at, "2025-03-14T12:00:00.120+00:00");
  EXPECT_EQ(created->payments, std::vector<records::OrderPayments>{});  // a list, not none
  EXPECT_EQ(created->details, std::nullopt);
  // An order without details has no row in order_details, in contrast to the next one, whose
  // details are present but name no table.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_details"), 0);

  // Details without a table still store their row; a time that is not
  // RFC 3339 is kept as given.
  OrderCreate x = order("o2");
  x.details = records::OrderDetails{};
  x.created_at = "ayer";
  auto second = repo().insert_order(x);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->details, records::OrderDetails{});
  EXPECT_EQ(second->created_at, "ayer");
}

TEST_F(OrdersRepositoryTest, ARepeatedIdAnswersTheStoredOrderAndQueuesNothing) {
  auto first = repo().insert_order(order("o1"));
  ASSERT_TRUE(first.has_value());
  output().clear();
  // Counted after the first insert, which sends an event of its own, so the check below sees what
  // the second one adds.
  const std::size_t events_before = queue_changed_events();

  // Lines and note differ from the first insert. An answer equal to the first order therefore
  // proves that the stored one was read back and nothing was merged into it.
  OrderCreate again = order("o1", {{"p2", 9, Destination::Delivery}});
  again.note = "otra";
  auto second = repo().insert_order(again);
  ASSERT_TRUE(second.has_value()) << http::command_error_debug_fmt(second.error());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_EQ(queue_changed_events(), events_before);
  EXPECT_THAT(output().err(), HasSubstr("Insert order skipped: order o1 already exists."));
}

TEST_F(OrdersRepositoryTest, AFailingLineOrTableRollsTheWholeInsertBack) {
  struct Case {
    const char* name;
    OrderCreate data;
    const char* line;
  };
  // Each of these orders is valid up to one point: a product or a payment method listed twice, a
  // product that does not exist, a table that does not exist.
  OrderCreate twice = order("o1", {{"p1", 1, Destination::Mesa}, {"p1", 2, Destination::Mesa}});
  OrderCreate missing = order("o1", {{"p1", 1, Destination::Mesa}, {"nope", 1, Destination::Mesa}});
  OrderCreate same_method = order("o1");
  same_method.payments = std::vector<OrderPaymentsCreate>{{1, 10, std::nullopt}, {1, 20, std::nullopt}};
  OrderCreate no_table = order("o1");
  no_table.details = records::OrderDetails{"t9"};
  // The cases fail at different steps, and the logged line tells which one: order lines, payments
  // or details. The later a step fails, the more the rollback has to undo.
  for (const Case& c : {Case{"product twice", twice, "Insert order item error: "},
                        Case{"missing product", missing, "Insert order item error: "},
                        Case{"payment method twice", same_method, "Insert payment error: "},
                        Case{"missing table", no_table, "Insert order details error: "}}) {
    SCOPED_TRACE(c.name);
    output().clear();
    auto created = repo().insert_order(c.data);
    ASSERT_FALSE(created.has_value());
    // The caller learns nothing of the cause; it is found in the log alone.
    EXPECT_EQ(created.error(), CommandError::unknown());
    EXPECT_THAT(output().err(), HasSubstr(c.line));
    // The tables are counted whole. All cases use the id o1, so a row left by one of them would
    // also disturb the next.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM payments_order"), 0);
    EXPECT_EQ(outbox_count(), 0);
  }
  // The queue event is not sent for an insert that was rolled back.
  EXPECT_EQ(queue_changed_events(), 0u);
}

TEST_F(OrdersRepositoryTest, AnInsertWhileRemoteChangesAreAppliedQueuesNothingAndStillWakesTheDrain) {
  // The stored() helper inserts with the outbox suppressed. No row is written, yet the event is
  // still sent once.
  Order created = stored(order("o1"));
  EXPECT_EQ(created.id, "o1");
  EXPECT_EQ(count("orders", "o1"), 1);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(queue_changed_events(), 1u);
}

// ---- update ----

TEST_F(OrdersRepositoryTest, AnUpdateReplacesLinesAndPaymentsAndKeepsNoteNumberStatusAndTable) {
  OrderCreate x = order("o1");
  x.note = "sin hielo";
  x.details = records::OrderDetails{"t1"};
  x.payments = std::vector<OrderPaymentsCreate>{{3, std::nullopt, std::nullopt}};
  Order before = stored(x);
  // Set by hand to a status that still allows edits, so the test can see that the edit leaves it
  // alone.
  exec("UPDATE orders SET status = 'canceled' WHERE id = 'o1'");

  // The edit offers new values for what must stay (id, note, creation time, table) as well as for
  // what must change, so each expectation below can tell the two apart.
  OrderCreate edit = order("other", {{"p2", 4, Destination::Llevar}});
  edit.note = "otra nota";
  edit.customer_id = "c1";
  edit.kitchen_note = "rápido";
  edit.destination = Destination::Delivery;
  edit.details = records::OrderDetails{"t2"};
  edit.created_at = "2020-01-01T00:00:00+00:00";
  // Answers a pair: the result of the call and the id of the outbox row it queued, if there was
  // one.
  auto [after, row] = outbox::track_command_changes([&] { return repo().update_order("o1", edit); });
  ASSERT_TRUE(after.has_value()) << http::command_error_debug_fmt(after.error());
  EXPECT_TRUE(row.has_value());

  EXPECT_EQ(after->id, "o1");
  EXPECT_EQ(after->note, "sin hielo");
  EXPECT_EQ(after->created_at, before.created_at);
  EXPECT_EQ(after->order_number, before.order_number);
  EXPECT_EQ(after->details, records::OrderDetails{"t1"});
  EXPECT_EQ(after->customer_id, "c1");
  EXPECT_EQ(after->kitchen_note, "rápido");
  EXPECT_EQ(after->destination, Destination::Delivery);
  ASSERT_EQ(after->items.size(), 1u);
  EXPECT_EQ(after->items[0].product_id, "p2");
  EXPECT_EQ(after->items[0].quantity, 4);
  // The edit lists no payments, and the one stored before is gone: an edit replaces the payments
  // as a whole, even with nothing.
  EXPECT_EQ(after->payments, std::vector<records::OrderPayments>{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id = 'o1' AND status = 'canceled'"), 1);

  // No row of the order was queued, so the base is the order as it was; the
  // payload is the order after the edit with its keys in byte order.
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.op, "update");
  const auto payload = nlohmann::json::parse(rows[0].row.payload);
  // The base is written with order_update_payload, so it is compared with that form of the earlier
  // order.
  EXPECT_EQ(payload["base"], outbox::order_update_payload(before));
  EXPECT_TRUE(util::is_uuid(payload["editId"].get<std::string>()));
  EXPECT_TRUE(util::parse_rfc3339(payload["editedAt"].get<std::string>()).has_value());
  // nlohmann::json keeps object keys sorted, so writing the parsed payload out again gives the
  // same bytes only if it was stored with sorted keys and no extra spaces.
  EXPECT_EQ(rows[0].row.payload, payload.dump());
  // Without the three keys that describe the edit, what remains must be exactly the order as
  // answered.
  nlohmann::json plain = payload;
  for (const char* key : {"base", "editId", "editedAt"}) plain.erase(key);
  EXPECT_EQ(plain, records::order_to_json_value(*after));
}

TEST_F(OrdersRepositoryTest, AChargedOrderRefusesTheTillsEditButNotTheServers) {
  stored(order("o1"));
  exec("UPDATE orders SET status = 'finished' WHERE id = 'o1'");
  OrderCreate edit = order("o1", {{"p2", 3, Destination::Mesa}});

  // A plain command stands for the till's own edit, which a finished order refuses with a message
  // for the cashier.
  auto [refused, row] = outbox::track_command_changes([&] { return repo().update_order("o1", edit); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandError::api_error("La orden ya fue cobrada y no se puede editar."));
  EXPECT_FALSE(row.has_value());
  // The p1 line is still there, so the refusal did not touch the stored lines.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items WHERE order_id = 'o1' AND product_id = 'p1'"), 1);

  // Suppressing the outbox marks the change as the server's. The very same edit is then accepted
  // on the finished order, and nothing is queued.
  auto applied = outbox::track_command_changes(
      [&] { return outbox::with_outbox_suppressed([&] { return repo().update_order("o1", edit); }); });
  ASSERT_TRUE(applied.first.has_value()) << http::command_error_debug_fmt(applied.first.error());
  EXPECT_EQ(applied.first->items[0].product_id, "p2");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(OrdersRepositoryTest, AnUpdateTakesItsBaseFromTheQueue) {
  const nlohmann::json older_base = {{"note", "la de antes"}};
  struct Case {
    const char* name;
    const char* queued_op;  // nullptr: nothing queued
    bool in_flight;
    bool has_base;  // the new row carries a base
    bool older;     // ... and it is the older row's
  };
  // Behind a queued create the edit needs no base. Behind an update that still waits it takes over
  // that row's base, so the base stays at the state before the first unsent edit. An update in
  // flight may already be arriving, so its base is not reused and the order as it stood before
  // this edit is taken.
  for (const Case& c : {Case{"create queued", "create", false, false, false},
                        Case{"older update waiting", "update", false, true, true},
                        Case{"older update in flight", "update", true, true, false}}) {
    SCOPED_TRACE(c.name);
    // The same id serves each case, so both tables are emptied; otherwise an earlier row would
    // decide the base.
    exec("DELETE FROM orders; DELETE FROM outbox;");
    Order before = stored(order("o1"));
    // The payload holds a base in each case, also for the create, where it must be ignored.
    const nlohmann::json queued_payload = {{"id", "o1"}, {"base", older_base}, {"editId", "e0"}};
    const std::int64_t queued = queue_row("order", "o1", c.queued_op, queued_payload);
    // Held in an optional that lives until the end of the loop body, so the row counts as in
    // flight during the whole update.
    std::optional<outbox::InFlightRow> flight;
    if (c.in_flight) flight.emplace(queued);

    auto [after, row] =
        outbox::track_command_changes([&] { return repo().update_order("o1", order("x", {{"p1", 5, Destination::Mesa}})); });
    ASSERT_TRUE(after.has_value());
    ASSERT_TRUE(row.has_value());
    const auto payload = nlohmann::json::parse(outbox_row(*row)->row.payload);
    // The three keys come together or not at all.
    EXPECT_EQ(payload.contains("base"), c.has_base);
    EXPECT_EQ(payload.contains("editedAt"), c.has_base);
    EXPECT_EQ(payload.contains("editId"), c.has_base);
    if (c.has_base) {
      EXPECT_EQ(payload["base"], c.older ? older_base : outbox::order_update_payload(before));
      // The base may be inherited, but the edit id is new: "e0" belongs to the older edit.
      EXPECT_NE(payload["editId"], "e0");
    }
  }
}

TEST_F(OrdersRepositoryTest, AnUpdateOfAnUnknownIdStoresNothing) {
  struct Case {
    const char* name;
    OrderCreate data;
    CommandError error;
  };
  OrderCreate with_payment = order("ghost", {});
  with_payment.payments = std::vector<OrderPaymentsCreate>{{1, 10, std::nullopt}};
  // The error depends on what the edit carries. Lines or payments for an order that is not there
  // end as an unknown error; an edit with neither is answered with not found.
  for (const Case& c : {Case{"with items", order("ghost"), CommandError::unknown()},
                        Case{"with payments", with_payment, CommandError::unknown()},
                        Case{"with neither", order("ghost", {}), CommandError::not_found()}}) {
    SCOPED_TRACE(c.name);
    auto [updated, row] = outbox::track_command_changes([&] { return repo().update_order("ghost", c.data); });
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), c.error);
    EXPECT_FALSE(row.has_value());
  }
  // Counts cannot be negative, so a sum of 0 means that both tables are empty.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items") + scalar("SELECT COUNT(*) FROM payments_order"), 0);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(OrdersRepositoryTest, AnUpdateListingAProductTwiceChangesNothing) {
  stored(order("o1"));
  auto [updated, row] = outbox::track_command_changes([&] {
    return repo().update_order("o1", order("o1", {{"p2", 1, Destination::Mesa}, {"p2", 2, Destination::Mesa}}));
  });
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error(), CommandError::unknown());
  // The old p1 line survives although the edit would replace it, so the replacement is undone as a
  // whole when its second p2 line fails.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items WHERE order_id = 'o1' AND product_id = 'p1'"), 1);
  EXPECT_EQ(outbox_count(), 0);
}

// ---- delete ----

TEST_F(OrdersRepositoryTest, ADeleteTakesLinesPaymentsAndTableAndLeavesThePrintedDeltas) {
  OrderCreate x = order("o1");
  x.payments = std::vector<OrderPaymentsCreate>{{3, std::nullopt, std::nullopt}};
  x.details = records::OrderDetails{"t1"};
  stored(x);
  // Written by hand, as storing an order creates no printed deltas. This row is expected to
  // outlive the order.
  exec("INSERT INTO order_printed_deltas (order_id, product_id, destination, quantity) VALUES ('o1', 'p1', 'Mesa', 2)");

  // The callback returns nothing, which is what allows ASSERT_TRUE inside it; the tracker then
  // answers just the id of the queued row.
  auto row = outbox::track_command_changes([&] { ASSERT_TRUE(repo().delete_order("o1").has_value()); });
  EXPECT_TRUE(row.has_value());
  for (const char* table : {"orders", "order_items", "payments_order", "order_details"}) {
    EXPECT_EQ(count(table, "o1"), 0) << table;
  }
  EXPECT_EQ(count("order_printed_deltas", "o1"), 1);

  // An id no order has still queues its delete, the payload the bare id.
  auto ghost = outbox::track_command_changes([&] { ASSERT_TRUE(repo().delete_order("ghost").has_value()); });
  EXPECT_TRUE(ghost.has_value());
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row.op, "delete");
  EXPECT_EQ(rows[0].row.payload, "o1");
  EXPECT_EQ(rows[1].row.entity_id, "ghost");
  EXPECT_EQ(rows[1].row.payload, "ghost");

  // Outside a command the delete is stored and nothing queued.
  stored(order("o2"));
  // The call is not wrapped this time, so the count below stays at the two rows queued before.
  ASSERT_TRUE(repo().delete_order("o2").has_value());
  EXPECT_EQ(count("orders", "o2"), 0);
  EXPECT_EQ(outbox_count(), 2);
}

// ---- list and read ----

class OrdersByDayTest : public OrdersRepositoryTest {
 protected:
  void SetUp() override {
    // In this POSIX notation the number counts hours west of Greenwich, so "<-05>5" is UTC-5 and
    // 03:00 local is 08:00 UTC. The zone is set before the rest of the fixture and put back after
    // it.
    zone_.emplace("<-05>5");
    OrdersRepositoryTest::SetUp();
  }
  void TearDown() override {
    OrdersRepositoryTest::TearDown();
    zone_.reset();
  }

  std::vector<std::string> listed_ids() {
    auto listed = repo().list_orders();
    EXPECT_TRUE(listed.has_value()) << http::command_error_debug_fmt(listed.error());
    std::vector<std::string> ids;
    // A failed listing has already been recorded as a test failure and gives no ids here.
    for (const auto& o : listed.value_or(std::vector<Order>{})) ids.push_back(o.id);
    return ids;
  }

  void add(const std::string& id, const std::string& created_at) {
    OrderCreate x = order(id);
    x.created_at = created_at;
    stored(x);
  }

  std::optional<belmo::test::ScopedTimeZone> zone_;
};

TEST_F(OrdersByDayTest, TheListHoldsThePendingOrdersSince0300LocalNewestFirst) {
  // The first two lie one second apart around the start of the 13th: 03:00 local is 08:00:00 UTC
  // and is listed, 07:59:59 UTC is not. Offsets are mixed on purpose, since orders keep the time
  // text they were given.
  add("yesterday-0300", "2025-03-13T03:00:00-05:00");
  add("yesterday-0259", "2025-03-13T07:59:59+00:00");
  add("today-0300", "2025-03-14T08:00:00Z");
  add("today-noon", "2025-03-14T12:00:00-05:00");
  add("yesterday-east", "2025-03-14T12:00:00+05:00");  // 07:00 UTC, though its text sorts after 08:00

  clock(orders_at("2025-03-14T07:59:00Z"));  // 02:59 local: still the 13th
  output().clear();
  // Newest first by instant: 17:00, 08:00 and 07:00 UTC on the 14th, then 08:00 UTC on the 13th.
  // Two of them lie after the clock's time, so the list has a lower limit but no upper one.
  EXPECT_THAT(listed_ids(), ElementsAre("today-noon", "today-0300", "yesterday-east", "yesterday-0300"));
  EXPECT_THAT(output().out(), HasSubstr("Normalized date for fetching orders: 2025-03-13T08:00:00+00:00"));

  clock().set(orders_at("2025-03-14T08:00:00Z"));  // 03:00 local
  // One minute later a new business day has begun. The order from the east was made at 07:00 UTC,
  // before the new limit of 08:00, and drops out although its text reads 12:00.
  EXPECT_THAT(listed_ids(), ElementsAre("today-noon", "today-0300"));
  EXPECT_EQ(orders::business_day_cutoff_text(util::now()), "2025-03-14T08:00:00+00:00");
  // One second before 03:00 local still belongs to the day that began on the 13th.
  EXPECT_EQ(orders::business_day_start_utc(orders_at("2025-03-14T07:59:59Z")), orders_at("2025-03-13T08:00:00Z"));

  // An earlier day's pending order is not listed but still read by id.
  EXPECT_TRUE(repo().get_order("yesterday-0300").has_value());
}

TEST_F(OrdersByDayTest, ListedOrdersCarryTheirPaymentsAndTableOnlyWhenTheyHaveThem) {
  clock(orders_at("2025-03-14T15:00:00Z"));
  OrderCreate paid = order("paid");
  paid.payments = std::vector<OrderPaymentsCreate>{{3, 100, std::nullopt}};
  paid.details = records::OrderDetails{"t1"};
  stored(paid);
  // Moves the clock so that the orders get different creation times; the list is sorted by them,
  // and the expected positions depend on it.
  clock().advance(std::chrono::seconds(1));
  OrderCreate no_table = order("no-table", {});
  no_table.details = records::OrderDetails{};
  stored(no_table);
  clock().advance(std::chrono::seconds(1));
  stored(order("finished"));
  exec("UPDATE orders SET status = 'finished' WHERE id = 'finished'");

  auto listed = repo().list_orders();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "no-table");
  // The list answers none for an order without payments, while get_order answers an empty list, as
  // checked for the finished order below.
  EXPECT_EQ((*listed)[0].payments, std::nullopt);
  EXPECT_EQ((*listed)[0].details, records::OrderDetails{});
  EXPECT_TRUE((*listed)[0].items.empty());
  EXPECT_EQ((*listed)[1].id, "paid");
  EXPECT_EQ((*listed)[1].details, records::OrderDetails{"t1"});
  ASSERT_TRUE((*listed)[1].payments.has_value());
  EXPECT_EQ((*listed)[1].payments->size(), 1u);
  EXPECT_EQ((*listed)[1].items.size(), 1u);

  // A finished order is read by id, whatever its status.
  auto finished = repo().get_order("finished");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->payments, std::vector<records::OrderPayments>{});
  EXPECT_EQ(repo().get_order("ghost").error(), CommandError::not_found());

  // One order whose destination does not read fails the whole call.
  exec("UPDATE orders SET destination = 'Mostrador' WHERE id = 'paid'");
  auto failed = repo().list_orders();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandError::unknown());
}

// ---- finish ----

TEST_F(OrdersRepositoryTest, AFinishSetsTheStatusAndQueuesItsPayloadOnlyInsideACommand) {
  stored(order("o1"));
  auto row = outbox::track_command_changes(
      [&] { ASSERT_TRUE(repo().finish_order("o1", std::string(R"({"paymentMethod":3})")).has_value()); });
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id = 'o1' AND status = 'finished'"), 1);
  const auto queued = outbox_row(*row);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(queued->row.op, "finish");
  EXPECT_EQ(queued->row.payload, R"({"paymentMethod":3})");

  // Without a payload, or outside a command, nothing more is queued; an
  // unknown id changes nothing and still succeeds.
  auto none = outbox::track_command_changes([&] { ASSERT_TRUE(repo().finish_order("o1", std::nullopt).has_value()); });
  // The order is already finished and no payload is given: the call succeeds, but there is nothing
  // to queue.
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(repo().finish_order("o1", std::string("{}")).has_value());
  EXPECT_TRUE(repo().finish_order("ghost", std::nullopt).has_value());
  EXPECT_EQ(outbox_count(), 1);
}

// ---- purge ----

TEST_F(OrdersByDayTest, ThePurgeDeletesClosedOrdersOfEarlierDaysWithoutOutboxRows) {
  clock(orders_at("2025-03-14T12:00:00Z"));  // 07:00 local; the day began at 08:00 UTC
  struct Case {
    const char* id;
    const char* created_at;
    const char* status;
    // The state of the order's outbox row; empty when it has none.
    const char* outbox;  // "live", "dead" or ""
    bool goes;
  };
  // Three conditions must hold together for an order to go: it is closed, in either spelling of
  // cancelled, it was created before 08:00 UTC on the 14th, and it has no outbox row. "canceled"
  // is one second too old and goes, "today" sits exactly on the limit and stays. A dead row
  // protects its order just as a live one does.
  const Case cases[] = {
      {"finished", "2025-03-13T12:00:00+00:00", "finished", "", true},
      {"cancelled", "2025-03-13T12:00:00+00:00", "cancelled", "", true},
      {"canceled", "2025-03-14T07:59:59+00:00", "canceled", "", true},
      {"live-row", "2025-03-13T12:00:00+00:00", "finished", "live", false},
      {"dead-row", "2025-03-13T12:00:00+00:00", "finished", "dead", false},
      {"pending", "2025-03-01T12:00:00+00:00", "pending", "", false},
      {"today", "2025-03-14T08:00:00+00:00", "finished", "", false},
  };
  for (const Case& c : cases) {
    OrderCreate x = order(c.id);
    x.created_at = c.created_at;
    x.payments = std::vector<OrderPaymentsCreate>{{1, 10, std::nullopt}};
    x.details = records::OrderDetails{"t1"};
    stored(x);
    exec(std::string("UPDATE orders SET status = '") + c.status + "' WHERE id = '" + c.id + "'");
    // Printed deltas are added for each order because the purge must leave them, even for the
    // orders it deletes.
    exec(std::string("INSERT INTO order_printed_deltas (order_id, product_id, destination, quantity) VALUES ('") +
         c.id + "', 'p1', 'Mesa', 1)");
    if (std::string_view(c.outbox).empty()) continue;
    const std::int64_t row = queue_row("order", c.id, "finish", nlohmann::json::object());
    if (std::string_view(c.outbox) == "dead") {
      exec("UPDATE outbox SET dead_at = '2025-03-13T13:00:00+00:00' WHERE id = " + std::to_string(row));
    }
  }
  output().clear();

  ASSERT_TRUE(repo().purge_old_orders().has_value());
  // Kept before the checks that follow, so they look at what this purge printed.
  const std::string said = output().out();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(count("orders", c.id), c.goes ? 0 : 1);
    // Each order was stored with one line, one payment and one details row, so 3 means untouched
    // and 0 means that everything went along with the order.
    EXPECT_EQ(count("order_items", c.id) + count("payments_order", c.id) + count("order_details", c.id),
              c.goes ? 0 : 3);
    EXPECT_EQ(count("order_printed_deltas", c.id), 1);
  }
  // The three are "finished", "cancelled" and "canceled".
  EXPECT_THAT(said, HasSubstr("Órdenes: 3 orden(es) cerradas de días anteriores se limpian\n"));

  output().clear();
  // A second purge finds nothing left to delete and stays silent.
  ASSERT_TRUE(repo().purge_old_orders().has_value());
  EXPECT_THAT(output().out(), Not(HasSubstr("Órdenes")));

  // A queue that cannot be read keeps every order, even one that has no row
  // left, and says why.
  exec("DELETE FROM outbox WHERE entity_id = 'live-row'");
  exec("ALTER TABLE outbox RENAME TO outbox_away");
  auto failed = repo().purge_old_orders();
  // The table gets its name back before the first assertion, because a failing ASSERT would leave
  // the test at once and skip it.
  exec("ALTER TABLE outbox_away RENAME TO outbox");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CommandError::unknown());
  EXPECT_THAT(output().err(), HasSubstr("Clear old orders error: "));
  EXPECT_THAT(output().err(), HasSubstr("no such table: outbox"));
  // This order was closed, old and without a row, so a readable queue would have let it go; it is
  // still here because the purge stopped at the error.
  EXPECT_EQ(count("orders", "live-row"), 1);
}

}  // namespace
}  // namespace belmo
