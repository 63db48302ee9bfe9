// A chunk of uploaded sales placed at once stands exactly where placing its
// sales one by one puts them: every effect row and every stock the same.
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"

#include "../outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace belmo::db::stock {
namespace {

class PlaceChunkTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 10.1), ('b', 'Bife', 7), "
         "('c', 'Cebolla', 3.3)");
    exec("INSERT INTO products (id, name, price) VALUES ('p1', 'Plato', 10), ('p2', 'Postre', 5), ('p3', 'Pan', 1), "
         "('p4', 'Vino', 8)");
    // p1: versions in the server's order at 50 and 130; p2 never placed here
    // (its recipe here); p3: known only from a later place (200).
    exec("INSERT INTO recipe_versions (product_id, seq, ingredient_id, quantity) VALUES "
         "('p1', 50, 'a', 1), ('p1', 50, 'b', 2), ('p1', 130, 'a', 3), ('p3', 200, 'c', 1)");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p2', 'b', 0.5), ('p2', 'c', 0.25)");
    // The kardex: another till's movements placed in between, a count of "a"
    // placed at 100 with no effective stock, a count of "c" not placed yet.
    exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, ref_type, ref_id, created_at, seq, "
         "local_order, set_to, counted_at, effective_stock) VALUES "
         "('m1', 'a', 'IN', '2.5', 'manual', 'x1', '2024-05-01T09:00:00Z', 90, 1, NULL, NULL, NULL), "
         "('k1', 'a', 'ADJUST', '0', 'count', 'k1', '2024-05-01T10:00:00Z', 100, 2, 20, '2024-05-01T10:00:00Z', NULL), "
         "('m2', 'a', 'OUT', '-1.25', 'manual', 'x2', '2024-05-01T10:30:00Z', 120, 3, NULL, NULL, NULL), "
         "('m3', 'b', 'IN', '4', 'manual', 'x3', '2024-05-01T10:31:00Z', 140, 4, NULL, NULL, NULL), "
         "('k3', 'b', 'ADJUST', '0', 'count', 'k3', '2024-05-01T10:15:00Z', 115, 5, 9, '2024-05-01T10:15:00Z', 8.5), "
         "('k2', 'c', 'ADJUST', '0', 'count', 'k2', '2024-05-01T10:40:00Z', NULL, 9000, 5, '2024-05-01T10:40:00Z', "
         "NULL)");
    // Sales made around the counted moments, with lines as recorded here.
    sale("s1", "2024-05-01T09:50:00Z", R"({"a":1,"b":2})", "p1", 1, 10);
    sale("s2", "2024-05-01T10:10:00Z", R"({"a":2,"b":4})", "p1", 2, 11);
    sale("s3", "2024-05-01T10:20:00Z", R"({"b":0.5,"c":0.25})", "p2", 1, 12);
    sale("s4", "2024-05-01T10:35:00Z", R"({"b":1,"c":0.5})", "p2", 2, 13);
    sale("s5", "2024-05-01T10:45:00Z", R"({"c":3})", "p3", 3, 14);
    sale("s6", "2024-05-01T10:50:00Z", R"({"a":1,"b":2})", "p1", 1, 15);
    sale("s7", "2024-05-01T10:55:00Z", "{}", "p2", 1, 16);
    // Kept out of the stock; given back; placed by an earlier reply; the
    // server skipped "b" of s8 for a count.
    exec("UPDATE sale_stock_effects SET counts_in_stock = 0 WHERE sale_id = 's5'");
    exec("UPDATE sale_stock_effects SET restored_at = '2024-05-01T11:00:00Z', outcome = 'restored' "
         "WHERE sale_id = 's6'");
    exec("UPDATE sale_stock_effects SET seq = 80 WHERE sale_id = 's1'");
    sale("s8", "2024-05-01T10:05:00Z", R"({"a":1,"b":2})", "p1", 1, 17);
    exec("UPDATE sale_stock_effects SET server_ingredients = '[\"b\"]' WHERE sale_id = 's8'");
    sale("s9", "2024-05-01T09:55:00Z", R"({"a":1,"b":2})", "p1", 1, 18);
    // A product with no recipe, here or in the server's order, that deducted
    // when it was made.
    sale("s10", "2024-05-01T10:25:00Z", R"({"a":0.75,"b":1})", "p4", 2, 19);
  }

  void sale(const std::string& id, const std::string& at, const std::string& lines, const std::string& product,
            int quantity, std::int64_t order) {
    exec("INSERT INTO sales (id, created_at, status, destination) VALUES ('" + id + "', '" + at + "', 1, 'Mesa')");
    exec("INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('" + id + "-1', '" + product + "', " +
         std::to_string(quantity) + ", '" + id + "')");
    exec("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, occurred_at, local_order, "
         "server_ingredients) VALUES ('" + id + "', '" + lines + "', 'local', '" + at + "', '" + at + "', " +
         std::to_string(order) + ", '[]')");
  }

  // Every effect row and every stock, each number with all its digits.
  std::vector<std::string> state(Connection& c) {
    std::vector<std::string> out;
    auto effects = c.query_all(
        "SELECT sale_id, lines, quote(seq), quote(local_order), quote(restored_at), quote(counts_in_stock), "
        "quote(server_ingredients) FROM sale_stock_effects ORDER BY sale_id",
        [](const Row& r) {
          std::string row;
          for (int i = 0; i < 7; ++i) row += r.text(i) + "|";
          return row;
        });
    EXPECT_TRUE(effects.has_value());
    if (effects) out = *effects;
    auto stocks = c.query_all("SELECT id, stock, typeof(stock) FROM ingredients ORDER BY id", [](const Row& r) {
      char digits[64];
      std::snprintf(digits, sizeof digits, "%.17g", r.real(1));
      return r.text(0) + "=" + digits + " " + r.text(2);
    });
    EXPECT_TRUE(stocks.has_value());
    if (stocks) out.insert(out.end(), stocks->begin(), stocks->end());
    return out;
  }

  // The state after placing `ids` at `seq`, one by one or at once; the
  // placement is rolled back.
  std::vector<std::string> placed(const std::vector<std::string>& ids, std::int64_t seq, bool at_once) {
    auto c = connect();
    auto tx = Transaction::begin(c);
    EXPECT_TRUE(tx.has_value());
    if (at_once) {
      auto done = place_sales(c, ids, seq);
      EXPECT_TRUE(done.has_value()) << done.error().text();
    } else {
      for (const std::string& id : ids) {
        auto done = place_sale(c, id, seq);
        EXPECT_TRUE(done.has_value()) << done.error().text();
      }
    }
    std::vector<std::string> out = state(c);
    EXPECT_TRUE(tx->rollback().has_value());
    return out;
  }
};

TEST_F(PlaceChunkTest, AChunkPlacedAtOnceStandsWhereOneByOnePutsIt) {
  const std::vector<std::string> chunk = {"s1", "s10", "s2", "s3", "s9", "s4",
                                          "s5", "s6",  "s7", "s8", "s2", "missing"};
  std::vector<std::string> before;
  {
    auto c = connect();
    before = state(c);
  }
  // Before, between and after the count and the recipe versions.
  for (std::int64_t seq : {95, 110, 125, 135, 250}) {
    SCOPED_TRACE(seq);
    const std::vector<std::string> one_by_one = placed(chunk, seq, false);
    EXPECT_NE(one_by_one, before);  // the placement moved something
    EXPECT_EQ(placed(chunk, seq, true), one_by_one);
  }
}

}  // namespace
}  // namespace belmo::db::stock
