/*
 * Checks the selection rules that decide which local sales go back into the queue. Plain id lists
 * are turned into sales, the selection returns pointers into that list, and the pointers are
 * turned back into ids for comparison. The id filter and the test for order sales charged
 * elsewhere are also checked on their own.
 */
#include "records/sale_selection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmo::records {
namespace {

using Ids = std::vector<std::string>;

TEST(SaleSelection, IdsNotInKeepsOrderAndDuplicates) {
  struct Case {
    Ids ids;
    Ids excluded;
    Ids expected;
  };
  // Removing b from a, b, a, c leaves a, a, c: repeats survive and nothing is sorted. Excluded ids
  // that do not occur, or occur twice, change nothing.
  const std::vector<Case> cases = {
      {{"a", "b", "a", "c"}, {"b"}, {"a", "a", "c"}},
      {{"a", "b", "a", "c"}, {}, {"a", "b", "a", "c"}},
      {{"a", "b"}, {"a", "b", "z"}, {}},
      {{}, {"a"}, {}},
      {{"c", "a", "b"}, {"x", "x"}, {"c", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_not_in(c.ids, c.excluded), c.expected);
}

// Only the id is set, and the other members keep their defaults.
std::vector<Sale> sales_with_ids(const Ids& ids) {
  std::vector<Sale> sales;
  for (const auto& id : ids) sales.push_back(Sale{.id = id});
  return sales;
}

// Reads through the pointers, so the list of sales they point into must still be alive.
Ids ids_of(const std::vector<const Sale*>& selected) {
  Ids out;
  for (const Sale* sale : selected) out.push_back(sale->id);
  return out;
}

TEST(SaleSelection, SalesToRequeue) {
  struct Case {
    const char* name;
    Ids sales;
    Ids missing;
    IdSet queued;
    IdSet own;
    Ids expected;
  };
  // A sale is selected when its id is missing, not queued and, if it starts with "order-", also in
  // own. So order-7 stays out with an empty own set, while s-1 needs no such entry. The result
  // follows the order of the sales, not that of the missing ids.
  const std::vector<Case> cases = {
      {"order sale without own sales to vouch for it stays out", {"order-7", "s-1"}, {"order-7", "s-1"}, {}, {}, {"s-1"}},
      {"own order sale goes back, in the order given", {"order-7", "s-1"}, {"s-1", "order-7"}, {}, {"order-7"},
       {"order-7", "s-1"}},
      {"order sale of another till", {"order-7", "order-8"}, {"order-7", "order-8"}, {}, {"order-7"}, {"order-7"}},
      {"already queued", {"s-1", "s-2", "s-3"}, {"s-1", "s-2", "s-3"}, {"s-2"}, {}, {"s-1", "s-3"}},
      {"only missing ones", {"s-1", "s-2"}, {"s-2"}, {}, {}, {"s-2"}},
      {"missing id no local sale has", {"s-1"}, {"s-9"}, {}, {}, {}},
      {"no missing ids", {"s-1", "s-2"}, {}, {}, {}, {}},
      {"no local sales", {}, {"s-1"}, {}, {}, {}},
      // Only the exact prefix makes an order sale.
      {"look-alikes are ordinary sales", {"order7", "Order-7", "xorder-7"}, {"order7", "Order-7", "xorder-7"}, {}, {},
       {"order7", "Order-7", "xorder-7"}},
      {"a sale listed twice is selected twice", {"s-1", "s-1"}, {"s-1"}, {}, {}, {"s-1", "s-1"}},
  };
  for (const auto& c : cases) {
    // Kept in a named variable because the selected pointers refer to its elements.
    const auto sales = sales_with_ids(c.sales);
    const auto selected = sales_to_requeue(sales, c.missing, c.queued, c.own);
    EXPECT_EQ(ids_of(selected), c.expected) << c.name;
    for (const Sale* sale : selected) {
      // Equal ids would not reveal a copied sale, so each address must lie inside the original
      // list.
      EXPECT_TRUE(sale >= sales.data() && sale < sales.data() + sales.size()) << c.name << ": not a reference";
    }
  }
}

// An order sale counts as charged elsewhere unless its own id is in the set. "s-1" and "order",
// which lacks the hyphen, are not order sales, so the empty set does not matter for them.
TEST(SaleSelection, OrderSaleChargedElsewhere) {
  EXPECT_TRUE(is_order_sale_charged_elsewhere("order-1", {}));
  EXPECT_TRUE(is_order_sale_charged_elsewhere("order-1", {"order-2"}));
  EXPECT_FALSE(is_order_sale_charged_elsewhere("order-1", {"order-1"}));
  EXPECT_FALSE(is_order_sale_charged_elsewhere("s-1", {}));
  EXPECT_FALSE(is_order_sale_charged_elsewhere("order", {}));
}

}  // namespace
}  // namespace belmo::records
