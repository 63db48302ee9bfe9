// Remote ORDER events applied to the open business: the orders stored,
// updated, removed and finished, the kitchen and delivery tickets they
// print (as job files of the spool folder), the sale of an order charged
// elsewhere, and that each event applied twice leaves the state of once.
#include "order_sync_fixture.hpp"

#include "runtime/connectivity.hpp"
#include "sync/deferred.hpp"
#include "sync/order_tickets.hpp"
#include "sync/outcome.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using http::CommandError;
using records::Destination;
using records::SyncEventType;
using ::testing::HasSubstr;
using ::testing::Not;

// Adds to the order fixture a silent way to seed an order, row counts by id and the payload of a
// finish event. Tests seed with `store`, hand events to `apply`, then read the tables, the spool
// folder and the count of "sync:orders" events.
class OrderEventsTest : public OrderSyncTest {
 protected:
  // An order already here, as an earlier remote CREATE left it (no ticket).
  void store(const records::Order& order) {
    // Suppression matters because job files are not cleared afterwards: a ticket printed here
    // would be counted by the test. A failed ASSERT leaves just this lambda, so the lines below
    // still run.
    with_prints_suppressed(true, [&] { ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order, "seed"))); });
    output().clear();
    // Moves the baseline of `sync_orders_events`, so the event of the seeding CREATE is not
    // counted.
    forget_events();
  }

  std::int64_t order_rows(const std::string& id) { return scalar("SELECT COUNT(*) FROM orders WHERE id = '" + id + "'"); }
  // Takes the id of the sale, which is "order-" followed by the order's id, such as "order-o1".
  std::int64_t sale_rows(const std::string& id) { return scalar("SELECT COUNT(*) FROM sales WHERE id = '" + id + "'"); }

  static nlohmann::json finish(const std::string& order_id, int method = 1) {
    return {{"paymentMethod", method}, {"orderId", order_id}};
  }
};

// ---- CREATE ----

TEST_F(OrderEventsTest, ACreatePrintsOneKitchenTicketPerStationInOrderOfAppearance) {
  // p1 and p4 share station s1, p2 is on s2 and p3 has none. Four lines therefore make two
  // tickets, s1 first because p1 leads, and the Llevar line shares the ticket of the Mesa line of
  // its station.
  auto order = remote_order("o1", {{"p1", 2}, {"p2", 1}, {"p4", 1, Destination::Llevar}, {"p3", 1}});

  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_EQ(order_rows("o1"), 1);
  auto kitchen = jobs("cocina");
  // Fatal, because the lines below index both jobs.
  ASSERT_EQ(kitchen.size(), 2u);
  EXPECT_THAT(kitchen[0], HasSubstr("Tinto"));
  EXPECT_THAT(kitchen[0], HasSubstr("Arepa"));
  EXPECT_THAT(kitchen[0], Not(HasSubstr("Pan")));
  EXPECT_THAT(kitchen[1], HasSubstr("Pan"));
  for (const auto& job : kitchen) EXPECT_THAT(job, Not(HasSubstr("Jugo")));  // no station, no ticket
  EXPECT_TRUE(jobs("caja").empty());                                         // not a Delivery order
  EXPECT_EQ(sync_orders_events(), 1u);
}

TEST_F(OrderEventsTest, ACreateOfAStoredOrderPrintsNothingAndStillTellsTheFrontEnd) {
  auto order = remote_order("o1", {{"p1", 2}}, Destination::Delivery);
  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));
  ASSERT_EQ(kitchen_jobs(), 1u);
  ASSERT_EQ(jobs("caja").size(), 1u);

  // `apply` calls the applier directly, without the page's ledger of applied events, so the repeat
  // is caught by the stored order itself.
  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_EQ(jobs("caja").size(), 1u);
  EXPECT_THAT(output().out(), HasSubstr("[impresión] orden #7 omitida: ya existe en esta caja, su comanda ya se imprimió"));
  EXPECT_EQ(sync_orders_events(), 2u);
}

