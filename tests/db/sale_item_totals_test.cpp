/*
 * Checks how a sale line's total is derived from its unit price and quantity, first one row at a
 * time and then through the overload that takes a whole vector. The single-row cases fix the
 * arithmetic at both ends of the 32-bit range, and the vector cases fix the copied columns, the
 * row order and the empty input.
 */
#include "db/sale_item_totals.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace belmo::db {
namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

TEST(SaleItemTotals, TotalIsUnitPriceTimesQuantityHeldAtTheLargestTotal) {
  struct Case {
    std::uint32_t unit_price;
    std::uint16_t quantity;
    std::uint32_t total;
  };
  const std::vector<Case> cases = {
      {2500, 3, 7500},
      {2500, 0, 0},
      {0, 65535, 0},
      {65537, 65535, kMaxU32},  // exactly 2^32 - 1
      {65537, 65534, 4'294'901'758u},
      {kMaxU32, 2, kMaxU32},   // beyond 32 bits: not wrapped to a small total
      {kMaxU32, 65535, kMaxU32},
  };
  for (const auto& c : cases) {
    // The columns not named here keep their defaults, since the total depends on price and
    // quantity alone.
    const SaleItemRow row{.product_unit_price = c.unit_price, .quantity = c.quantity};
    EXPECT_EQ(sale_item_with_total(row).total_price, c.total) << c.unit_price << " x " << c.quantity;
  }
}

TEST(SaleItemTotals, EveryColumnIsCopiedInRowOrder) {
  const std::vector<SaleItemRow> rows = {
      {.id = "it1", .product_id = "p1", .product_name = "Café", .product_unit_price = 2500, .quantity = 3,
       .sale_id = "s1", .status = 1},
      {.id = "it2", .product_id = "p2", .product_name = "", .product_unit_price = 900, .quantity = 1, .sale_id = "s1",
       .status = 0},
  };
  const auto items = sale_item_with_total(rows);
  // A wrong size has to stop the test here, because the lines below index the result.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (records::SaleItem{.id = "it1", .product_id = "p1", .product_name = "Café",
                                          .product_unit_price = 2500, .total_price = 7500, .quantity = 3,
                                          .sale_id = "s1", .status = 1}));
  EXPECT_EQ(items[1], (records::SaleItem{.id = "it2", .product_id = "p2", .product_name = "",
                                          .product_unit_price = 900, .total_price = 900, .quantity = 1,
                                          .sale_id = "s1", .status = 0}));
  // The vector type is spelled out because a bare {} could also initialise a single SaleItemRow.
  EXPECT_TRUE(sale_item_with_total(std::vector<SaleItemRow>{}).empty());
}

}  // namespace
}  // namespace belmo::db
