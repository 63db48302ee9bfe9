// The item differences of orders: what an order adds against an old one and
// against what was printed, in 64 bits and held at one line's limit, the
// quantities read from an order's JSON, and the merge of two maps.
#include "sync/order_diff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::sync {
namespace {

using records::Destination;
using records::OrderItem;

// An empty name falls back to the product id. The order id is filled in on purpose: `shown` checks
// that it is gone from a delta line, which would prove nothing if the input never had one.
OrderItem item(std::string product, std::uint16_t quantity, Destination destination = Destination::Mesa,
               std::string name = "") {
  OrderItem i;
  i.product_id = std::move(product);
  i.quantity = quantity;
  i.destination = destination;
  i.order_id = "o1";
  i.product_name = name.empty() ? i.product_id : std::move(name);
  i.station_id = "s1";
  return i;
}

records::Order order(std::vector<OrderItem> items) {
  return records::Order{.id = "o1", .order_number = "7", .items = std::move(items)};
}

// Equality covers product, quantity and destination, so a wrong name or station passes unnoticed
// here; the tea test checks those on the raw lines.
struct Shown {
  std::string product;
  std::uint16_t quantity;
  Destination destination;
  bool operator==(const Shown&) const = default;
};
// GoogleTest finds this by argument-dependent lookup when a matcher fails, so it has to stay in
// the namespace of `Shown`.
void PrintTo(const Shown& s, std::ostream* os) {
  *os << s.quantity << " x " << s.product << " (" << records::destination_text(s.destination) << ")";
}
std::vector<Shown> shown(const std::vector<OrderItem>& items) {
  std::vector<Shown> out;
  for (const auto& i : items) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a vector.
    EXPECT_FALSE(i.order_id.has_value()) << "a delta line carries no orderId";
    out.push_back({i.product_id, i.quantity, i.destination});
  }
  return out;
}

TEST(OrderDiffTest, TheUnprintedDeltaKeysByDestinationWhileTheAdditionsCompareProductsOnly) {
  const auto old_order = order({item("coffee", 2)});
  const auto new_order = order({item("coffee", 3), item("coffee", 1, Destination::Llevar)});

  // Per destination, Mesa goes from 2 to 3 and adds 1, while Llevar has no old quantity and adds
  // its whole 1.
  EXPECT_THAT(shown(unprinted_item_delta(group_items_by_key(old_order.items), new_order.items, {})),
              ::testing::ElementsAre(Shown{"coffee", 1, Destination::Mesa}, Shown{"coffee", 1, Destination::Llevar}));
  // Against the old 2 coffees the 3-unit line adds 1 and the 1-unit Llevar line adds nothing.
  // Comparing totals, 4 against 2, would give 2 instead.
  EXPECT_THAT(shown(order_additions(old_order, new_order).items),
              ::testing::ElementsAre(Shown{"coffee", 1, Destination::Mesa}));
  // Coffee stands on two lines here. A lookup that kept just the 1-unit line as the old quantity
  // would report 2 more for the 3-unit one.
  EXPECT_TRUE(order_additions(new_order, new_order).items.empty());
}

TEST(OrderDiffTest, LinesOfOneKeyCollapseIntoACopyOfTheFirstAndPrintedUnitsAreSubtracted) {
  const std::vector<OrderItem> tea = {item("tea", 2, Destination::Mesa, "Té verde"), item("tea", 1, Destination::Mesa, "otro")};
  QuantityMap printed{{{"tea", "Mesa"}, 1}};

  // The two lines make 2 + 1 = 3 units, less 1 printed leaves 2. The differing names show which
  // line the result was copied from.
  auto lines = unprinted_item_delta({}, tea, printed);

  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].quantity, 2);
  EXPECT_EQ(lines[0].product_name, "Té verde");
  EXPECT_EQ(lines[0].station_id, "s1");

  printed[{"tea", "Mesa"}] = 10;  // printed beyond what the order has: nothing, never negative
  EXPECT_TRUE(unprinted_item_delta({}, tea, printed).empty());
}