TEST_F(OrderEventsTest, ACreateOfAnotherBusinessDayIsStoredWithoutTickets) {
  auto order = remote_order("o1", {{"p1", 2}}, Destination::Delivery);
  // One day back falls outside today's business day, while the order is otherwise one that would
  // print both a kitchen and a delivery ticket.
  order.created_at = util::to_rfc3339(util::now() - std::chrono::hours(24));

  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_TRUE(jobs("caja").empty());
  EXPECT_THAT(output().out(), HasSubstr("[impresión] orden #7 omitida: es del día contable"));
}

TEST_F(OrderEventsTest, ACreateWhilePrintsAreSuppressedPrintsNoTicketAtAll) {
  auto order = remote_order("o1", {{"p1", 2}}, Destination::Delivery);

  // The same kind of order prints one kitchen and one delivery ticket when nothing is suppressed,
  // so both checks below have something to catch. The applier's result comes back through the
  // wrapper.
  auto done = with_prints_suppressed(true, [&] { return apply(order_event(SyncEventType::CREATE, order)); });

  ASSERT_TRUE(done);
  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_TRUE(jobs("caja").empty());
}

TEST_F(OrderEventsTest, ADeliveryOrderWithoutStationsGetsOnlyItsDeliveryTicket) {
  // The line itself keeps the default Mesa; it is the order's own destination that calls for the
  // delivery ticket.
  auto order = remote_order("o1", {{"p3", 1}}, Destination::Delivery);

  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_EQ(kitchen_jobs(), 0u);
  auto delivery = jobs("caja");
  ASSERT_EQ(delivery.size(), 1u);
  // The order names no customer at all, which prints this text. A customer id that leads nowhere
  // is handled differently, as the next test shows.
  EXPECT_THAT(delivery[0], HasSubstr("Cliente no registrado"));
}

TEST_F(OrderEventsTest, ADeliveryOrderWhoseCustomerCannotBeFoundPrintsNoDeliveryTicket) {
  auto order = remote_order("o1", {{"p3", 1}}, Destination::Delivery);
  order.customer_id = "nadie";

  // The event still succeeds: the lookup failure costs the ticket and is written to the error
  // output, but the order stays applied.
  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_TRUE(jobs("caja").empty());
  EXPECT_THAT(output().err(), HasSubstr("✗ Error al imprimir ticket de delivery (evento CREATE, orden #7): "));
}

TEST_F(OrderEventsTest, OnlyOrdersOfTodaysBusinessDayPrintAndAnUnreadableTimeCountsAsToday) {
  auto order = remote_order("o1", {{"p1", 1}});
  EXPECT_TRUE(order_prints_today(order));
  order.created_at = util::to_rfc3339(util::now() - std::chrono::hours(24));
  EXPECT_FALSE(order_prints_today(order));
  // A time that cannot be parsed leans towards printing, with a message, so a malformed date does
  // not keep an order from the kitchen.
  order.created_at = "ayer";
  EXPECT_TRUE(order_prints_today(order));
  EXPECT_THAT(output().err(), HasSubstr("[impresión] orden #7: createdAt ilegible (\"ayer\"): "));
  EXPECT_THAT(output().err(), HasSubstr(". Se imprime igual."));
}

TEST_F(OrderEventsTest, AFailingPrinterIsReportedAndTheOrderIsStillApplied) {
  break_printer("cocina");
  // Two products on two stations make two tickets, so a stop after the first failure would show as
  // one report instead of two.
  auto order = remote_order("o1", {{"p1", 1}, {"p2", 1}});

  ASSERT_TRUE(apply(order_event(SyncEventType::CREATE, order)));

  EXPECT_EQ(order_rows("o1"), 1);
  auto failures = events("printer-job-failed");
  ASSERT_EQ(failures.size(), 2u);  // one per ticket: the second is still tried
  EXPECT_EQ(failures[0]["context"], "cocina (evento CREATE, orden #7)");
  EXPECT_EQ(sync_orders_events(), 1u);
}

