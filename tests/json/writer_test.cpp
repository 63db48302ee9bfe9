#include "json/read.hpp"
#include "json/write.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace belmo::json::testing {
namespace {

TEST(Writer, RecordsInDeclaredOrderWithTheirPolicies) {
  auto e = parse_json_reply<Event>(R"({"data":{"b":2,"a":1},"createdAt":"t","module":"SALE","id":"e"})").value();
  // "seq" is written as null when none, "createdBy" left out when none; the value's keys sorted.
  EXPECT_EQ(to_json_text(e), R"({"id":"e","module":"SALE","createdAt":"t","data":{"a":1,"b":2},"seq":null})");
  e.seq = -3;
  e.created_by = "ana";
  e.module = Module::StockMovement;
  EXPECT_EQ(to_json_text(e),
            R"({"id":"e","module":"STOCK_MOVEMENT","createdAt":"t","data":{"a":1,"b":2},"seq":-3,"createdBy":"ana"})");
  // A name read as the catch-all is written back as its wire text.
  auto unknown = parse_json_reply<Event>(R"(["e","NEWTHING","t",null,null])").value();
  EXPECT_EQ(to_json_text(unknown), R"({"id":"e","module":"UNKNOWN","createdAt":"t","data":null,"seq":null})");
  // Written text reads back as the same record.
  auto back = parse_json_reply<Event>(to_json_text(e)).value();
  EXPECT_EQ(to_json_text(back), to_json_text(e));

  Order o{"o", Destination::Llevar, {Line{"x", {"a"}, true}}, {{"2", 1}, {"10", 2}}, std::nullopt};
  EXPECT_EQ(to_json_text(o),
            R"({"id":"o","destination":"Llevar","lines":[{"name":"x","tags":["a"],"urgent":true}],"totals":{"10":2,"2":1}})");
  o.ratio = 0.5;
  EXPECT_TRUE(to_json_text(o).ends_with(R"(},"ratio":0.5})")) << to_json_text(o);
}

TEST(Writer, ConvertingToAValueSortsTheKeys) {
  Event e{"e", Module::Sale, "t", nlohmann::json::object(), 5, std::nullopt};
  nlohmann::json v = to_json_value(e);
  EXPECT_EQ(write_json_value(v), R"({"createdAt":"t","data":{},"id":"e","module":"SALE","seq":5})");
  EXPECT_TRUE(v["seq"].is_number_unsigned());
}

TEST(Writer, ConvertingToAnOrderedValueKeepsTheDeclaredOrder) {
  // The ordered value writes exactly what the text writer writes: members in
  // declared order, nested records and lists too, omitted members left out.
  Event e{"e", Module::StockMovement, "t", nlohmann::json{{"b", 2}, {"a", 1}}, -3, "ana"};
  Event bare{"f", Module::Sale, "t", nullptr, std::nullopt, std::nullopt};
  Order o{"o", Destination::Llevar, {Line{"x", {"a"}, true}, Line{"y", {}, false}}, {{"2", 1}, {"10", 2}}, std::nullopt};
  EXPECT_EQ((to_json_value<Event, nlohmann::ordered_json>(e).dump()), to_json_text(e));
  EXPECT_EQ((to_json_value<Event, nlohmann::ordered_json>(bare).dump()), to_json_text(bare));
  EXPECT_EQ((to_json_value<Order, nlohmann::ordered_json>(o).dump()), to_json_text(o));
  EXPECT_TRUE((to_json_value<Event, nlohmann::ordered_json>(bare)["seq"].is_null()));
}

TEST(Writer, AListWrittenAsTextIsWhatItsOrderedValueWrites) {
  // Texts that need escapes, non-ASCII, control characters, a free value, floats
  // and negative numbers: the text written from the records and the one written
  // from their value are the same bytes.
  std::vector<Order> orders{
      {"o\"1\\", Destination::Llevar, {Line{"ñandú \u00e9\n\t\x01", {"a", ""}, true}}, {{"2", 1}, {"10", -2}}, 0.1},
      {"o2", Destination::Llevar, {}, {}, std::nullopt},
      {"o3", Destination::Llevar, {Line{"y", {}, false}}, {{"k", 7}}, -1e300}};
  nlohmann::ordered_json value = nlohmann::ordered_json::array();
  for (const Order& o : orders) value.push_back(to_json_value<Order, nlohmann::ordered_json>(o));
  const auto text = to_json_array_text(std::span<const Order>(orders));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, write_json_text(value).value());
  std::vector<Event> events{{"e", Module::Sale, "t", nlohmann::json{{"b", 2.5}, {"a", {1, -1}}}, -3, "ana"},
                            {"f", Module::Sale, "t", nullptr, std::nullopt, std::nullopt}};
  nlohmann::ordered_json event_value = nlohmann::ordered_json::array();
  for (const Event& e : events) event_value.push_back(to_json_value<Event, nlohmann::ordered_json>(e));
  EXPECT_EQ(to_json_array_text(std::span<const Event>(events)).value(), write_json_text(event_value).value());
  EXPECT_EQ(to_json_array_text(std::span<const Event>()).value(), "[]");

