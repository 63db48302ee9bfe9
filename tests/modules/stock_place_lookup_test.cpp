// Placing an uploaded sale looks its products' recipes up by their index,
// whatever the size of the catalogue: a sale's items keep their product id
// in a column of another affinity than the recipe tables', and a plain
// equality between them made every look-up scan every recipe. A product
// whose id reads as a number still matches its recipe as it did.
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"

#include "../outbox/outbox_fixture.hpp"
#include "support/query_plans.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace belmo::db::stock {
namespace {

class PlaceLookupTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 100), ('b', 'Bife', 100)");
  }

  // `n` products with a recipe each, and a version in the server's order
  // of each of the first `versions`.
  void catalogue(int n, int versions) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("c{}", i);
      sql += fmt::format("INSERT INTO products (id, name, price) VALUES ('{}', 'Plato', 10);", id);
      sql += fmt::format("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('{}', 'a', 1);", id);
      if (i < versions) {
        sql += fmt::format("INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES ('{}', 5, 'a', 1);",
                           id);
      }
    }
    exec(sql + "COMMIT;");
  }

  void sale(const std::string& id, const std::string& product, const std::string& lines) {
    exec("INSERT INTO sales (id, created_at, status, destination) VALUES ('" + id +
         "', '2024-05-01T10:00:00Z', 1, 'Mesa')");
    exec("INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('" + id + "-1', '" + product + "', 2, '" +
         id + "')");
    exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, occurred_at, local_order, "
         "server_ingredients) VALUES ('" + id + "', '" + lines +
         "', 'local', '2024-05-01T10:00:00Z', '2024-05-01T10:00:00Z', 1, '[]')");
  }

  // The rows the statements of `c` stepped through in full scans of a
  // table, so far (every statement the placement runs stays cached).
  static long long full_scan_steps(Connection& c) {
    return support::statement_status_total(c, SQLITE_STMTSTATUS_FULLSCAN_STEP);
  }

  // The full-scan steps of placing `sale_id` at `seq` in one transaction.
  long long place(Connection& c, const std::string& sale_id, std::int64_t seq) {
    const long long before = full_scan_steps(c);
    auto tx = Transaction::begin(c);
    EXPECT_TRUE(tx);
    auto done = place_sales(c, {sale_id}, seq);
    EXPECT_TRUE(done) << done.error().text();
    EXPECT_TRUE(tx->commit());
    return full_scan_steps(c) - before;
  }
};

TEST_F(PlaceLookupTest, ASaleIsPlacedWithoutScanningTheCatalogue) {
  catalogue(2000, 1000);
  // One product known in the server's order, one only from its recipe here.
  sale("s1", "c10", R"({"a":2})");
  sale("s2", "c1500", R"({"a":2})");
  auto c = connect();
  const long long versioned = place(c, "s1", 20);
  const long long local = place(c, "s2", 21);
  // Before, each sale stepped through every recipe and every version (some
  // thousands of rows); the placement's own reads of a sale's few rows stay
  // far below that.
  EXPECT_LT(versioned, 200) << "a product with a version in the server's order";
  EXPECT_LT(local, 200) << "a product with its recipe here only";
  EXPECT_NEAR(stock("a"), 100, 1e-9) << "the lines recorded are what the recipes take";
}

TEST_F(PlaceLookupTest, AProductWhoseIdReadsAsANumberStillMatchesItsRecipe) {
  // Stored in the sale's items as the number 123, in its recipe as the text.
  exec("INSERT INTO products (id, name, price) VALUES ('123', 'Plato', 10)");
  exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('123', 'b', 1.5)");
  sale("s1", "123", R"({"b":3})");
  ASSERT_EQ(scalar("SELECT COUNT(*) FROM sale_items WHERE typeof(product_id) = 'integer'"), 1);
  auto c = connect();
  place(c, "s1", 20);
  // The recipe matched: the lines stand as recorded and the stock is not moved back.
  EXPECT_EQ(text("SELECT lines FROM sale_stock_effects WHERE sale_id = 's1'"), R"({"b":3})");
  EXPECT_NEAR(stock("b"), 100, 1e-9);
}

}  // namespace
}  // namespace belmo::db::stock