TEST_F(OrderEventsTest, ACreateWhoseLookupFailsOtherwiseThanNotFoundFailsWithoutPrinting) {
  store(remote_order("o1", {{"p1", 2}}));
  // No known destination has this name, so reading the row back fails although the row exists.
  // Taking that failure for "not stored" would print the order's ticket a second time.
  exec("UPDATE orders SET destination = 'Nave' WHERE id = 'o1'");  // a stored order that cannot be read

  auto done = apply(order_event(SyncEventType::CREATE, remote_order("o1", {{"p1", 2}})));

  ASSERT_FALSE(done);
  EXPECT_FALSE(done.error().is(CommandError::Kind::NotFound));
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(sync_orders_events(), 0u);
}

// ---- UPDATE ----

TEST_F(OrderEventsTest, AnUpdatePrintsWhatWasAddedOnceEvenWhenAppliedTwice) {
  store(remote_order("o1", {{"p1", 2}}));
  auto update = order_event(SyncEventType::UPDATE, remote_order("o1", {{"p1", 3}, {"p2", 1}}));

  ASSERT_TRUE(apply(update));
  // The first application compares 3 with the stored 2 and finds one more p1 and a new p2. By the
  // second, the stored order equals the incoming one and nothing is left to print.
  ASSERT_TRUE(apply(update));

  auto kitchen = jobs("cocina");
  ASSERT_EQ(kitchen.size(), 2u);  // Café +1 and Pan, both from the first application
  EXPECT_THAT(kitchen[0], HasSubstr("Tinto"));
  EXPECT_THAT(kitchen[1], HasSubstr("Pan"));
  // 3 + 1 = 4: the stored lines are replaced. Appending them on each application would give a
  // larger sum.
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(quantity), 0) FROM order_items WHERE order_id = 'o1'"), 4);
  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(sync_orders_events(), 2u);
}

TEST_F(OrderEventsTest, AnUpdateThatOnlyLowersPrintsNoKitchenTicketButTheDeliveryTicketAgain) {
  store(remote_order("o1", {{"p1", 3}}, Destination::Delivery));

  // Going from 3 to 1 adds nothing for the kitchen. The delivery ticket does not depend on
  // additions; since `store` printed none, the single job below comes from this update.
  ASSERT_TRUE(apply(order_event(SyncEventType::UPDATE, remote_order("o1", {{"p1", 1}}, Destination::Delivery))));

  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(jobs("caja").size(), 1u);
}

TEST_F(OrderEventsTest, AnUpdateAfterADeferredPrintPrintsOnlyTheRestAndClearsThePrintedRows) {
  store(remote_order("o1", {{"p1", 2}}));
  // A deferred update already sent one more Café to the kitchen.
  exec("INSERT INTO order_printed_deltas (order_id, product_id, destination, quantity) VALUES ('o1', 'p1', 'Mesa', 1)");

  // p1 rises by 3 - 2 = 1, and the 1 already printed cancels it. p2 has no printed row, so its 1
  // unit goes to the kitchen.
  ASSERT_TRUE(apply(order_event(SyncEventType::UPDATE, remote_order("o1", {{"p1", 3}, {"p2", 1}}))));

  auto kitchen = jobs("cocina");
  ASSERT_EQ(kitchen.size(), 1u);
  EXPECT_THAT(kitchen[0], HasSubstr("Pan"));
  EXPECT_THAT(kitchen[0], Not(HasSubstr("Tinto")));
  // The stored order now includes the printed unit. A row left behind would be subtracted again
  // from the additions of a later update.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas WHERE order_id = 'o1'"), 0);
}

// ---- errors by type ----

