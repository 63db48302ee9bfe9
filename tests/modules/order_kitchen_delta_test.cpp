// The kitchen's view of an edited order: only lines added or raised.
#include "modules/orders/kitchen_delta.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace belmo {
namespace {

using records::Destination;
using records::Order;
using records::OrderItem;

// Builds one order line. The order id is always "o1", which lets the second test see whether the
// delta keeps or drops it. Name and price are fixed, so lines differ by product, quantity and
// destination alone.
OrderItem line(std::string product, std::uint16_t quantity, Destination destination = Destination::Mesa) {
  OrderItem item;
  item.product_id = std::move(product);
  item.quantity = quantity;
  item.order_id = "o1";
  item.destination = destination;
  item.product_name = "Producto";
  item.product_price = 1000;
  return item;
}

// Wraps lines in an order whose id, time and number are fixed; the second test expects exactly
// these back in the head of the delta. Fields not named here keep their defaults.
Order order_with(std::vector<OrderItem> items) {
  return Order{.id = "o1", .created_at = "2025-03-14T08:00:00+00:00", .order_number = "7", .items = std::move(items)};
}

TEST(OrderKitchenDeltaTest, OnlyWhatWasAddedOrRaisedGoesToTheKitchen) {
  struct Case {
    const char* name;
    std::vector<OrderItem> before;
    std::vector<OrderItem> after;
    // (product, quantity) of the delta's lines
    std::vector<std::pair<std::string, std::uint16_t>> printed;
  };
  // A raised line prints the difference: 2 to 5 gives 3. From 1 to 40000 gives 39999, which a
  // signed 16-bit number (at most 32767) could not hold. With 1 and 9 before and 3 after, the
  // first line decides and 3 - 1 = 2 is printed; counting the 9 would print nothing.
  const Case cases[] = {
      {"raised 2 to 5", {line("p1", 2)}, {line("p1", 5)}, {{"p1", 3}}},
      {"raised past 16 bits of difference", {line("p1", 1)}, {line("p1", 40000)}, {{"p1", 39999}}},
      {"lowered", {line("p1", 5)}, {line("p1", 2)}, {}},
      {"unchanged", {line("p1", 5)}, {line("p1", 5)}, {}},
      {"removed", {line("p1", 5), line("p2", 1)}, {line("p1", 5)}, {}},
      {"new product whole", {line("p1", 1)}, {line("p2", 4), line("p1", 1)}, {{"p2", 4}}},
      {"only the destination changed", {line("p1", 2, Destination::Mesa)}, {line("p1", 2, Destination::Llevar)}, {}},
      {"a product listed twice before: its first line counts", {line("p1", 1), line("p1", 9)}, {line("p1", 3)},
       {{"p1", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Order delta = orders::order_kitchen_delta(order_with(c.before), order_with(c.after));
    std::vector<std::pair<std::string, std::uint16_t>> printed;
    // Reduced to product and quantity, the lines are compared as a sequence, so their order counts
    // as well.
    for (const auto& item : delta.items) printed.emplace_back(item.product_id, item.quantity);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST(OrderKitchenDeltaTest, TheHeadComesFromTheFirstReadAndTheRestFromTheSecond) {
  Order before = order_with({line("p1", 1)});
  Order after = order_with({line("p1", 3), line("p2", 1)});
  // These three head fields are given values that differ from those of the first read, so the
  // expectations below show which of the two reads each came from.
  after.id = "other";
  after.created_at = "2030-01-01T00:00:00+00:00";
  after.order_number = "99";
  after.destination = Destination::Delivery;
  after.details = records::OrderDetails{"t1"};
  after.note = "nota";
  after.kitchen_note = "sin sal";
  after.customer_id = "c1";
  after.payments = std::vector<records::OrderPayments>{{"o1", 3, std::nullopt, std::nullopt}};

  const Order delta = orders::order_kitchen_delta(before, after);
  EXPECT_EQ(delta.id, "o1");
  EXPECT_EQ(delta.created_at, "2025-03-14T08:00:00+00:00");
  EXPECT_EQ(delta.order_number, "7");
  EXPECT_EQ(delta.destination, Destination::Delivery);
  EXPECT_EQ(delta.details, after.details);
  EXPECT_EQ(delta.note, "nota");
  EXPECT_EQ(delta.kitchen_note, "sin sal");
  EXPECT_EQ(delta.customer_id, "c1");
  EXPECT_EQ(delta.payments, after.payments);
  // p1 went from 1 to 3 and p2 is new, so both lines are in the delta.
  ASSERT_EQ(delta.items.size(), 2u);
  // A raised line loses its orderId; a new one goes in as it is.
  EXPECT_EQ(delta.items[0].order_id, std::nullopt);
  // Compared as a whole record: the new line keeps its order id "o1", unlike the raised one.
  EXPECT_EQ(delta.items[1], after.items[1]);
}

}  // namespace
}  // namespace belmo
