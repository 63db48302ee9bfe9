// Charging an order into the sale "order-" + its id, in process, with the
// orders stored by hand and the pushes it launches answered by the fake
// backend.
#include "outbox/outbox_fixture.hpp"

#include "db/sales_database.hpp"
#include "modules/orders/charge.hpp"
#include "modules/sales/order_sales.hpp"
#include "records/order_create.hpp"

#include <gmock/gmock.h>

namespace belmo::orders {
namespace {

using outbox::test::kBusiness;
using ::testing::HasSubstr;

constexpr const char* kAlreadyCharged = "ORDER_ALREADY_CHARGED: Esta orden ya fue cobrada en otra caja";

class OrderChargeTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // The history with its tables, as start-up leaves it.
    ASSERT_TRUE(db::init_sales_database().has_value());
    insert_product("p1", "Café", 1500);
    insert_product("p2", "Pan", 800);
  }
  void TearDown() override {
    settle_background_work();
    OutboxTest::TearDown();
  }

 public:
  using OutboxTest::insert_sale;

  // An order with two lines, a note, a kitchen note and a payment by card.
  void store_order(const std::string& id, const std::string& status = "pending") {
    auto c = connect();
    ASSERT_TRUE(c.execute_with("INSERT INTO orders (id, created_at, destination, status, note, kitchen_note) "
                               "VALUES (?, '2027-01-15T12:00:00+00:00', 'Llevar', ?, 'para Ana', 'sin sal')",
                               id, status));
    ASSERT_TRUE(c.execute_with(
        "INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES (?, 'p1', 2, 'Llevar'), "
        "(?, 'p2', 1, 'Llevar')",
        id, id));
    ASSERT_TRUE(c.execute_with("INSERT INTO payments_order (order_id, payment_method, value) VALUES (?, 3, 3800)", id));
  }

  std::expected<void, std::string> charge(const std::string& id, std::uint8_t payment_method = 1) {
    return charge_order(id, records::OrderFinish{payment_method});
  }

  std::int64_t count(const std::string& sql) { return scalar(sql); }
  std::int64_t sales_of(const std::string& order_id) {
    return count("SELECT COUNT(*) FROM sales WHERE id = 'order-" + order_id + "'");
  }
  std::string status_of(const std::string& id) {
    auto c = connect();
    auto status = c.query_one("SELECT status FROM orders WHERE id = ?",
                              [](const db::Row& r) { return r.get<std::string>(0); }, id);
    return status.value_or("?");
  }

  // A sale in the history's sales.sqlite (as the archiving pass leaves it).
  void archive_sale(const std::string& sale_id) {
    ASSERT_TRUE(db::init_sales_database().has_value());
    auto pool = db::get_sales_pool();
    ASSERT_TRUE(pool.has_value());
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->connection().execute_with(
        "INSERT INTO sales (id, created_at, total, destination) VALUES (?, '2027-01-14T12:00:00+00:00', 3800, 'Llevar')",
        sale_id));
  }
  void mark_own(const std::string& sale_id) {
    auto c = connect();
    ASSERT_TRUE(c.execute_with("INSERT INTO own_order_sales (sale_id, created_at) VALUES (?, '2027-01-14T12:00:00Z')",
                               sale_id));
  }
};

TEST_F(OrderChargeTest, TheFinishPayloadIsCompactWithItsKeysInOrder) {
  EXPECT_EQ(order_sale_id("A 1/\""), "order-A 1/\"");
  EXPECT_EQ(order_finish_payload(3, "order-A1"), R"({"paymentMethod":3,"saleId":"order-A1"})");
  EXPECT_EQ(order_finish_payload(255, order_sale_id("x\"y")), R"({"paymentMethod":255,"saleId":"order-x\"y"})");
}