TEST_F(OrderEventsTest, EventsAboutOrdersNotStoredHereAnswerNotFound) {
  // The two types carry different data: an UPDATE the whole order, a finish just the order id and
  // payment method. Both must end in the same kind of error.
  for (auto e : {order_event(SyncEventType::UPDATE, remote_order("ghost", {{"p1", 1}})),
                 event(SyncEventType::EXTRA, finish("ghost"))}) {
    auto done = apply(e);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().is(CommandError::Kind::NotFound)) << http::command_error_debug_fmt(done.error());
  }
  EXPECT_EQ(order_rows("ghost"), 0);
  // A finish first tries to fetch the unknown order from the server, and answers NotFound when
  // that brings nothing.
  EXPECT_THAT(output().err(), HasSubstr("Finish de orden ghost: no existe localmente; se intenta traerla del servidor"));
}

TEST_F(OrderEventsTest, DataOfTheWrongShapeIsAParseErrorAndWritesNothing) {
  // In turn: an order with nothing but its id, a bare string where an order belongs, an object
  // where DELETE takes the bare id, and a finish without its payment method.
  const std::vector<records::Event> cases = {
      event(SyncEventType::CREATE, {{"id", "o1"}}),
      event(SyncEventType::UPDATE, "o1"),
      event(SyncEventType::DELETE, {{"id", "o1"}}),
      event(SyncEventType::EXTRA, {{"orderId", "o1"}}),
  };
  for (const auto& e : cases) {
    auto done = apply(e);
    ASSERT_FALSE(done) << e.data.dump();
    EXPECT_TRUE(done.error().is(CommandError::Kind::ParseError)) << e.data.dump();
  }
  EXPECT_EQ(order_rows("o1"), 0);
  // The front end is not told either, since nothing changed.
  EXPECT_EQ(sync_orders_events(), 0u);
}

