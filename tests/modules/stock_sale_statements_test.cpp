// The stock work of a sale made here, at its creation and at its
// settlement, in statements counted: the effect is written with its place
// in one statement and moves the stock by the lines the caller holds, and a
// sale placed with the recipes it was made with is not derived again by the
// recipes' heavy reads. Whatever the derivation exists for still moves
// the lines: a recipe changed here or on the server before the sale's
// place, a version known only from later places, skipped ingredients.
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"

#include "../outbox/outbox_fixture.hpp"
#include "support/query_plans.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

namespace belmo::db::stock {
namespace {

class SaleStatementsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 100), ('b', 'Bife', 100)");
    exec("INSERT INTO products (id, name, price) VALUES ('p1', 'Plato', 10), ('p2', 'Sopa', 8)");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'a', 1.5), ('p1', 'b', 0.1), "
         "('p2', 'a', 0.2)");
  }

  // The statements run on `c` so far (every one the stock work runs stays
  // in the connection's cache).
  static long long runs(Connection& c) { return support::statement_status_total(c, SQLITE_STMTSTATUS_RUN); }

  // A sale of 2 × p1 and 1 × p2 made here as a sale is recorded, its
  // effect's lines `lines` (what the recipes take, less `server` left to
  // the server); gives the statements its stock work ran.
  long long make_sale(Connection& c, const std::map<std::string, double>& lines, const std::string& server = "[]") {
    exec("INSERT INTO sales (id, created_at, status, destination) VALUES ('s1', '2024-05-01T10:00:00Z', 1, 'Mesa')");
    exec("INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('i1', 'p1', 2, 's1'), "
         "('i2', 'p2', 1, 's1')");
    std::string text = "{";
    for (const auto& [ingredient, quantity] : lines) {
      text += (text.size() > 1 ? ",\"" : "\"") + ingredient + "\":" + fmt::format("{}", quantity);
    }
    text += "}";
    auto tx = Transaction::begin(c);
    EXPECT_TRUE(tx);
    const long long before = runs(c);
    auto made = record_sale_effect(
        c, "s1", NewSaleEffect{text, "local", "2024-05-01T10:00:01Z", server, "2024-05-01T10:00:00Z"}, lines);
    EXPECT_TRUE(made) << made.error().error.text();
    const long long ran = runs(c) - before;
    EXPECT_TRUE(tx->commit());
    return ran;
  }

  long long place(Connection& c, std::int64_t seq) {
    auto tx = Transaction::begin(c);
    EXPECT_TRUE(tx);
    const long long before = runs(c);
    auto done = place_sales(c, {"s1"}, seq);
    EXPECT_TRUE(done) << done.error().text();
    const long long ran = runs(c) - before;
    EXPECT_TRUE(tx->commit());
    return ran;
  }

  std::string lines() { return text("SELECT lines FROM sale_stock_effects WHERE sale_id = 's1'"); }
};

TEST_F(SaleStatementsTest, ASaleMadeAndPlacedWithItsRecipesRunsItsFewStatements) {
  auto c = connect();
  // The effect's row, then one statement for each ingredient no count governs.
  EXPECT_EQ(make_sale(c, {{"a", 3.2}, {"b", 0.2}}), 3);
  EXPECT_EQ(text("SELECT local_order IS NOT NULL AND occurred_at = '2024-05-01T10:00:00Z' AND seq IS NULL "
                 "AND counts_in_stock = 1 FROM sale_stock_effects WHERE sale_id = 's1'"),
            "1");
  EXPECT_NEAR(stock("a"), 96.8, 1e-9);
  EXPECT_NEAR(stock("b"), 99.8, 1e-9);
  // The effect with what its derivation needs and whether a count governs
  // one of its ingredients, its place, and the recipes here.
  EXPECT_EQ(place(c, 20), 3);
  EXPECT_EQ(scalar("SELECT seq FROM sale_stock_effects WHERE sale_id = 's1'"), 20);
  EXPECT_EQ(lines(), R"({"a":3.2,"b":0.2})");
  EXPECT_NEAR(stock("a"), 96.8, 1e-9);
  EXPECT_NEAR(stock("b"), 99.8, 1e-9);
}

