/*
 * Checks how stock quantities are rounded and how maps of them are read from JSON. Reading filters
 * out what is not a positive number, while rounding a map that already exists keeps every entry.
 */
#include "records/stock_quantities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

namespace belmo::records {
namespace {

using Json = nlohmann::json;

// 0.0000005 is half a step of the sixth decimal and moves away from zero to 0.000001, its negative
// to -0.000001, while 0.0000004 falls to 0.
TEST(StockQuantities, RoundingKeepsSixDecimalsAndRoundsHalvesAwayFromZero) {
  struct Case {
    double in;
    double out;
  };
  const std::vector<Case> cases = {
      {0.1234567, 0.123457}, {0.0000004, 0.0},        {0.0000005, 0.000001}, {-0.0000005, -0.000001},
      {2.0000004, 2.0},      {1.5, 1.5},              {-2.0, -2.0},          {0.0, 0.0},
      {123456.7890125, 123456.789013},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(rounded_quantity(c.in), c.out) << c.in;
  // Scaling the largest quantities would overflow: they stay as they are.
  const double huge = std::numeric_limits<double>::max();
  EXPECT_EQ(rounded_quantity(huge), huge);
  EXPECT_EQ(rounded_quantity(-huge), -huge);
}

// The sign is tested before rounding. A text such as "3" is not converted, and input that is no
// object gives an empty map rather than an error.
TEST(StockQuantities, ReadingAMapKeepsOnlyPositiveNumbersRounded) {
  struct Case {
    const char* input;
    QuantityMap expected;
  };
  const std::vector<Case> cases = {
      {R"({"i1": 0.1234567, "i2": 0, "i3": -2, "i4": "3", "i5": 2})", {{"i1", 0.123457}, {"i5", 2.0}}},
      // Greater than zero, so entered, though it rounds to 0.
      {R"({"i1": 0.0000004, "i2": 0.0000005})", {{"i1", 0.0}, {"i2", 0.000001}}},
      {R"({"b": null, "c": true, "d": [1], "e": {"x": 1}, "a": 18446744073709551615})",
       {{"a", 18446744073709551615.0}}},
      {R"({"z": 1, "a": 2})", {{"a", 2.0}, {"z", 1.0}}},
      {R"({})", {}},
      {R"([1, 2])", {}},
      {R"("i1")", {}},
      {R"(5)", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    const QuantityMap got = quantity_map_from_json(Json::parse(c.input));
    // Equal sizes plus the presence of each expected key rule out extra entries. ASSERT stops
    // before at, which would throw on a missing key.
    ASSERT_EQ(got.size(), c.expected.size()) << c.input;
    for (const auto& [id, quantity] : c.expected) {
      ASSERT_TRUE(got.contains(id)) << c.input << " " << id;
      EXPECT_DOUBLE_EQ(got.at(id), quantity) << c.input << " " << id;
    }
  }
}

// s2 is empty, s3 has only a negative quantity and s4 is no object, so none of them appears; s0
// stays with i9 after losing i8.
TEST(StockQuantities, BatchReplySplitsBySaleAndDropsSalesWithNothingLeft) {
  const auto per_sale = skipped_by_count_per_sale(
      Json::parse(R"({"s1": {"i1": 1.5}, "s2": {}, "s3": {"i2": -1}, "s4": 7, "s0": {"i9": 0.25, "i8": "x"}})"));
  EXPECT_EQ(per_sale, (QuantitiesBySale{{"s0", {{"i9", 0.25}}}, {"s1", {{"i1", 1.5}}}}));

  // An absent reply, null, a wrong kind and an empty object all mean that nothing was skipped.
  for (const std::optional<Json>& nothing :
       {std::optional<Json>{}, std::optional<Json>{Json(nullptr)}, std::optional<Json>{Json::array({1})},
        std::optional<Json>{Json("s1")}, std::optional<Json>{Json::object()}}) {
    EXPECT_TRUE(skipped_by_count_per_sale(nothing).empty()) << (nothing ? nothing->dump() : "absent");
  }
}

TEST(StockQuantities, RoundingAWholeMapKeepsZeroAndNegativeQuantities) {
  const QuantityMap rounded = round_quantities({{"i1", -0.0000005}, {"i2", 2.0000004}, {"i3", 0.0}, {"i4", -3.25}});
  ASSERT_EQ(rounded.size(), 4u);
  EXPECT_DOUBLE_EQ(rounded.at("i1"), -0.000001);
  EXPECT_DOUBLE_EQ(rounded.at("i2"), 2.0);
  EXPECT_DOUBLE_EQ(rounded.at("i3"), 0.0);
  EXPECT_DOUBLE_EQ(rounded.at("i4"), -3.25);
  EXPECT_TRUE(round_quantities({}).empty());
}

}  // namespace
}  // namespace belmo::records
