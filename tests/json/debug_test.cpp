/*
 * Compares whole strings from debug_text, debug_quoted and debug_value, so a changed space or
 * quote fails a test. Records are parsed or built in place, then printed with type names, field
 * names and Some or None around optional members. The later tests take string escaping and number
 * formats apart from records, so a failure there points at one rule.
 */
#include "json/debug.hpp"
#include "json/read.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::json::testing {
namespace {

TEST(DebugText, Records) {
  auto e = parse_json_reply<Event>(
               R"({"id":"e\"1","module":"STOCK_MOVEMENT","createdAt":"t","data":{"b":[null,true,"x",1.5,-2],"a":1},"seq":5})")
               .value();
  // The input gives b before a in data; the text has a first because the parsed value sorts its
  // keys.
  EXPECT_EQ(debug_text(e),
            "Event { id: \"e\\\"1\", module: StockMovement, created_at: \"t\", data: Object {\"a\": Number(1), "
            "\"b\": Array [Null, Bool(true), String(\"x\"), Number(1.5), Number(-2)]}, seq: Some(5), created_by: None }");
  e.data = nlohmann::json::object();
  e.created_by = "ana";
  e.module = Module::Unknown;
  EXPECT_EQ(debug_text(e),
            "Event { id: \"e\\\"1\", module: Unknown, created_at: \"t\", data: Object {}, seq: Some(5), "
            "created_by: Some(\"ana\") }");

  Order o{"o", Destination::Delivery, {Line{"x", {"a", "b"}, true}}, {{"k", 3}}, 2.0};
  EXPECT_EQ(debug_text(o),
            "Order { id: \"o\", destination: Delivery, lines: [Line { name: \"x\", tags: [\"a\", \"b\"], urgent: "
            "true }], totals: {\"k\": 3}, ratio: Some(2.0) }");
  EXPECT_EQ(debug_text(Tree{}), "Tree { children: [] }");
}

TEST(DebugText, QuotedTexts) {
  // The length 15 is given because the text holds a NUL, where a plain literal would be cut short.
  EXPECT_EQ(debug_quoted(std::string("a\"b\\c\td\ne\rf\0g'h", 15)), "\"a\\\"b\\\\c\\td\\ne\\rf\\0g'h\"");
  // Precomposed letters stay; combining marks, controls and odd spaces are escaped.
  EXPECT_EQ(debug_quoted("\xc3\xa9"), "\"\xc3\xa9\"");
  EXPECT_EQ(debug_quoted("e\xcc\x81"), "\"e\\u{301}\"");
  EXPECT_EQ(debug_quoted("\x7f\x01 \xc2\xa0\xe2\x80\x8b"), "\"\\u{7f}\\u{1} \\u{a0}\\u{200b}\"");
  EXPECT_EQ(debug_quoted(""), "\"\"");
  // Plain runs around what is escaped, at either end and in the middle.
  EXPECT_EQ(debug_quoted("\"ab\xff" "cd\n"), "\"\\\"ab\\u{fffd}cd\\n\"");
  // The literals are split because a hex escape takes in every hex digit after it, and the a of
  // "and" is one.
  EXPECT_EQ(debug_quoted("2026-12-16T20:00:00Z \xc3\xb1" "and\xc3\xba"),
            "\"2026-12-16T20:00:00Z \xc3\xb1" "and\xc3\xba\"");
}

TEST(DebugText, FloatsAndValues) {
  EXPECT_EQ(debug_text(5.0), "5.0");
  EXPECT_EQ(debug_text(0.0001), "0.0001");
  // Exponent form begins between 1e-4, printed in full, and 1e-5.
  EXPECT_EQ(debug_text(0.00001), "1e-5");
  EXPECT_EQ(debug_text(1e16), "1e16");
  EXPECT_EQ(debug_text(123456.5), "123456.5");
  EXPECT_EQ(debug_value(nlohmann::json("x\ny")), "String(\"x\\ny\")");
  EXPECT_EQ(debug_value(nlohmann::json::array()), "Array []");
  EXPECT_EQ(debug_value(nlohmann::json(1e30)), "Number(1e30)");
}

}  // namespace
}  // namespace belmo::json::testing
