// Sales through `belmo --headless` against the fake backend: the payment
// method a sale is stored with, the body that finishes a charged order when
// it is rebuilt from the till's sales, and how long the void of an invoiced
// sale waits for the backend's credit-note answer.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "db/row.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/eventually.hpp"
#include "support/temp_app_dir.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPaymentBusiness = "biz-1";

class SalePaymentHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override {
    child_.reset();
    app_.reset();
  }

  fs::path database() const { return app_->app_dir() / "businesses" / kPaymentBusiness / "database.sqlite"; }

  void start() {
    child_ = std::make_unique<HeadlessChild>(app_->root().string(),
                                             std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*child_, kPaymentBusiness);
  }

  json ask(const std::string& cmd, json args) { return ask_command(*child_, cmd, std::move(args)); }

  // Runs statements on a connection of the test's own, without the foreign
  // keys (a method no payment method row names, as an older till stored).
  void write_sql(const std::vector<std::string>& statements) {
    auto db = db::Connection::open(database().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("PRAGMA foreign_keys = OFF"));
    for (const std::string& sql : statements) {
      auto done = db->execute(sql);
      ASSERT_TRUE(done) << sql << ": " << done.error().text();
    }
  }

  // A finish row of order `order` queued without a sale id, due at once.
  static std::string finish_row_sql(const std::string& order, int seq, const std::string& queued_at) {
    return "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at) VALUES "
           "('order', '" +
           order + "', 'finish', '{\"saleId\":\"\"}', " + std::to_string(seq) +
           ", 0, '2000-01-01T00:00:00+00:00', '" + queued_at + "')";
  }

  static std::string own_order_sale_sql(const std::string& sale, const std::string& at) {
    return "INSERT INTO own_order_sales (sale_id, created_at) VALUES ('" + sale + "', '" + at + "')";
  }

  // Signs in, waits for a finish of each order of `expected` (order id ->
  // body) and checks the body the backend got for each.
  void expect_finish_bodies_after_sign_in(const std::map<std::string, std::string>& expected) {
    sign_in(*child_, kPaymentBusiness);
    ASSERT_TRUE(backend_.wait_for("PUT", "orders/sync/finish/{id}", expected.size(), 30s)) << child_->console();
    const std::string prefix = "/api/orders/sync/finish/";
    std::map<std::string, std::string> bodies;
    for (const auto& request : backend_.requests("PUT", "orders/sync/finish/{id}")) {
      if (request.target.starts_with(prefix)) bodies[request.target.substr(prefix.size())] = request.body;
    }
    for (const auto& [order, body] : expected) {
      const auto got = bodies.find(order);
      EXPECT_EQ(got == bodies.end() ? "(none)" : got->second, body) << "order " << order;
    }
  }

  std::optional<support::TempAppDir> app_;
  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  std::unique_ptr<HeadlessChild> child_;
};