TEST_F(OrderEventsTest, ADeleteRemovesTheOrderAndMayComeTwice) {
  store(remote_order("o1", {{"p1", 2}}));

  ASSERT_TRUE(apply(event(SyncEventType::DELETE, "o1")));
  // Deleting an order that is already gone is a success, unlike an UPDATE of a missing one,
  // because the wanted state is already reached.
  ASSERT_TRUE(apply(event(SyncEventType::DELETE, "o1")));

  EXPECT_EQ(order_rows("o1"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_items WHERE order_id = 'o1'"), 0);
  EXPECT_EQ(sync_orders_events(), 2u);
}

TEST_F(OrderEventsTest, AnEventOfUnknownTypeDoesNothing) {
  // The data is a valid order, so it is the type alone that makes the applier do nothing. The
  // answer is success, not an error.
  ASSERT_TRUE(apply(order_event(SyncEventType::Unknown, remote_order("o1", {{"p1", 2}}))));
  EXPECT_EQ(order_rows("o1"), 0);
  EXPECT_EQ(sync_orders_events(), 0u);
}

// ---- EXTRA ----

TEST_F(OrderEventsTest, AFinishStoresTheSaleOfTheOrderOnceWithoutAnUploadRow) {
  store(remote_order("o1", {{"p1", 2}, {"p2", 1}}));
  // Taken after seeding, so the comparison at the end covers the two finish events alone.
  const auto rows_before = outbox_count();

  ASSERT_TRUE(apply(event(SyncEventType::EXTRA, finish("o1", 3))));
  // The sale's id is derived from the order's, so the repeat meets the sale stored by the first
  // and adds neither a sale nor items: the quantity stays 2 + 1 = 3.
  ASSERT_TRUE(apply(event(SyncEventType::EXTRA, finish("o1", 3))));

  EXPECT_EQ(sale_rows("order-o1"), 1);
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(quantity), 0) FROM sale_items WHERE sale_id = 'order-o1'"), 3);
  EXPECT_EQ(scalar("SELECT payment_method FROM sales WHERE id = 'order-o1'"), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id = 'o1' AND status = 'finished'"), 1);
  // The order was charged elsewhere, so its sale must not be recorded as one of this till's own.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM own_order_sales"), 0);
  EXPECT_EQ(outbox_count(), rows_before);
  EXPECT_EQ(sync_orders_events(), 2u);
}

TEST_F(OrderEventsTest, AFinishWhoseSaleIsArchivedOnlyFinishesTheOrder) {
  store(remote_order("o1", {{"p1", 2}}));
  auto history = db::get_sales_pool();
  ASSERT_TRUE(history.has_value());
  {
    // The history is a database of its own, apart from the one `sale_rows` reads. The inner block
    // ends the lease before the event is applied.
    auto lease = (*history)->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->connection().execute_with("INSERT INTO sales (id, created_at, total, destination) VALUES ('order-o1', ?, 7000, 'Mesa')",
                                                 util::to_rfc3339(util::now())));
  }

  ASSERT_TRUE(apply(event(SyncEventType::EXTRA, finish("o1"))));

  // The archived row already stands for this sale; a second one in the open business would count
  // the order twice.
  EXPECT_EQ(sale_rows("order-o1"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id = 'o1' AND status = 'finished'"), 1);
}

TEST_F(OrderEventsTest, AFinishWhoseHistoryCannotBeAskedFailsInsteadOfStoringTheSaleAgain) {
  store(remote_order("o1", {{"p1", 2}}));
  auto history = db::get_sales_pool();
  ASSERT_TRUE(history.has_value());
  {
    auto lease = (*history)->acquire();
    ASSERT_TRUE(lease.has_value());
    // Without the table the question whether the sale is archived ends in an error, which is not
    // the same answer as "no".
    ASSERT_TRUE(lease->connection().execute("DROP TABLE sales"));
  }

  auto done = apply(event(SyncEventType::EXTRA, finish("o1")));

  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is(CommandError::Kind::Unknown));
  // Nothing is stored on a doubtful answer: if the sale was in fact archived, storing it here
  // would duplicate it.
  EXPECT_EQ(sale_rows("order-o1"), 0);
  EXPECT_EQ(sync_orders_events(), 0u);
}

TEST_F(OrderEventsTest, AFinishWithLocalEditsWhileOfflineChargesTheDeferredOrder) {
  store(remote_order("o1", {{"p1", 2}}));
  // The pending outbox row is what marks the order as edited locally, so the stored lines may
  // differ from what was charged elsewhere.
  queue_row("order", "o1", "update", {{"id", "o1"}});
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value());
  // Three versions could be charged, told apart by quantity: the stored order has 2, and this
  // remote one, held back because of the local edit, has 5.
  ASSERT_TRUE(mark_remote_deferred(*pool, "order", "o1", "e9",
                                   records::order_to_json_value(remote_order("o1", {{"p1", 5}}))));
  runtime::mark_backend_unavailable();
  // Checked first, because online the applier would ask the server for the order, and the test
  // would no longer reach the deferred copy.
  ASSERT_TRUE(runtime::is_offline());

  ASSERT_TRUE(apply(event(SyncEventType::EXTRA, finish("o1"))));

  EXPECT_EQ(scalar("SELECT COALESCE(SUM(quantity), 0) FROM sale_items WHERE sale_id = 'order-o1'"), 5);
}

TEST_F(OrderEventsTest, AFinishWithLocalEditsChargesTheServersOrderWhenItAnswers) {
  store(remote_order("o1", {{"p1", 2}}));
  queue_row("order", "o1", "update", {{"id", "o1"}});
  // The server wraps the order in "result". Its 4 units differ from the stored 2, so the sum below
  // shows which order the sale was made from.
  backend_.script("GET", "orders/o1").json({{"result", records::order_to_json_value(remote_order("o1", {{"p1", 4}}))}});

  ASSERT_TRUE(apply(event(SyncEventType::EXTRA, finish("o1"))));

  EXPECT_EQ(scalar("SELECT COALESCE(SUM(quantity), 0) FROM sale_items WHERE sale_id = 'order-o1'"), 4);
}

}  // namespace
}  // namespace belmo::sync::test
