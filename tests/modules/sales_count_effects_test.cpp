// Stock counts from the server against the sales this till recorded.
#include "db/stock_ledger.hpp"
#include "db/transaction.hpp"
#include "modules/sales/count_effects.hpp"
#include "outbox/queue.hpp"
#include "util/time.hpp"

#include "../outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::sales {
namespace {

class CountEffectsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Arroz', 10)");
  }

  // A local sale with its snapshot; `pending` queues its create row.
  void local_sale(const std::string& id, const std::string& created_at, const std::string& lines, bool pending,
                  std::optional<std::string> synced_at = std::nullopt,
                  std::optional<std::string> first_sent_at = std::nullopt,
                  std::optional<std::string> outcome = std::nullopt) {
    auto c = connect();
    auto sale = c.execute_with("INSERT INTO sales (id, created_at, status, destination, synced_at) VALUES (?, ?, 1, "
                               "'Mesa', ?)",
                               id, created_at, synced_at);
    ASSERT_TRUE(sale.has_value()) << sale.error().text();
    auto effect = c.execute_with(
        "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, outcome, "
        "server_ingredients, first_sent_at) VALUES (?, ?, 'local', ?, ?, ?, '[\"a\"]', ?)",
        id, lines, created_at, outcome ? std::optional<std::string>(created_at) : std::nullopt, outcome,
        first_sent_at);
    ASSERT_TRUE(effect.has_value()) << effect.error().text();
    // A restored sale's stock came back through its return row.
    if (outcome == "restored") {
      exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, ref_type, ref_id, created_at) VALUES ('void_" +
           id + "_a', 'a', 'IN', json_extract('" + lines + "', '$.a'), 'sale_void', '" + id + "', '" + created_at +
           "')");
    }
    if (pending) queue_row("sale", id, "create", nlohmann::json{{"id", id}});
  }

  // The server placed the sale at `seq` (the remote count below stands at
  // 100).
  void placed(const std::string& id, std::int64_t seq) {
    exec("UPDATE sale_stock_effects SET seq = " + std::to_string(seq) + " WHERE sale_id = '" + id + "'");
  }

  // A remote count of "a" to 10, placed at 100, as the kardex records it,
  // then the re-evaluation of the local sales.
  CountSalesOutcome count(const StockCountInfo& info) {
    auto c = connect();
    auto tx = db::Transaction::begin(c);
    EXPECT_TRUE(tx.has_value());
    db::stock::KardexRow row{.id = "adj_count_a", .ingredient_id = "a", .type = "ADJUST", .quantity = "0",
                             .created_at = "2024-05-01T11:00:00Z"};
    row.set_to = 10;
    row.seq = 100;
    if (info.counted_at) row.counted_at = util::to_rfc3339(*info.counted_at);
    if (info.has_effective_stock) row.effective_stock = 10;
    auto recorded = db::stock::record_kardex_row(c, row);
    EXPECT_TRUE(recorded.has_value()) << recorded.error().text();
    auto outcome = apply_count_to_local_sales(c, "a", info, std::chrono::milliseconds(0));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_TRUE(tx->commit().has_value());
    return outcome.value_or(CountSalesOutcome{});
  }
  double stock() { return static_cast<double>(scalar("SELECT CAST(stock * 1000000 AS INTEGER) FROM ingredients")) / 1e6; }
  std::string effect(const std::string& id) {
    auto c = connect();
    auto v = c.query_one("SELECT lines || ' ' || server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
                         [](const db::Row& r) { return r.text(0); }, id);
    return v.value_or("<none>");
  }
};

util::Instant count_at(std::string_view text) { return util::parse_rfc3339(text).value_or(util::Instant{}); }

