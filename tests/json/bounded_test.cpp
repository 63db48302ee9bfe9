#include "json/bounded.hpp"
#include "json/read.hpp"
#include "test_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <vector>
#include <string>

namespace belmo::json::testing {
namespace {

std::string bracketed(std::size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(BoundedParse, ReadsWhatNlohmannReadsUpToTheLimitAndNothingPastIt) {
  for (const std::string& text : std::vector<std::string>{R"({"b":[1,-2,3.5,"x",null,true],"a":{"c":{}},"b":0})", R"([{"k":"v"},[],{}])",
                                 "  \"s\"  ", "18446744073709551615", bracketed(127, "1")}) {
    EXPECT_EQ(parse_bounded(text), nlohmann::json::parse(text)) << text;
    EXPECT_EQ(parse_ordered_bounded(text), nlohmann::ordered_json::parse(text)) << text;
    EXPECT_EQ(parse_pruned(text), nlohmann::json::parse(text)) << text;
  }
  // A repeated key keeps its first place and its last value.
  EXPECT_EQ(parse_ordered_bounded(R"({"z":1,"a":2,"z":3})").dump(), R"({"z":3,"a":2})");
  for (const std::string& text : std::vector<std::string>{bracketed(128), bracketed(1'000'000), "{\"a\":" + bracketed(127) + "}", "[1,", "", "[1] x",
                                 "{\"a\":1,}", "nul", "\"\xff\""}) {
    EXPECT_TRUE(parse_bounded(text).is_discarded()) << text.substr(0, 40);
    EXPECT_TRUE(parse_ordered_bounded(text).is_discarded()) << text.substr(0, 40);
  }
  // Nothing but white space may follow the value: a NUL byte, which the
  // library's lexer takes for the end, is no exception, for any reader.
  for (const std::string& text : std::vector<std::string>{std::string("123\0", 4), std::string("{}\0not json", 11),
                                 std::string("[1] \0", 5), std::string("\0{}", 3)}) {
    EXPECT_TRUE(parse_bounded(text).is_discarded()) << text;
    EXPECT_TRUE(parse_ordered_bounded(text).is_discarded()) << text;
    EXPECT_TRUE(parse_pruned(text).is_discarded()) << text;
    EXPECT_TRUE(parse_ordered_pruned(text).is_discarded()) << text;
    ValueBudget unbounded;
    EXPECT_FALSE(check_bounded(text, unbounded)) << text;
  }
  // Past the limit the text must still be JSON.
  EXPECT_TRUE(parse_pruned(fmt::format("[{},]", bracketed(1'000'000))).is_discarded());
  EXPECT_TRUE(parse_pruned(std::string(1'000'000, '[')).is_discarded());
}

TEST(BoundedParse, PrunedKeepsTheShallowMembersAndMarksTheDeepOnes) {
  const auto line = parse_pruned(R"({"id":7,"args":{"deep":)" + bracketed(1'000'000, "\"x\"") + R"(,"name":"n"},"z":[]})");
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["id"], 7);
  EXPECT_EQ(line["z"], nlohmann::json::array());
  EXPECT_EQ(line["args"]["name"], "n");
  // The member opens 125 arrays inside the two open objects; the next one is
  // the marker.
  const nlohmann::json* inner = &line["args"]["deep"];
  int levels = 0;
  while (inner->is_array()) {
    ASSERT_EQ(inner->size(), 1u);
    inner = &(*inner)[0];
    ++levels;
  }
  EXPECT_EQ(levels, 125);
  EXPECT_TRUE(inner->is_discarded());
  EXPECT_FALSE(within_nesting(line));
  EXPECT_TRUE(within_nesting(line["args"]["name"]));
}

TEST(BoundedParse, WithinNestingCountsOpenArraysAndObjects) {
  EXPECT_TRUE(within_nesting(nlohmann::json::parse(bracketed(127))));
  EXPECT_FALSE(within_nesting(nlohmann::json::parse(bracketed(128))));
  EXPECT_TRUE(within_nesting(nlohmann::json::parse(bracketed(3)), 3));
  EXPECT_FALSE(within_nesting(nlohmann::json::parse(bracketed(3)), 2));
  EXPECT_TRUE(within_nesting(nlohmann::json(5), 0));
  EXPECT_FALSE(within_nesting(nlohmann::json(nlohmann::json::value_t::discarded)));
}

TEST(BoundedParse, TheValueReaderRefusesMarksAndFreeValuesTooDeepToCopy) {
  const auto refused = [](const auto& read) { return read ? std::string("ok") : read.error().text(); };
  const auto pruned = parse_pruned(R"({"on":)" + bracketed(1'000'000) + "}");
  ASSERT_TRUE(pruned.is_object());
  EXPECT_EQ(refused(deserialize_from_value<std::string>(nlohmann::json(nlohmann::json::value_t::discarded))),
            "recursion limit exceeded");
  EXPECT_EQ(refused(deserialize_from_value<Tree>(pruned["on"])), "recursion limit exceeded");
  EXPECT_EQ(refused(deserialize_from_value<nlohmann::json>(pruned)), "recursion limit exceeded");
  // A member that may be null does not take a mark for null.
  nlohmann::json marked = nlohmann::json::object();
  marked["on"] = nlohmann::json(nlohmann::json::value_t::discarded);
  EXPECT_EQ(refused(deserialize_from_value<Flags>(marked)), "recursion limit exceeded");
  EXPECT_EQ(refused(deserialize_from_value<Line>(nlohmann::json{{"name", "n"}, {"urgent", marked["on"]}})),
            "recursion limit exceeded");

  nlohmann::json deep = nlohmann::json::array();
  for (int k = 1; k < 127; ++k) deep = nlohmann::json::array({deep});
  EXPECT_EQ(refused(deserialize_from_value<nlohmann::json>(deep)), "ok");
  EXPECT_EQ(refused(deserialize_from_value<nlohmann::json>(nlohmann::json::array({deep}))), "recursion limit exceeded");
  // Inside a map, the map's own level counts.
  EXPECT_EQ(refused(deserialize_from_value<std::map<std::string, nlohmann::json>>(nlohmann::json{{"k", deep}})),
            "recursion limit exceeded");
}

}  // namespace
}  // namespace belmo::json::testing