TEST_F(SaleStatementsTest, ACountedIngredientIsMovedByItsCountAtCreationAndPlacement) {
  // A count placed at 10, counted before the sale: the sale comes out of it.
  exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at, sync_state, seq, local_order, "
       "set_to, counted_at, effective_stock) VALUES ('k1', 'a', 'count', '-50', '2024-05-01T09:00:00Z', 'SYNCED', 10, "
       "1, 50, '2024-05-01T09:00:00Z', 50)");
  exec("UPDATE ingredients SET stock = 50 WHERE id = 'a'");
  auto c = connect();
  // For a: the update that finds it counted, the count read whole, the
  // stock's update; for b one, as ever.
  EXPECT_EQ(make_sale(c, {{"a", 3.2}, {"b", 0.2}}), 5);
  EXPECT_NEAR(stock("a"), 46.8, 1e-9);
  place(c, 20);
  EXPECT_EQ(lines(), R"({"a":3.2,"b":0.2})");
  EXPECT_NEAR(stock("a"), 46.8, 1e-9);
  EXPECT_NEAR(stock("b"), 99.8, 1e-9);
}

// What placing at 20 makes of a sale made with the recipes above, after
// `then` ran.
struct Case {
  const char* name;
  const char* then;
  const char* server;  // the ingredients left to the server
  const char* lines;   // the lines once placed
  double a;            // the stocks once placed
  double b;
};

TEST_F(SaleStatementsTest, ThePlacementDerivesTheLinesWheneverTheyCanChange) {
  const Case cases[] = {
      {"nothing changed", "", "[]", R"({"a":3.2,"b":0.2})", 96.8, 99.8},
      {"the recipe changed here", "UPDATE recipes SET quantity = 2 WHERE product_id = 'p1' AND ingredient_id = 'a'",
       "[]", R"({"a":4.2,"b":0.2})", 95.8, 99.8},
      {"an ingredient left out of the recipe", "DELETE FROM recipes WHERE ingredient_id = 'b'", "[]", R"({"a":3.2})",
       96.8, 100},
      {"a version in force at the place",
       "INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES ('p1', 10, 'a', 1)", "[]",
       R"({"a":2.2})", 97.8, 100},
      {"a version known only from a later place",
       "INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES ('p1', 30, 'a', 1)", "[]",
       R"({"a":3.2,"b":0.2})", 96.8, 99.8},
      {"the recipes known after the place",
       "INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES ('', 25, '', 0), "
       "('p1', 25, 'a', 1)",
       "[]", R"({"a":3.2,"b":0.2})", 96.8, 99.8},
      {"an ingredient left to the server", "", R"(["b"])", R"({"a":3.2})", 96.8, 100},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    exec("DELETE FROM sale_stock_effects; DELETE FROM sale_items; DELETE FROM sales; DELETE FROM recipe_versions; "
         "DELETE FROM recipes; UPDATE ingredients SET stock = 100");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'a', 1.5), ('p1', 'b', 0.1), "
         "('p2', 'a', 0.2)");
    auto c = connect();
    const bool to_server = std::string(each.server) != "[]";
    make_sale(c, to_server ? std::map<std::string, double>{{"a", 3.2}}
                           : std::map<std::string, double>{{"a", 3.2}, {"b", 0.2}},
              each.server);
    if (*each.then != '\0') exec(each.then);
    place(c, 20);
    EXPECT_EQ(lines(), each.lines);
    EXPECT_NEAR(stock("a"), each.a, 1e-9);
    EXPECT_NEAR(stock("b"), each.b, 1e-9);
  }
}

}  // namespace
}  // namespace belmo::db::stock
