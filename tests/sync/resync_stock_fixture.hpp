// The fixture of the second half of a full resynchronisation run (the
// ingredient pre-fetch, the sales download, ingredients, recipes, the
// re-deduction, suppliers and expenses): the open business "biz-1" of the
// outbox fixture with its session, the fake backend's stock lists, two
// products, and helpers that stage the server's data and read the local
// rows and the error log. The run's process flags are reset around every
// test. Everything runs on the test's thread.
#pragma once

#include "outbox/outbox_fixture.hpp"

#include "db/error_log.hpp"
#include "modules/ingredients/remote.hpp"
#include "outbox/queue.hpp"
#include "scope/switch_lock.hpp"
#include "support/fake_stock_lists.hpp"
#include "sync/resync/run.hpp"
#include "sync/resync/stock_steps.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::sync::test {

// The local clock of every test: 2027-01-15T08:00:00Z.
inline const util::Instant kNow{std::chrono::seconds(1'800'000'000)};

class ResyncStockTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    clock(kNow);
    reset_flags();
    lists_.emplace(backend_);
    insert_product("P1", "Arepa");
    insert_product("P2", "Jugo");
    output().clear();
  }

  void TearDown() override {
    settle_background_work();
    backend_.stop();
    lists_.reset();
    reset_flags();
    OutboxTest::TearDown();
  }

  static void reset_flags() {
    resync::sales_bootstrap_failed().store(false);
    scope::switches_waiting().store(0);
    ingredients::testing::lower_server_seq_capable();
  }

  support::FakeStockLists& lists() { return *lists_; }

  // Steps 8 to 15 as the gate runs them: outbox writes suppressed.
  bool run(bool prune = false) {
    return outbox::with_outbox_suppressed(
        [&] { return resync::run_sales_and_stock_steps(outbox::test::kBusiness, prune); });
  }

  // A sale as the backend lists it: one line of product P1 unless told.
  static nlohmann::json sale(const std::string& id, const std::string& product = "P1", int quantity = 1) {
    return {{"id", id},
            {"createdAt", "2027-01-15T07:00:00+00:00"},
            {"destination", "Mesa"},
            {"paymentMethod", 1},
            {"items", {{{"productId", product}, {"productName", "Arepa"}, {"productUnitPrice", 3000},
                        {"quantity", quantity}}}}};
  }
  void stage_sales(std::vector<nlohmann::json> elements) {
    lists().stage_sale_elements(outbox::test::kBusiness, std::move(elements));
  }
  void server_ingredient(const std::string& id, double stock) {
    lists().seed_ingredient(outbox::test::kBusiness, {{"id", id},
                                                      {"name", "Insumo " + id},
                                                      {"stock", stock},
                                                      {"criticalStock", 0},
                                                      {"stokeable", true},
                                                      {"unit", "u"}});
  }
  void server_recipe(const std::string& product, nlohmann::json components) {
    lists().seed_recipe(outbox::test::kBusiness, {{"productId", product}, {"components", std::move(components)}});
  }
  void local_ingredient(const std::string& id, double stock) {
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('" + id + "', 'Insumo', " + std::to_string(stock) + ")");
  }
  void local_recipe_line(const std::string& product, const std::string& ingredient, double quantity) {
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('" + product + "', '" + ingredient +
         "', " + std::to_string(quantity) + ")");
  }
  // The product's recipe as "ingredient:quantity" texts in ingredient order.
  std::vector<std::string> recipe_of(const std::string& product) {
    auto c = connect();
    auto rows = c.query_all(
        "SELECT ingredient_id, quantity FROM recipes WHERE product_id = ? ORDER BY ingredient_id",
        [](const db::Row& r) { return r.text(0) + ":" + r.text(1); }, product);
    if (!rows) ADD_FAILURE() << rows.error().text();
    return rows ? *rows : std::vector<std::string>{};
  }

  size_t gets(const std::string& path) { return backend_.count("GET", support::PathPattern(path)); }


  bool err_has(std::string_view fragment) {
    for (const auto& line : output().plain_lines(util::log::Stream::Err)) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  bool out_or_err_has(std::string_view fragment) {
    for (const auto stream : {util::log::Stream::Out, util::log::Stream::Err}) {
      for (const auto& line : output().plain_lines(stream)) {
        if (line.find(fragment) != std::string::npos) return true;
      }
    }
    return false;
  }

  std::optional<support::FakeStockLists> lists_;
};

}  // namespace belmo::sync::test