// No sale anywhere: the sale is stored from the order (the charge's payment
// method, the order's note, never its kitchen note), marked as this till's,
// the order closed, and both reach the server, the finish byte for byte.
TEST_F(OrderChargeTest, CreateSaleStoresTheSaleAndClosesTheOrder) {
  store_order("A1");
  ASSERT_TRUE(charge("A1", 3).has_value());

  EXPECT_EQ(status_of("A1"), "finished");
  EXPECT_EQ(sales_of("A1"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sales WHERE id = 'order-A1' AND payment_method = 3 AND note = 'para Ana' AND "
                  "destination = 'Llevar'"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sale_items WHERE sale_id = 'order-A1' AND ((product_id = 'p1' AND quantity = "
                  "2 AND product_unit_price = 1500 AND product_name = 'Café') OR (product_id = 'p2' AND quantity = 1 "
                  "AND product_unit_price = 800 AND product_name = 'Pan'))"),
            2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM own_order_sales WHERE sale_id = 'order-A1'"), 1);

  settle_background_work();
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-A1"), 1);
  auto finishes = backend_.requests("PUT", "orders/sync/finish/{id}");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].target, "/api/orders/sync/finish/A1");
  EXPECT_EQ(finishes[0].body, R"({"paymentMethod":3,"saleId":"order-A1"})");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(OrderChargeTest, RefusalsWriteNothing) {
  struct Case {
    std::string id;
    std::function<void(OrderChargeTest&, const std::string& id)> prepare;
    std::string reply;
    std::string line;  // yellow, on standard output
  };
  const std::vector<Case> cases = {
      {"unknown", [](OrderChargeTest&, const std::string&) {}, "Not found", ""},
      {"F1", [](OrderChargeTest& t, const std::string& id) { t.store_order(id, "finished"); }, kAlreadyCharged,
       "Orden F1: ya está cobrada (cerrada local); el cobro se rechaza"},
      {"H1",
       [](OrderChargeTest& t, const std::string& id) {
         t.store_order(id);
         t.insert_sale("order-" + id);
       },
       kAlreadyCharged, "Orden H1: su venta order-H1 la creó otra caja; el cobro se rechaza"},
      {"S1",
       [](OrderChargeTest& t, const std::string& id) {
         t.store_order(id);
         t.archive_sale("order-" + id);
       },
       kAlreadyCharged, "Orden S1: su venta order-S1 la creó otra caja; el cobro se rechaza"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    c.prepare(*this, c.id);
    const auto sales_before = count("SELECT COUNT(*) FROM sales");
    const std::string status_before = status_of(c.id);
    output().clear();
    auto reply = charge(c.id);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.reply);
    if (!c.line.empty()) {
      EXPECT_THAT(output().out(), HasSubstr(c.line));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM sales"), sales_before);
    EXPECT_EQ(status_of(c.id), status_before);
    EXPECT_EQ(outbox_count(), 0);
  }
}

// A sale of this till found only in the history (archived after a finish
// that failed) closes the order without a second sale; a cancelled order is
// charged like a pending one.
TEST_F(OrderChargeTest, AnOwnArchivedSaleOnlyClosesTheOrder) {
  store_order("B1", "canceled");
  archive_sale("order-B1");
  mark_own("order-B1");
  ASSERT_TRUE(charge("B1").has_value());
  EXPECT_THAT(output().out(),
              HasSubstr("Orden B1: su venta order-B1 ya existe (cobro propio anterior), solo se cierra la orden"));
  EXPECT_EQ(status_of("B1"), "finished");
  EXPECT_EQ(sales_of("B1"), 0);
  settle_background_work();
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "order-B1"), 0);
  EXPECT_EQ(backend_.count("PUT", "orders/sync/finish/{id}"), 1u);
}

// The finish fails after the sale was stored: the cashier is told to try
// again, and the retry only closes the order; one sale in all.
TEST_F(OrderChargeTest, AFailedFinishIsRetriedWithOneSale) {
  store_order("C1");
  exec("CREATE TRIGGER block_finish BEFORE UPDATE OF status ON orders BEGIN SELECT RAISE(ABORT, 'bloqueado'); END");

  auto first = charge("C1", 2);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(),
            "La venta se guardó, pero no se pudo cerrar el pedido. Intenta de nuevo: no se cobra dos veces.");
  EXPECT_THAT(output().err(), HasSubstr("Orden C1: venta order-C1, guardada pero no se pudo cerrar el pedido: "));
  EXPECT_EQ(status_of("C1"), "pending");
  EXPECT_EQ(sales_of("C1"), 1);

  exec("DROP TRIGGER block_finish");
  output().clear();
  ASSERT_TRUE(charge("C1", 2).has_value());
  EXPECT_THAT(output().out(), HasSubstr("Orden C1: su venta order-C1 ya existe (cobro propio anterior)"));
  EXPECT_EQ(status_of("C1"), "finished");
  EXPECT_EQ(sales_of("C1"), 1);

  settle_background_work();
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-C1"), 1);
  auto finishes = backend_.requests("PUT", "orders/sync/finish/{id}");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].body, R"({"paymentMethod":2,"saleId":"order-C1"})");

  // Charged now: a third call is refused.
  auto third = charge("C1", 2);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), kAlreadyCharged);
}

// The charge check on its own: a failure of either file's query stops it, so
// an archived sale is never taken for a missing one and stored again.
TEST_F(OrderChargeTest, TheChargeCheckReadsBothFilesAndOwnership) {
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value());
  using D = sales::OrderChargeDecision;
  EXPECT_EQ(sales::order_charge_decision(*pool, "order-N"), D::CreateSale);
  insert_sale("order-N");
  EXPECT_EQ(sales::order_charge_decision(*pool, "order-N"), D::ChargedElsewhere);
  mark_own("order-N");
  EXPECT_EQ(sales::order_charge_decision(*pool, "order-N"), D::CloseOnly);

  exec("ALTER TABLE sales RENAME TO sales_gone");
  output().clear();
  auto failed = sales::order_charge_decision(*pool, "order-N");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(http::CommandError::Kind::Unknown));
  EXPECT_THAT(output().err(), HasSubstr("No se pudo consultar si existe la venta order-N: "));
  exec("ALTER TABLE sales_gone RENAME TO sales");

  auto history = db::get_sales_pool();
  ASSERT_TRUE(history.has_value());
  auto archive = [&](const char* sql) {
    auto lease = (*history)->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->connection().execute(sql).has_value()) << sql;
  };
  archive("ALTER TABLE sales RENAME TO sales_gone");
  output().clear();
  auto unread = sales::order_charge_decision(*pool, "order-M");
  ASSERT_FALSE(unread.has_value());
  EXPECT_TRUE(unread.error().is(http::CommandError::Kind::Unknown));
  EXPECT_THAT(output().err(), HasSubstr("No se pudo consultar si existe la venta order-M: "));
  archive("ALTER TABLE sales_gone RENAME TO sales");
  EXPECT_EQ(sales::order_charge_decision(*pool, "order-M"), D::CreateSale);
}

}  // namespace
}  // namespace belmo::orders
