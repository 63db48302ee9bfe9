// The orders step of a full resynchronisation against the fake backend's
// order list: the summary line, creation of what today's local list lacks,
// kitchen tickets only for orders new to this till and of today, never an
// update or a deletion, and a failed creation ending the step.

#include "order_sync_fixture.hpp"

#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "outbox/queue.hpp"
#include "support/fake_resync_lists.hpp"
#include "sync/order_diff.hpp"
#include "sync/resync/orders_step.hpp"
#include "sync/resync/run.hpp"

#include <gmock/gmock.h>

namespace belmo::sync::test {
namespace {

using records::Order;
using ::testing::HasSubstr;

class ResyncOrdersTest : public OrderSyncTest {
 protected:
  void SetUp() override {
    OrderSyncTest::SetUp();
    lists_.emplace(backend_);
  }
  void TearDown() override {
    resync::testing::replace_sales_and_stock_steps({});
    OrderSyncTest::TearDown();
    lists_.reset();
  }

  void serve(const Order& order) {
    lists_->seed(outbox::test::kBusiness, "orders", order.id, records::order_to_json_value(order));
  }
  // Stores the order here as a command would, and gives it as the local
  // list reads it back.
  Order store_here(const Order& order) {
    auto controller = modules::build_order_controller();
    EXPECT_TRUE(controller.has_value());
    auto created = outbox::with_outbox_suppressed(
        [&] { return orders::services::create(*controller, order_header_copy(order)); });
    EXPECT_TRUE(created.has_value());
    auto listed = orders::services::get_all(*controller);
    EXPECT_TRUE(listed.has_value());
    for (const Order& o : listed ? *listed : std::vector<Order>{}) {
      if (o.id == order.id) {
        return o;
      }
    }
    ADD_FAILURE() << order.id << " is not in the local list";
    return order;
  }
  static Order numbered(Order order, const std::string& number) {
    order.order_number = number;
    return order;
  }
  static std::expected<void, http::CommandError> step() {
    return outbox::with_outbox_suppressed([] { return resync::sync_orders(); });
  }
  std::string summary() {
    for (const auto& line : output().plain_lines(util::log::Stream::Out)) {
      if (line.starts_with("sync_orders: ")) return line;
    }
    return "<none>";
  }
  std::int64_t order_rows(const std::string& id) {
    return scalar("SELECT COUNT(*) FROM orders WHERE id = '" + id + "'");
  }

  std::optional<support::FakeResyncLists> lists_;
};

// One pending order of today that the server lists unchanged and two it
// alone has: only those two are created, each printing one ticket per
// station (the item without a station on none). Run again, nothing is
// printed twice, also for an order finished here meanwhile, which is left
// as it is.
TEST_F(ResyncOrdersTest, CreatesWhatIsMissingAndPrintsEachNewOrderOnce) {
  const Order here = store_here(remote_order("o1", {{"p1"}}));
  serve(here);
  serve(numbered(remote_order("o2", {{"p1", 2}, {"p2"}, {"p3"}}), "21"));
  serve(numbered(remote_order("o3", {{"p4"}}), "22"));
  output().clear();

  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(summary(), "sync_orders: 3 remotas, 1 locales, 2 a crear (0 update / 0 delete ignorados a propósito)");
  EXPECT_EQ(order_rows("o2"), 1);
  EXPECT_EQ(order_rows("o3"), 1);
  EXPECT_EQ(kitchen_jobs(), 3u);
  EXPECT_TRUE(outbox_rows().empty());

  // o3 now differs from the server's copy by its local order number.
  exec("UPDATE orders SET status = 'finished' WHERE id = 'o2'");
  output().clear();
  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(summary(), "sync_orders: 3 remotas, 2 locales, 1 a crear (1 update / 0 delete ignorados a propósito)");
  EXPECT_EQ(kitchen_jobs(), 3u);
  EXPECT_EQ(text("SELECT status FROM orders WHERE id = 'o2'"), "finished");
}

// A differing server copy and a local order the server does not list are
// only counted: the local state stays whatever prune the run has.
TEST_F(ResyncOrdersTest, NeverUpdatesOrDeletesALocalOrder) {
  Order changed = store_here(remote_order("o1", {{"p1"}}));
  store_here(remote_order("o4", {{"p2"}}));
  changed.note = "del servidor";
  serve(changed);
  output().clear();

  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(summary(), "sync_orders: 1 remotas, 2 locales, 0 a crear (1 update / 1 delete ignorados a propósito)");
  EXPECT_EQ(text("SELECT note FROM orders WHERE id = 'o1'"), "NULL");
  EXPECT_EQ(order_rows("o4"), 1);
  EXPECT_EQ(kitchen_jobs(), 0u);
}

TEST_F(ResyncOrdersTest, AnOrderOfAnEarlierBusinessDayIsCreatedWithoutTickets) {
  Order old = numbered(remote_order("o1", {{"p1"}}), "31");
  old.created_at = util::to_rfc3339(util::now() - std::chrono::hours(48));
  serve(old);

  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_THAT(output().out(), HasSubstr("[impresión] orden #31 omitida: es del día contable"));
}

// Each ticket that cannot be printed is reported under the bootstrap context
// with the server's order number; the step goes on.
TEST_F(ResyncOrdersTest, AFailedTicketIsReportedAndTheNextOrdersStillArrive) {
  break_printer("cocina");
  serve(numbered(remote_order("o1", {{"p1"}, {"p2"}}), "41"));
  serve(numbered(remote_order("o2", {{"p4"}}), "42"));

  ASSERT_TRUE(step().has_value());
  EXPECT_EQ(order_rows("o2"), 1);
  std::vector<std::string> contexts;
  for (const auto& payload : events("printer-job-failed")) contexts.push_back(payload.value("context", ""));
  EXPECT_EQ(contexts, (std::vector<std::string>{"cocina (bootstrap, orden #41)", "cocina (bootstrap, orden #41)",
                                                "cocina (bootstrap, orden #42)"}));
}

// When the second of three creations fails, the first stays created and
// printed, the third is neither, and the run prints the step's failure.
TEST_F(ResyncOrdersTest, ASecondCreationFailingEndsTheStep) {
  serve(numbered(remote_order("o1", {{"p1"}}), "51"));
  serve(numbered(remote_order("o2", {{"p1"}}), "52"));
  serve(numbered(remote_order("o3", {{"p1"}}), "53"));
  exec("CREATE TRIGGER refuse_o2 BEFORE INSERT ON orders WHEN NEW.id = 'o2' "
       "BEGIN SELECT RAISE(ABORT, 'rechazada'); END");
  resync::testing::replace_sales_and_stock_steps([](const std::string&, bool) { return true; });

  EXPECT_TRUE(outbox::with_outbox_suppressed([] { return resync::run_full_resync(outbox::test::kBusiness, false); }));

  EXPECT_EQ(order_rows("o1"), 1);
  EXPECT_EQ(order_rows("o2"), 0);
  EXPECT_EQ(order_rows("o3"), 0);
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_THAT(output().err(), HasSubstr("Full resync: fallo sincronizando órdenes: "));
  exec("DROP TRIGGER refuse_o2");
}

}  // namespace
}  // namespace belmo::sync::test
