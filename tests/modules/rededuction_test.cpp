// The re-deduction of the sales that reached the server after its
// ingredient list was read, on the business "biz-1" of the outbox fixture
// with products, recipes and sales stored by hand.
#include "outbox/outbox_fixture.hpp"

#include "modules/stock_movements/rededuction.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>

namespace belmo::stock_movements {
namespace {

using ::testing::HasSubstr;
using ReadKind = IngredientReadTime::Kind;

// The moment the ingredient list was read. Every time in these tests is an offset from it,
// negative for before.
const util::Instant kRead = util::parse_rfc3339("2027-02-01T12:00:00+00:00").value();

// Written to the microsecond because some cases lie only 1 µs from the read, which whole seconds
// would lose.
std::string read_at(std::chrono::microseconds after_read) { return util::to_rfc3339_micros_z(kRead + after_read); }

TEST(ReachedServerAfterRead, TheReadTimeRules) {
  using std::chrono::microseconds;
  // The times are kept as text, as the function receives them, so that a case can hold one that
  // doesn't parse.
  struct Case {
    const char* name;
    ReadKind kind;
    std::optional<std::string> received;
    std::optional<std::string> committed;
    bool qualifies;
  };
  // With an exact read time, a readable commit time decides alone and must be strictly later: 0 µs
  // fails, 1 µs passes. The receipt time counts only when there is no such commit time. An
  // approximate read time looks at the receipt alone and wants a margin: 500,000 µs is too little,
  // 1,000,000 µs is enough.
  const std::vector<Case> cases = {
      {"exact, committed at the read", ReadKind::Exact, std::nullopt, read_at(microseconds(0)), false},
      {"exact, read 1 µs before committed", ReadKind::Exact, std::nullopt, read_at(microseconds(1)), true},
      {"exact, committed before though received after", ReadKind::Exact, read_at(microseconds(5'000'000)),
       read_at(microseconds(-1)), false},
      {"exact, received after, no committed", ReadKind::Exact, read_at(microseconds(1)), std::nullopt, true},
      {"exact, unreadable committed counts as absent", ReadKind::Exact, read_at(microseconds(1)), "yesterday", true},
      {"exact, no times", ReadKind::Exact, std::nullopt, std::nullopt, false},
      {"approximate, received 0.5 s after", ReadKind::Approximate, read_at(microseconds(500'000)), std::nullopt, false},
      {"approximate, received 1 s after", ReadKind::Approximate, read_at(microseconds(1'000'000)), std::nullopt, true},
      {"approximate ignores committed", ReadKind::Approximate, std::nullopt, read_at(microseconds(5'000'000)), false},
      {"no read time", ReadKind::None, read_at(microseconds(5'000'000)), read_at(microseconds(5'000'000)), false},
  };
  for (const Case& c : cases) {
    // kRead is passed for ReadKind::None as well, so it is the kind, not an absent instant, that
    // turns that case down.
    EXPECT_EQ(reached_server_after_read({"s", c.received, c.committed, {}}, {c.kind, kRead}), c.qualifies) << c.name;
  }
}

// Every ingredient starts at 10 and every sale has the same two items, so an expected stock is 10
// less the per-sale amounts worked out in SetUp.
class RedeductionTest : public outbox::test::OutboxConnectionTest {
 protected:
  void SetUp() override {
    OutboxConnectionTest::SetUp();
    // i1, i2, i4 are new; i3 was here before. Per sale of p1 x2 and p2 x2:
    // i1 2*0.5 + 2*0.25 = 1.5, i2 2, i3 2, i4 0.0000004 (rounds to 0).
    for (const char* id : {"i1", "i2", "i3", "i4"}) {
      ASSERT_TRUE(db_.execute_with("INSERT INTO ingredients (id, name, stock) VALUES (?, ?, 10)", id, id));
    }
    insert_product("p1");
    insert_product("p2");
    // i1 is in both recipes, so its amounts must be summed across products before they are
    // deducted.
    ASSERT_TRUE(db_.execute("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES "
                            "('p1', 'i1', 0.5), ('p1', 'i3', 1), ('p2', 'i1', 0.25), ('p2', 'i2', 1), "
                            "('p2', 'i4', 0.0000002)"));
  }
  // Writes no sale_stock_effects row, so a sale has one beforehand only where a test inserts it.
  // Item ids join the sale and the product, as in "s1p1", which keeps them distinct between sales.
  void sale(const std::string& id, int status = 1) {
    ASSERT_TRUE(db_.execute_with("INSERT INTO sales (id, created_at, status, destination) VALUES (?, ?, ?, 'local')",
                                 id, util::to_rfc3339(kRead), status));
    for (const char* product : {"p1", "p2"}) {
      ASSERT_TRUE(db_.execute_with("INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES (?, ?, 2, ?)",
                                   id + product, product, id));
    }
  }
  // Committed 5 s after the read with no receipt time, which qualifies under the exact read time
  // that run() passes. `skipped` holds the quantities the server did not deduct, by ingredient.
  static ServerSaleRead late(std::string id, records::QuantityMap skipped = {}) {
    return {std::move(id), std::nullopt, read_at(std::chrono::seconds(5)), std::move(skipped)};
  }
  // `fresh` names the ingredients that are new here. i3 is left out by default, which is why its
  // stock stays at 10 although p1 uses it.
  void run(std::vector<ServerSaleRead> sales, std::set<std::string> fresh = {"i1", "i2", "i4"}) {
    rededuct_sales_after_snapshot(sales, {ReadKind::Exact, kRead}, fresh);
  }
  // A failed read or a missing ingredient gives -999, which no expected stock equals.
  double stock(const std::string& id) {
    return db_.query_one("SELECT stock FROM ingredients WHERE id = ?", [](const db::Row& r) { return r.real(0); }, id)
        .value_or(-999);
  }
  // One string shows all four stocks in a single failure message. The space after the last figure
  // is part of the expected text.
  std::string stocks() {
    std::string out;
    for (const char* id : {"i1", "i2", "i3", "i4"}) out += fmt::format("{}={} ", id, stock(id));
    return out;
  }
  // Gives lines, source and server_ingredients in that order. Both a missing row and a failed
  // query come back as nullopt.
  std::optional<std::tuple<std::string, std::string, std::string>> effect(const std::string& sale) {
    return db_
        .query_optional("SELECT lines, source, server_ingredients FROM sale_stock_effects WHERE sale_id = ?",
                        [](const db::Row& r) { return std::tuple{r.text(0), r.text(1), r.text(2)}; }, sale)
        .value_or(std::nullopt);
  }
  std::string summary_line() {
    return "Full resync: 1 venta(s) llegaron al servidor después de leer los insumos; se descontaron de los insumos "
           "nuevos";
  }
};

TEST_F(RedeductionTest, ALateSaleDeductsItsRecipesFromTheNewIngredientsOnce) {
  sale("s1");
  // The second sale was committed 5 s before the read, so the list already reflects it; the
  // summary counts one sale, not two.
  run({late("s1"), {"early", std::nullopt, read_at(std::chrono::seconds(-5)), {}}});
  EXPECT_EQ(stocks(), "i1=8.5 i2=8 i3=10 i4=10 ");
  // `lines` keeps what was deducted here. The other recipe ingredients go to server_ingredients:
  // i3 because it isn't new, i4 because its amount rounds to 0.
  EXPECT_EQ(effect("s1"), std::tuple(std::string(R"({"i1":1.5,"i2":2.0})"), std::string("local"),
                                     std::string(R"(["i3","i4"])")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE deducted_at <> ''"), 1);
  EXPECT_THAT(output().plain_lines(util::log::Stream::Out), ::testing::Contains(summary_line()));

  // Without this, the first run's summary would still be in the output and the last check would
  // fail.
  output().clear();
  run({late("s1")});
  EXPECT_EQ(stocks(), "i1=8.5 i2=8 i3=10 i4=10 ") << "a rerun deducts nothing";
  EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("Full resync")));
}

TEST_F(RedeductionTest, WhatTheServerSkippedOrTheSaleAlreadyDeductedIsLeftAlone) {
  sale("s1");
  sale("s2");
  // s2 deducted i1 when it was recorded here, and the server took i9.
  ASSERT_TRUE(db_.execute("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, server_ingredients) "
                          "VALUES ('s2', '{\"i1\":1.5}', 'awaiting_server', 'then', '[\"i2\",\"i9\"]')"));
  // The server skipped i2 for s1, and s2 already has i1 in its lines. Each sale therefore has one
  // ingredient left to deduct: i1 for s1, i2 for s2.
  run({late("s1", {{"i2", 2}}), late("s2")});
  // The same figures as for one whole sale: 10 - 1.5 from s1 and 10 - 2 from s2. Deducting s2's i1
  // again would leave 7.
  EXPECT_EQ(stocks(), "i1=8.5 i2=8 i3=10 i4=10 ");
  EXPECT_EQ(effect("s1"), std::tuple(std::string(R"({"i1":1.5})"), std::string("local"),
                                     std::string(R"(["i3","i4"])")))
      << "a skipped ingredient is neither deducted nor the server's";
  // The stored effect is merged, not replaced: i2 moves from the server's list to the lines, i9
  // stays, i3 and i4 join it, and the source becomes "local".
  EXPECT_EQ(effect("s2"), std::tuple(std::string(R"({"i1":1.5,"i2":2.0})"), std::string("local"),
                                     std::string(R"(["i3","i4","i9"])")));
  // The first deduction's time is kept when more lines are added later.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id = 's2' AND deducted_at = 'then'"), 1);
}

TEST_F(RedeductionTest, SalesThatAreNotActiveOrAlreadyGivenBackAreUntouched) {
  sale("voided", 0);
  sale("restored");
  ASSERT_TRUE(db_.execute("INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at) "
                          "VALUES ('restored', '{}', 'local', 'then', 'later')"));
  // "unknown" has no row in sales, "voided" has status 0 and "restored" has its restored_at set.
  // Each is passed over without an error.
  run({late("voided"), late("restored"), late("unknown")});
  // None of the new ingredients is in any late sale's recipes.
  sale("s1");
  // s1 would qualify by its time and status, but with nothing to deduct it gets no effect row, not
  // even one listing the server's ingredients.
  run({late("s1")}, {"i3-new"});
  EXPECT_EQ(stocks(), "i1=10 i2=10 i3=10 i4=10 ");
  EXPECT_FALSE(effect("voided").has_value());
  EXPECT_FALSE(effect("s1").has_value());
  EXPECT_EQ(effect("restored"), std::tuple(std::string("{}"), std::string("local"), std::string("[]")));
  EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("Full resync")));
  EXPECT_EQ(output().err(), "");
}

TEST_F(RedeductionTest, AFailureStopsAndKeepsTheSalesAlreadyTreated) {
  sale("s1");
  sale("s2");
  // Refuses the effect row of s2 alone, so s1, treated first, goes through.
  ASSERT_TRUE(db_.execute("CREATE TRIGGER refuse_s2 BEFORE INSERT ON sale_stock_effects WHEN NEW.sale_id = 's2' "
                          "BEGIN SELECT RAISE(ABORT, 'no'); END"));
  run({late("s1"), late("s2")});
  // Had s2's stock change outlived its refused effect row, i1 would stand at 7 and i2 at 6.
  EXPECT_EQ(stocks(), "i1=8.5 i2=8 i3=10 i4=10 ") << "s2's deduction rolled back";
  EXPECT_TRUE(effect("s1").has_value());
  EXPECT_THAT(output().err(),
              HasSubstr("Full resync: no se pudieron descontar las ventas posteriores a la lectura de insumos: "));
  // A run that stops on a failure prints no summary, even though s1 was deducted and stays so.
  EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("Full resync:")));
}

}  // namespace
}  // namespace belmo::stock_movements
