/*
 * Checks the conversions between order, legacy sale and history records, and the ordering of
 * products by their code. The conversions copy values as they are and keep the order of the input.
 * The product ordering first turns each code into an integer key and then sorts stably by it, so
 * products with equal keys stay in the order they came in.
 */
#include "records/conversions.hpp"
#include "records/product_order.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

TEST(RecordConversions, ItemsTakeTheOrdersIdAndKeepEverythingElse) {
  // Has an order id of its own and every other field filled, so the test shows both that the id is
  // replaced and that nothing else is lost. The second item has no order id and must receive one.
  const OrderItem with_station{.product_id = "p1",
                               .quantity = 2,
                               .order_id = "o-9",
                               .destination = Destination::Llevar,
                               .product_name = "Café",
                               .product_price = 3500,
                               .station_id = "st1",
                               .station_name = "Barra",
                               .station_type = "bar",
                               .printer = "EPSON"};
  const OrderItem without_order{.product_id = "p2", .quantity = 1, .product_name = "Pan", .product_price = 900};
  const std::vector<OrderItem> items = {with_station, without_order};

  const auto out = items_with_order_id(items, "o-1");
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].order_id, std::optional<std::string>("o-1"));
    OrderItem expected = items[i];
    expected.order_id = "o-1";
    EXPECT_EQ(out[i], expected) << i;
  }
  EXPECT_EQ(items[0].order_id, std::optional<std::string>("o-9"));  // the input is left as it was
  EXPECT_TRUE(items_with_order_id({}, "o-1").empty());
}

TEST(RecordConversions, LegacyLinesBecomeHistoryItemsInOrder) {
  // Extreme values show that nothing is narrowed or recomputed on the way. The second line makes
  // the latter plain: with quantity 0 and price 900 its total is still 1800.
  const std::vector<LegacySaleLine> lines = {
      {.id = "l1", .history_id = "h1", .product_id = "p1", .product_name = "Café", .quantity = 65535,
       .price = std::numeric_limits<std::int64_t>::min(), .total = std::numeric_limits<std::int64_t>::max(),
       .discount = 5},
      {.id = "l2", .history_id = "h1", .product_id = "p2", .product_name = "", .quantity = 0, .price = 900,
       .total = 1800},
  };
  const auto items = history_item_from_legacy_sale(lines);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, "l1");
  EXPECT_EQ(items[0].quantity, 65535);
  EXPECT_EQ(items[0].product_id, "p1");
  EXPECT_EQ(items[0].product_name, "Café");
  EXPECT_EQ(items[0].price, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(items[0].total, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(history_sale_item_to_json(items[1]),
            R"({"id":"l2","quantity":0,"productId":"p2","productName":"","total":1800,"price":900})");
  EXPECT_TRUE(history_item_from_legacy_sale({}).empty());
}

TEST(ProductOrder, CodeKeys) {
  // The key of every code that is not a plain decimal number in range. Being the smallest 32-bit
  // value, it sorts such codes before the numeric ones.
  constexpr std::int32_t kNone = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::optional<std::string> code;
    std::int32_t key;
  };
  // One sign and leading zeros are accepted, but spaces, fractions and exponents are not. A value
  // out of range is treated as non-numeric rather than clamped: 2147483647 is its own key, while
  // 2147483648 gets kNone.
  const std::vector<Case> cases = {
      {std::nullopt, kNone},     {"", kNone},
      {"0", 0},                  {"-0", 0},
      {"+7", 7},                 {"007", 7},
      {"-5", -5},                {"2147483647", 2147483647},
      {"-2147483647", -2147483647}, {"2147483648", kNone},
      {"-2147483649", kNone},    {"3000000000", kNone},
      {"99999999999999999999", kNone}, {"A1", kNone},
      {"1A", kNone},             {" 1", kNone},
      {"1 ", kNone},             {"1.5", kNone},
      {"1e3", kNone},            {"+", kNone},
      {"-", kNone},              {"+-1", kNone},
      {"--1", kNone},            {"0x10", kNone},
      {"١٢", kNone},  // digits of another script are not decimal digits here
  };
  for (const auto& c : cases) EXPECT_EQ(product_code_key(c.code), c.key) << c.code.value_or("(none)");
}

std::vector<Product> products_with_codes(const std::vector<std::optional<std::string>>& codes) {
  std::vector<Product> out;
  // The id records the starting position, so the expected ids read as a permutation of the input.
  for (std::size_t i = 0; i < codes.size(); ++i) out.push_back(Product{.id = fmt::format("p{}", i), .code = codes[i]});
  return out;
}

std::vector<std::string> ids_of(const std::vector<Product>& products) {
  std::vector<std::string> out;
  for (const auto& p : products) out.push_back(p.id);
  return out;
}

TEST(ProductOrder, NonNumericCodesFirstInTextOrderThenNumericByValue) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> codes;  // in the text order the query gives
    std::vector<std::string> expected_ids;
  };
  // In the mixed case the keys are kNone, -5, 10, 2, kNone, kNone. The three non-numeric codes p0,
  // p4 and p5 come first in their given order, then p1, p3 and p2 by value. The code -2147483648
  // is a valid number whose key equals kNone, so it ties with "A" and keeps its place.
  const std::vector<Case> cases = {
      {"mixed codes", {"", "-5", "10", "2", "3000000000", "A1"}, {"p0", "p4", "p5", "p1", "p3", "p2"}},
      {"equal values keep text order", {"07", "7"}, {"p0", "p1"}},
      {"absent codes are non-numeric", {std::nullopt, "1", std::nullopt}, {"p0", "p2", "p1"}},
      {"smallest value ties with the non-numeric ones", {"-2147483648", "A", "-1"}, {"p0", "p1", "p2"}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) {
    auto products = products_with_codes(c.codes);
    sort_products_by_code(products);
    EXPECT_EQ(ids_of(products), c.expected_ids) << c.name;

    // The comparison alone, with any stable sort, gives the same order.
    auto again = products_with_codes(c.codes);
    // Stability is required here, because the comparison treats equal keys as ties and does not
    // look at the text of the codes.
    std::stable_sort(again.begin(), again.end(), product_code_order);
    EXPECT_EQ(ids_of(again), c.expected_ids) << c.name;
  }
}

}  // namespace
}  // namespace belmo::records