// The numbers are chosen to break narrow arithmetic: 39,999 read as a signed 16-bit value is
// -25,537, and 80,000 cut to 16 bits is 14,464 instead of the limit 65,535.
TEST(OrderDiffTest, LargeQuantitiesAreTakenInSixtyFourBitsAndHeldAtOneLinesLimit) {
  // One line raised from 1 to 40,000: a 16-bit difference would go negative.
  EXPECT_THAT(shown(order_additions(order({item("p", 1)}), order({item("p", 40'000)})).items),
              ::testing::ElementsAre(Shown{"p", 39'999, Destination::Mesa}));
  EXPECT_THAT(shown(unprinted_item_delta({{{"p", "Mesa"}, 1}}, {item("p", 40'000)}, {})),
              ::testing::ElementsAre(Shown{"p", 39'999, Destination::Mesa}));
  // Two 40,000-unit lines of one key add up beyond a line: the most a line holds.
  EXPECT_THAT(shown(unprinted_item_delta({}, {item("p", 40'000), item("p", 40'000)}, {})),
              ::testing::ElementsAre(Shown{"p", 65'535, Destination::Mesa}));
}

TEST(OrderDiffTest, MergeKeepsTheLargerValueOfEachKey) {
  // A is in both maps and stays at 3, not the sum 4, so merging the same printed units again does
  // not count them twice. B is in one map and is taken as it is.
  const QuantityMap merged = merge_printed_maps({{{"A", "Mesa"}, 3}}, {{{"A", "Mesa"}, 1}, {{"B", "Mesa"}, 2}});
  EXPECT_EQ(merged, (QuantityMap{{{"A", "Mesa"}, 3}, {{"B", "Mesa"}, 2}}));
}

TEST(OrderDiffTest, ItemQuantitiesFromJsonReadWholeIntegersOrNothing) {
  struct Case {
    const char* json;
    std::optional<QuantityMap> expected;
  };
  // An empty map means the order has no items; nullopt means the quantities could not be read.
  // Negative whole numbers count, so a is 2 - 1 = 1, and a missing destination becomes the key "".
  // One bad item voids the whole result, even beside a good one. 18446744073709551615 is whole but
  // exceeds a signed 64-bit integer.
  const std::vector<Case> cases = {
      {R"({"items": []})", QuantityMap{}},
      {R"({"items": [{"productId": "a", "quantity": 2, "destination": "Mesa"},
                     {"productId": "a", "quantity": -1, "destination": "Mesa"},
                     {"productId": "b", "quantity": 1}]})",
       QuantityMap{{{"a", "Mesa"}, 1}, {{"b", ""}, 1}}},
      {R"({"items": [{"productId": "a", "quantity": 1.5}]})", std::nullopt},
      {R"({"items": [{"productId": "a", "quantity": 18446744073709551615}]})", std::nullopt},
      {R"({"items": [{"productId": "a", "quantity": "1"}]})", std::nullopt},
      {R"({"items": [{"quantity": 1}, {"productId": "b", "quantity": 1}]})", std::nullopt},
      {R"({"orderNumber": "7"})", std::nullopt},
      {R"({"items": {}})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(item_quantities_from_json(nlohmann::json::parse(c.json)), c.expected) << c.json;
  }
}

TEST(OrderDiffTest, TheHeaderCopyIsTheCreationFormOfTheOrder) {
  auto o = order({item("p1", 2, Destination::Llevar)});
  o.created_at = "2027-01-15T08:00:00+00:00";
  o.customer_id = "c1";
  o.kitchen_note = "sin azúcar";
  o.details = records::OrderDetails{"t1"};
  // The first member is the order id, which the creation form of a payment does not have: {"o1",
  // 3, 5000, "caja"} becomes {3, 5000, "caja"}.
  o.payments = std::vector<records::OrderPayments>{{"o1", 3, 5000, "caja"}};

  const records::OrderCreate form = order_header_copy(o);

  EXPECT_EQ(form.id, "o1");
  EXPECT_EQ(form.created_at, o.created_at);
  EXPECT_EQ(form.customer_id, "c1");
  EXPECT_EQ(form.kitchen_note, "sin azúcar");
  EXPECT_EQ(form.details, o.details);
  // The item keeps product, quantity and destination; the name, station and order id that `item`
  // filled in have no place in this form.
  EXPECT_EQ(form.items, (std::vector<records::OrderItemCreate>{{"p1", 2, Destination::Llevar}}));
  EXPECT_EQ(form.payments, (std::vector<records::OrderPaymentsCreate>{{3, 5000, "caja"}}));
}

}  // namespace
}  // namespace belmo::sync