// Without a method the column keeps NULL, while the reply and the queued
// upload carry 0; a given method is stored as given.
TEST_F(SalePaymentHeadlessTest, ASaleWithoutAPaymentMethodIsStoredWithNone) {
  start();
  seed_coffee_product(database());
  struct Case {
    const char* id;
    std::optional<int> method;
    int sent;
  };
  for (const Case& c : std::vector<Case>{{"s-none", std::nullopt, 0}, {"s-two", 2, 2}, {"s-zero", 0, 0}}) {
    SCOPED_TRACE(c.id);
    json args = coffee_sale_args(1);
    args["sale"]["id"] = c.id;
    args["sale"].erase("paymentMethod");
    if (c.method) args["sale"]["paymentMethod"] = *c.method;
    const json answer = ask("create_sale", args);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"].value("paymentMethod", -1), c.sent);
    const std::string where = std::string(" WHERE id = '") + c.id + "'";
    EXPECT_EQ(sql_number(database(), "SELECT payment_method IS NULL FROM sales" + where), c.method ? 0 : 1);
    if (c.method) {
      EXPECT_EQ(sql_number(database(), "SELECT payment_method FROM sales" + where), *c.method);
    }
    EXPECT_EQ(sql_number(database(), "SELECT json_extract(payload, '$.paymentMethod') FROM outbox WHERE entity = "
                                     "'sale' AND entity_id = '" +
                                         std::string(c.id) + "'"),
              c.sent);
  }
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

// Finish rows queued without a sale id: the body is rebuilt from the order's
// sale on this till, any stored method the server cannot take going as 0.
TEST_F(SalePaymentHeadlessTest, AFinishBodyRebuiltFromTheSalesSendsAMethodFromZeroTo255) {
  start();
  struct Case {
    const char* order;
    std::optional<std::string> sale_method;  // the stored column; none: no sales row
    bool own;                                // a row in own_order_sales
    const char* body;
  };
  const std::vector<Case> cases = {
      {"41", "3", false, R"({"paymentMethod":3,"saleId":"order-41"})"},
      {"42", "NULL", false, R"({"paymentMethod":0,"saleId":"order-42"})"},
      {"43", "300", false, R"({"paymentMethod":0,"saleId":"order-43"})"},
      {"44", std::nullopt, true, R"({"paymentMethod":0,"saleId":"order-44"})"},
      {"45", std::nullopt, false, R"({})"},
      {"46", "-1", true, R"({"paymentMethod":0,"saleId":"order-46"})"},
  };
  std::vector<std::string> statements;
  int seq = 0;
  // Sold now: a sale of an earlier business day may be archived by the pass
  // the till runs at start while these rows go in, and the finish body is
  // rebuilt from the hot table only.
  const std::string sold_at = util::to_rfc3339(util::now());
  for (const Case& c : cases) {
    const std::string sale = std::string("order-") + c.order;
    if (c.sale_method) {
      statements.push_back("INSERT INTO sales (id, created_at, payment_method, destination, created_at_utc) VALUES ('" +
                           sale + "', '" + sold_at + "', " + *c.sale_method + ", 'Mesa', '" + sold_at + "')");
    }
    if (c.own) {
      statements.push_back(own_order_sale_sql(sale, sold_at));
    }
    statements.push_back(finish_row_sql(c.order, ++seq, "2026-12-16T10:00:00+00:00"));
  }
  write_sql(statements);
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) expected[c.order] = c.body;
  expect_finish_bodies_after_sign_in(expected);
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

// Orders charged on an earlier business day whose finish rows, queued without
// a sale id, outlive the archiving of their sales: the body is rebuilt from
// the history, with the method the sale was paid by.
TEST_F(SalePaymentHeadlessTest, AFinishBodyIsRebuiltFromAnArchivedSale) {
  start();
  struct Case {
    const char* order;
    int method;
    bool own;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"51", 3, true, R"({"paymentMethod":3,"saleId":"order-51"})"},
      {"52", 2, false, R"({"paymentMethod":2,"saleId":"order-52"})"},
  };
  const std::string sold_at = util::to_rfc3339(util::now() - std::chrono::hours(72));
  std::vector<std::string> statements;
  int seq = 0;
  for (const Case& c : cases) {
    const std::string sale = std::string("order-") + c.order;
    // Uploaded already, so the archiving queues nothing for them.
    statements.push_back("INSERT INTO sales (id, created_at, payment_method, destination, synced_at, created_at_utc) "
                         "VALUES ('" + sale + "', '" + sold_at + "', " + std::to_string(c.method) + ", 'Mesa', '" +
                         sold_at + "', '" + sold_at + "')");
    if (c.own) {
      statements.push_back(own_order_sale_sql(sale, sold_at));
    }
    statements.push_back(finish_row_sql(c.order, ++seq, sold_at));
  }
  write_sql(statements);
  // The till's start-up archives the earlier day's sales.
  child_->close_input();
  ASSERT_EQ(child_->wait_exit(), 0);
  start();
  const fs::path history = database().parent_path() / "sales.sqlite";
  ASSERT_TRUE(support::eventually(
      [&] {
        return sql_number(database(), "SELECT COUNT(*) FROM sales") == 0 &&
               sql_number(history, "SELECT COUNT(*) FROM sales") == static_cast<double>(cases.size());
      },
      30s))
      << child_->console();
  std::map<std::string, std::string> expected;
  for (const Case& c : cases) expected[c.order] = c.body;
  expect_finish_bodies_after_sign_in(expected);
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

// The backend holds the health question: the void of an invoiced sale gives
// up after its own 3 s limit and tells the user it needs the connection.
TEST_F(SalePaymentHeadlessTest, AHangingHealthQuestionEndsTheInvoicedVoidWithinItsOwnLimit) {
  backend_.script("GET", "sync/health").delay(10s).json(support::FakeOutboxApi::health_reply()).persistent();
  start();
  sign_in(*child_, kPaymentBusiness);
  const auto asked = std::chrono::steady_clock::now();
  const json answer = ask("delete_sale", {{"saleId", "s-invoiced"}, {"invoiced", true}});
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(answer.value("error", json()),
            json("Esta venta tiene factura electrónica: anularla genera una nota crédito y para eso se necesita "
                 "conexión a internet. Conéctate e intenta de nuevo."))
      << answer.dump();
  // A bounded wait: the void's own limit with some room, well short of the
  // client's 10 s.
  EXPECT_LT(waited, 4s) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_GE(backend_.count("GET", "sync/health"), 1u);
  EXPECT_EQ(backend_.count("DELETE", "sales/{id}"), 0u);
  child_->kill();
}

}  // namespace
}  // namespace belmo::app::test
