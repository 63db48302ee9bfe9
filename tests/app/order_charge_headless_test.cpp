// Charging an order end to end: `belmo --headless` against the fake backend.

#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// An order made offline reaches the backend once the session is handed over;
// its charge makes the sale "order-A1", recorded once, and closes the order
// with the finish payload as the charge built it. A second charge is refused
// before anything is written.
TEST(OrderChargeHeadlessTest, TheSaleIsMadeOnceAndASecondChargeIsRefused) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  const auto spool = app.root() / "spool";

  // Declared after the fakes and the folder, so it is destroyed before them and the till never
  // outlives the backend it calls.
  HeadlessChild child(app.root().string(),
                      {{"BELMO_API_BASE_URL", backend.base_url()}, {"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  // Without a reply this notes the failure and returns a null json, so the checks on the result
  // fail too instead of reading an empty optional. ids must differ from call to call, since the
  // answer is looked up by id.
  const auto call = [&](int id, const char* cmd, json args) {
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = child.answer_to(id);
    EXPECT_TRUE(answer) << cmd << ": no answer";
    return answer.value_or(json());
  };
  // Reads the till's own database file: the uploads have settled once the outbox has no rows left.
  const auto queue_drained = [&] {
    return support::eventually([&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                               std::chrono::seconds(40));
  };
  ASSERT_EQ(call(1, "switch_local_business", {{"businessId", "biz-1"}}), (json{{"id", 1}, {"ok", nullptr}}));
  ASSERT_TRUE(call(2, "create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}}).contains("ok"));
  const json order = call(
      3, "create_orders",
      {{"data",
        {{"id", "A1"}, {"items", {{{"productId", "p1"}, {"quantity", 2}, {"destination", "Mesa"}}}}, {"destination", "Mesa"}}}});
  ASSERT_TRUE(order.contains("ok")) << order.dump();

  // The product and the order were written before this sign-in, so their uploads can only go out
  // from here on.
  sign_in_later(child, db_file, "biz-1");
  ASSERT_TRUE(queue_drained()) << child.console();
  EXPECT_EQ(resources.create_count("biz-1", "orders", "A1"), 1);

  const json charged = call(4, "update_orders_finish", {{"id", "A1"}, {"data", {{"paymentMethod", 3}}}});
  EXPECT_EQ(charged, (json{{"id", 4}, {"ok", nullptr}})) << child.console();
  // The reply to the charge does not wait for its upload, so the backend is looked at only after
  // the queue empties.
  ASSERT_TRUE(queue_drained()) << child.console();
  EXPECT_EQ(resources.sale_recorded_count("biz-1", "order-A1"), 1);
  const auto finishes = backend.requests("PUT", "orders/sync/finish/{id}");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].target, "/api/orders/sync/finish/A1");
  // Compared as text, so member order and spacing count as well; the sale id is "order-" plus the
  // order id A1.
  EXPECT_EQ(finishes[0].body, R"({"paymentMethod":3,"saleId":"order-A1"})");
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM orders WHERE id = 'A1' AND status = 'finished'"), 1);

  const json again = call(5, "update_orders_finish", {{"id", "A1"}, {"data", {{"paymentMethod", 3}}}});
  EXPECT_EQ(again, (json{{"id", 5}, {"error", "ORDER_ALREADY_CHARGED: Esta orden ya fue cobrada en otra caja"}}));
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM sales WHERE id LIKE 'order-%'"), 1);
  // The queue was empty before the second charge, so a row here could only come from the refused
  // one.
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM outbox"), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  // Counts arrivals, not stored sales, and is read after the till has exited, when no late resend
  // can follow.
  EXPECT_EQ(resources.sale_arrival_count("biz-1", "order-A1"), 1);
}

}  // namespace
}  // namespace belmo::app::test