  // A text that is not UTF-8 gives none, as the value's writer refuses it.
  orders[1].id = "bad \xC3";
  EXPECT_FALSE(to_json_array_text(std::span<const Order>(orders)).has_value());
  orders[1].id = "surrogate \xED\xA0\x80";
  EXPECT_FALSE(to_json_array_text(std::span<const Order>(orders)).has_value());
}

TEST(Writer, FreeValuesAndEscapes) {
  auto v = parse_json_value(R"({"b":[1,-2,{"z":null,"a":true}],"a":"x","10":1,"2":2})").value();
  EXPECT_EQ(write_json_value(v), R"({"10":1,"2":2,"a":"x","b":[1,-2,{"a":true,"z":null}]})");

  std::string s;
  append_json_string(s, std::string("q\"b\\\b\t\n\f\r\x01\x1f\x7f \xc3\xa9 /"));
  EXPECT_EQ(s, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f \xc3\xa9 /\"");
  s.clear();
  append_json_string(s, "\"plain run\n");
  append_json_string(s, "no escape");
  EXPECT_EQ(s, "\"\\\"plain run\\n\"\"no escape\"");
}

TEST(Writer, FloatsInTheirShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : std::initializer_list<Case>{{5.0, "5.0"},
                                                   {0.1, "0.1"},
                                                   {-0.0, "-0.0"},
                                                   {123456.789, "123456.789"},
                                                   {1e15, "1000000000000000.0"},
                                                   {1e16, "1e16"},
                                                   {1.5e17, "1.5e17"},
                                                   {0.0001, "0.0001"},
                                                   {1.5e-7, "1.5e-7"},
                                                   {1e30, "1e30"},
                                                   {inf, "null"},
                                                   {std::nan(""), "null"}})
    EXPECT_EQ(to_json_text(c.value), c.text) << c.value;
  EXPECT_EQ(write_json_value(nlohmann::json(2.5)), "2.5");
  EXPECT_EQ(to_json_text(std::optional<double>{}), "null");
}

// A value in its members' order, numbers as the records put them; text that
// is not UTF-8 is refused, or replaced byte by byte.
TEST(Writer, OrderedValuesKeepTheirOrderAndTheRecordsNumbers) {
  nlohmann::ordered_json v = {{"z", 1e30}, {"a", nlohmann::ordered_json::array({1.5e-7, 100.0, -3, 7u})},
                              {"m", {{"t", "tab\tuñ"}, {"n", nullptr}, {"b", true}}},
                              {"inf", std::numeric_limits<double>::infinity()}};
  const std::string text = R"({"z":1e30,"a":[1.5e-7,100.0,-3,7],"m":{"t":"tab\tuñ","n":null,"b":true},"inf":null})";
  EXPECT_EQ(write_json_text(v), text);
  EXPECT_EQ(write_json_text_replacing(v), text);

  const nlohmann::ordered_json bad = {{"ok", "a\xff\xc3"}, {"k\xe2\x82", 1}};
  EXPECT_EQ(write_json_text(bad), std::unexpected(std::string("invalid UTF-8 byte at index 1: 0xFF")));
  EXPECT_EQ(write_json_text_replacing(bad), "{\"ok\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"k\xef\xbf\xbd\xef\xbf\xbd\":1}");
}

}  // namespace
}  // namespace belmo::json::testing
