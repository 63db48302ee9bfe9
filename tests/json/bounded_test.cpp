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

// An input line is read by the strict reader where it builds what the
// pruning parser builds: every text, JSON or not, too deep or not, gives
// what parse_pruned gives, numbers of the same kind included (an id is
// echoed by its kind).
TEST(BoundedParse, ALineReadsAsThePruningParserReadsIt) {
  const std::vector<std::string> texts{
      R"({"id":1,"cmd":"create_sale","args":{"sale":{"createdAt":"2026-01-05T09:03:00-05:00","items":[{"productId":"p","quantity":2,"price":1.25}]}}})",
      R"(["a"-0",-0])", R"(["a\",-0])", R"({"b":[1,-2,3.5,"x",null,true,false],"a":{"c":{}},"b":0})",
      " \t\r\n{\"s\" : \"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\" } \r",
      R"(["\u00e9\u20ac\ud83d\ude00","\u0000","é€😀"])",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "-0", "[-0]", "{\"a\":-0}", "\"-0\"", "[\"-0\",-0]", "-0.0", "-0e1", "0.0", "1E5", "1e+5", "2.5e-3", "1e400", "-1e400", "1e-400", "-1e-400",
      "0.1", "123456789012345678901234567890", bracketed(127, "1"), "{\"a\":" + bracketed(126) + "}",
      // Refused by both: bad escapes, lone surrogates, bytes that are no
      // UTF-8 (overlong, a surrogate's, past U+10FFFF, cut short), control
      // characters, numbers out of form, trailing text, too deep.
      R"("\x")", R"("\ud83d")", R"("\ude00")", R"("\ud83dx")", R"("\ud83d\u0041")", "\"\xC0\x80\"", "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"", "\"\xE2\x82\"", "\"\xFF\"", "\"a\tb\"", "01", "1.", ".5", "-", "+1", "1e", "[1,]",
      "{\"a\":1,}", "{\"a\"}", "[1] x", "nul", "", "\xEF\xBB\xBF{}", std::string("{}\0", 3), bracketed(128),
      "{\"a\":" + bracketed(127) + "}", R"({"id":7,"args":{"deep":)" + bracketed(100'000) + "}}"};
  for (const std::string& text : texts) {
    const nlohmann::json pruned = parse_pruned(text);
    const nlohmann::json line = parse_pruned_line(text);
    EXPECT_EQ(line.dump(), pruned.dump()) << text.substr(0, 60);
    std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&line, &pruned}};
    while (!pending.empty()) {
      const auto [a, b] = pending.back();
      pending.pop_back();
      ASSERT_EQ(a->type(), b->type()) << text.substr(0, 60) << ": " << a->dump();
      if (!a->is_structured()) continue;
      ASSERT_EQ(a->size(), b->size());
      for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
        if (a->is_object()) {
          ASSERT_EQ(ia.key(), ib.key());
        }
        pending.emplace_back(&*ia, &*ib);
      }
    }
  }
  // The sale's own line, and a sale's times, are the strict reader's.
  EXPECT_TRUE(parse_json_value(texts[0]).has_value());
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