TEST_F(CountEffectsTest, SalesBeforeTheCountAreAbsorbedOnlyWhileStillPending) {
  local_sale("P", "2024-05-01T09:00:00Z", R"({"a":1,"b":2})", true);
  local_sale("U", "2024-05-01T09:00:00Z", R"({"a":1})", false, "2024-05-01T09:01:00Z");
  // A create that was given up is no longer pending.
  local_sale("D", "2024-05-01T09:00:00Z", R"({"a":1})", true);
  exec("UPDATE outbox SET dead_at = '2024-05-01T09:30:00Z' WHERE entity_id = 'D'");
  auto outcome = count({.has_effective_stock = false, .counted_at = count_at("2024-05-01T10:00:00Z")});
  EXPECT_EQ(outcome, (CountSalesOutcome{0, 0, 1, 0}));
  // The stock leaves P out until the server places it; its lines stay until
  // the server says what it skipped (it may have taken P before the count).
  EXPECT_EQ(effect("P"), R"({"a":1,"b":2} ["a"])");
  EXPECT_EQ(effect("U"), R"({"a":1} ["a"])");
  EXPECT_EQ(effect("D"), R"({"a":1} ["a"])");
  EXPECT_DOUBLE_EQ(stock(), 10);
}

TEST_F(CountEffectsTest, SalesAfterTheCountAreDeductedAgainInOneUpdate) {
  const std::string counted = "2024-05-01T10:00:00Z";
  local_sale("S1", counted, R"({"a":0.1})", true);  // made exactly at the count: after it
  local_sale("S2", "2024-05-01T10:05:00Z", R"({"a":0.2})", false, "2024-05-01T10:06:00Z");
  local_sale("K", "2024-05-01T10:05:00Z", R"({"a":1})", true, std::nullopt, std::nullopt, "kept");
  local_sale("R", "2024-05-01T10:05:00Z", R"({"a":5})", true, std::nullopt, std::nullopt, "restored");
  exec("INSERT INTO count_pending_rededucts VALUES ('old', 'a', 9, 'x')");
  auto outcome = count({.has_effective_stock = false, .counted_at = count_at(counted)});
  EXPECT_DOUBLE_EQ(outcome.quantity_rededucted, 1.3);
  EXPECT_EQ(outcome.sales_rededucted, 3u);
  EXPECT_DOUBLE_EQ(stock(), 8.7);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM count_pending_rededucts"), 0);
}

TEST_F(CountEffectsTest, WithAnEffectiveStockTheServersOrderSettlesASaleItMayHaveHad) {
  local_sale("Sent", "2024-05-01T10:05:00Z", R"({"a":1})", true, std::nullopt, "2024-05-01T10:06:00Z");
  local_sale("Never", "2024-05-01T10:05:00Z", R"({"a":2})", true);
  local_sale("Late", "2024-05-01T10:05:00Z", R"({"a":4})", false, "2024-05-01T10:30:00Z");
  local_sale("Early", "2024-05-01T10:05:00Z", R"({"a":8})", false, "2024-05-01T10:10:00Z");
  // The server had Early when it received the count, and Late after.
  placed("Early", 90);
  placed("Late", 110);
  exec("INSERT INTO count_pending_rededucts VALUES ('old', 'a', 9, 'x')");
  auto outcome = count({.has_effective_stock = true,
                        .counted_at = count_at("2024-05-01T10:00:00Z"),
                        .received_at = count_at("2024-05-01T10:20:00Z")});
  // Nothing waits any more: a sale the server has not placed counts as after
  // the count until it is placed, and the stock follows the place it gets.
  EXPECT_EQ(outcome.rededucts_queued, 0u);
  EXPECT_EQ(outcome.sales_rededucted, 3u);
  EXPECT_DOUBLE_EQ(stock(), 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM count_pending_rededucts"), 0);

  // Placed before the count after all, Sent was in its effective stock.
  {
    auto c = connect();
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(db::stock::place_sale(c, "Sent", 95).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_DOUBLE_EQ(stock(), 4);
}

TEST_F(CountEffectsTest, SkippingAnIngredientInNeitherListWritesNothing) {
  local_sale("P", "2024-05-01T09:00:00Z", R"({"b":1})", true);
  auto c = connect();
  EXPECT_EQ(skip_counted_ingredients(c, "P", {"z"}), false);
  EXPECT_EQ(skip_counted_ingredients(c, "none", {"a"}), false);
  EXPECT_EQ(skip_counted_ingredients(c, "P", {"a", "b"}), true);
  EXPECT_EQ(effect("P"), "{} []");
}

}  // namespace
}  // namespace belmo::sales
