/*
 * Pins what the JSON readers accept and the exact error texts they give, both for text through
 * parse_json_reply and for built values through deserialize_from_value. Most cases pass through
 * text_error or value_error, which turn a result into one string, so a table can hold accepted and
 * refused inputs side by side. Text errors end in a line and column, while value errors carry no
 * position. The ValueReader tests repeat record, enumeration and depth cases of the TextReader
 * tests, because order of reading and some messages differ between the two sources.
 */
#include "json/read.hpp"
#include "test_records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace belmo::json::testing {
namespace {

// The value read is dropped, so "ok" says no more than that the text was accepted. Tests that care
// about the content call parse_json_reply themselves.
template <class T>
std::string text_error(std::string_view text) {
  auto r = parse_json_reply<T>(text);
  return r ? "ok" : r.error().text();
}

// Callers often build the argument with json::parse, which sorts the keys and keeps one value per
// key before the reader runs. A repeated key therefore has to be tested from text.
template <class T>
std::string value_error(const nlohmann::json& v) {
  auto r = deserialize_from_value<T>(v);
  return r ? "ok" : r.error().text();
}

struct ReadCase {
  std::string input;
  // The target type is hidden behind one signature, so a single table can mix text_error<Event>,
  // text_error<Flags> and others.
  std::function<std::string(std::string_view)> read;
  std::string expected;
};

void run(const std::vector<ReadCase>& cases) {
  // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which row
  // failed, since every row reports this same line.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << "input: " << c.input;
}

TEST(TextReader, ErrorsAndTheirPositions) {
  // A repeated key is refused at the end of its second name, before its value: in the row with two
  // ids that is column 14. A missing field shows at the closing brace, once no more members can
  // come. A map given for a sequence is refused before its brace is consumed, hence column 0.
  run({
      {"", text_error<Event>, "EOF while parsing a value at line 1 column 0"},
      {"  \n ", text_error<Event>, "EOF while parsing a value at line 2 column 1"},
      {"null", text_error<Event>, "invalid type: null, expected struct Event at line 1 column 4"},
      {"\"x\"", text_error<Event>, "invalid type: string \"x\", expected struct Event at line 1 column 3"},
      {"null", text_error<std::string>, "invalid type: null, expected a string at line 1 column 4"},
      {"{} x", text_error<Flags>, "trailing characters at line 1 column 4"},
      {"{} \t\r\n ", text_error<Flags>, "ok"},
      {"{}", text_error<Event>, "missing field `id` at line 1 column 2"},
      {"{\"id\":\"a\",\"id\":\"a\"}", text_error<Event>, "duplicate field `id` at line 1 column 14"},
      {"{\n  \"id\": null\n}", text_error<Event>, "invalid type: null, expected a string at line 2 column 12"},
      // A wrong kind is reported before a missing key.
      {"{\"seq\":5.0}", text_error<Event>, "invalid type: floating point `5.0`, expected i64 at line 1 column 10"},
      {"{\"seq\":\"5\"}", text_error<Event>, "invalid type: string \"5\", expected i64 at line 1 column 10"},
      // Undeclared members are skipped whatever they hold, but must be well formed.
      {"{\"x\":[1,{}],\"on\":true}", text_error<Flags>, "ok"},
      {"{\"x\":[1,{]}", text_error<Flags>, "key must be a string at line 1 column 10"},
      {"{\"x\":\"\\q\"}", text_error<Flags>, "invalid escape at line 1 column 8"},
      {"[\"a\",]", text_error<std::vector<std::string>>, "trailing comma at line 1 column 6"},
      {"[\"a\" \"b\"]", text_error<std::vector<std::string>>, "expected `,` or `]` at line 1 column 6"},
      {"[\"a\"", text_error<std::vector<std::string>>, "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1,}", text_error<std::map<std::string, std::int64_t>>, "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", text_error<std::map<std::string, std::int64_t>>, "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", text_error<std::map<std::string, std::int64_t>>, "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1", text_error<std::map<std::string, std::int64_t>>, "EOF while parsing an object at line 1 column 6"},
      {"{1:1}", text_error<std::map<std::string, std::int64_t>>, "key must be a string at line 1 column 2"},
      {"[1] 2", text_error<std::vector<std::int64_t>>, "trailing characters at line 1 column 5"},
      {"{}", text_error<std::vector<std::int64_t>>, "invalid type: map, expected a sequence at line 1 column 0"},
      {"nul", text_error<nlohmann::json>, "EOF while parsing a value at line 1 column 3"},
      {"nulx", text_error<nlohmann::json>, "expected ident at line 1 column 4"},
      {"x", text_error<nlohmann::json>, "expected value at line 1 column 1"},
      {"\"abc", text_error<std::string>, "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", text_error<std::string>,
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
  });
}

TEST(TextReader, StringsEscapesAndUnicode) {
  EXPECT_EQ(parse_json_reply<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")").value(),
            "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(parse_json_reply<std::string>("\"\xc3\xa9\"").value(), "\xc3\xa9");
  run({
      {R"("\ud800")", text_error<std::string>, "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", text_error<std::string>, "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\udc00")", text_error<std::string>, "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\u12")", text_error<std::string>, "EOF while parsing a string at line 1 column 6"},
      {R"("\u12x4")", text_error<std::string>, "invalid escape at line 1 column 6"},
      {"\"\xff\"", text_error<std::string>, "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", text_error<std::string>, "invalid unicode code point at line 1 column 5"},
      // Also inside a skipped member.
      {"{\"x\":\"\xc3\"}", text_error<Flags>, "invalid unicode code point at line 1 column 8"},
  });
}

TEST(TextReader, NumbersAndIntegerWidths) {
  // A literal is classed before its width is checked. 9223372036854775808 still fits 64 unsigned
  // bits, so i64 refuses it as an integer out of range; -9223372036854775809 fits neither 64-bit
  // form, becomes a double and is refused as a wrong type. A fraction or exponent also makes a
  // double, so 5.0 and 1e3 are no integers although their values are whole.
  run({
      {"9223372036854775807", text_error<std::int64_t>, "ok"},
      {"9223372036854775808", text_error<std::int64_t>,
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775808", text_error<std::int64_t>, "ok"},
      {"-9223372036854775809", text_error<std::int64_t>,
       "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20"},
      {"5.0", text_error<std::int64_t>, "invalid type: floating point `5.0`, expected i64 at line 1 column 3"},
      {"1e3", text_error<std::uint16_t>, "invalid type: floating point `1000.0`, expected u16 at line 1 column 3"},
      {"\"5\"", text_error<std::int64_t>, "invalid type: string \"5\", expected i64 at line 1 column 3"},
      {"2147483648", text_error<std::int32_t>, "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483649", text_error<std::int32_t>, "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"-1", text_error<std::uint32_t>, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"256", text_error<std::uint8_t>, "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"18446744073709551615", text_error<std::uint64_t>, "ok"},
      {"18446744073709551616", text_error<std::uint64_t>,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"},
      {"true", text_error<std::uint64_t>, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"true", text_error<double>, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"01", text_error<std::int64_t>, "invalid number at line 1 column 2"},
      {"-", text_error<std::int64_t>, "EOF while parsing a value at line 1 column 1"},
      {"-x", text_error<std::int64_t>, "invalid number at line 1 column 2"},
      {"1.", text_error<double>, "EOF while parsing a value at line 1 column 2"},
      {"1.x", text_error<double>, "invalid number at line 1 column 3"},
      {"1e", text_error<double>, "EOF while parsing a value at line 1 column 2"},
      {"1e+x", text_error<double>, "invalid number at line 1 column 4"},
      {"1e400", text_error<double>, "number out of range at line 1 column 5"},
      {"[1x]", text_error<std::vector<double>>, "expected `,` or `]` at line 1 column 3"},
  });
  // The conversion goes one way: integer text is taken for a double, while 5.0 is refused for an
  // integer above.
  EXPECT_EQ(parse_json_reply<double>("5").value(), 5.0);
  EXPECT_EQ(parse_json_reply<double>("-1.25e2").value(), -125.0);
  // Too small a number rounds to zero and is accepted, unlike 1e400, which is refused as out of
  // range.
  EXPECT_EQ(parse_json_reply<double>("1e-400").value(), 0.0);
  EXPECT_EQ(parse_json_reply<double>("0.1").value(), 0.1);

  // Free values hold u64 for non-negative integers, i64 for negative ones, f64 otherwise.
  auto v = parse_json_value("[1,-1,1.0,18446744073709551616,-0]").value();
  EXPECT_TRUE(v[0].is_number_unsigned());
  // is_number_integer is also true for unsigned values, so the second half is what proves that -1
  // is held as signed.
  EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
  EXPECT_TRUE(v[2].is_number_float());
  // 18446744073709551616 is one more than the largest u64, so it falls over to a double.
  EXPECT_TRUE(v[3].is_number_float());
  // Minus zero counts as non-negative and is held as unsigned, which drops its sign.
  EXPECT_TRUE(v[4].is_number_unsigned());
}

TEST(TextReader, OrderedFreeValuesKeepTheTextsMemberOrder) {
  // Members as they stand in the text, nested ones too; a repeated key keeps
  // its first place and its last value.
  auto v = parse_json_reply<nlohmann::ordered_json>(R"({"b":1,"a":{"d":[{"z":0,"y":-1}],"c":2.5},"b":"last"})");
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // The second b replaces a number with a string and still stays in front of a.
  EXPECT_EQ(v->dump(), R"({"b":"last","a":{"d":[{"z":0,"y":-1}],"c":2.5}})");
  EXPECT_TRUE((*v)["a"]["d"][0]["z"].is_number_unsigned());
  // Bad text fails as the sorted reader fails.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  for (const std::string& bad : {std::string("x"), std::string("{\"a\":1"), std::string("[1] 2"), deep,
                                 std::string("\"a\tb\""), std::string("")}) {
    auto ordered = parse_json_reply<nlohmann::ordered_json>(bad);
    ASSERT_FALSE(ordered.has_value()) << bad;
    // The expected text is taken from the sorted reader at run time instead of being written out,
    // so the two readers cannot drift apart in message or position.
    EXPECT_EQ(ordered.error().text(), text_error<nlohmann::json>(bad));
  }
}

TEST(TextReader, RecordObjectForm) {
  auto e = parse_json_reply<Event>(
               R"({"x":[1,{}],"data":{"b":1,"a":2},"createdAt":"t","type":"CREATE","module":"SALE","id":""})")
               .value();
  // The input lists its members out of declaration order, with x and type undeclared, and leaves
  // out seq and createdBy. An empty id counts as present.
  EXPECT_EQ(e.id, "");
  EXPECT_EQ(e.module, Module::Sale);
  EXPECT_EQ(e.data, nlohmann::json({{"a", 2}, {"b", 1}}));
  EXPECT_FALSE(e.seq);
  EXPECT_FALSE(e.created_by);

  // Null is a value for a JSON value field; a key twice inside it keeps the last value.
  e = parse_json_reply<Event>(R"({"id":"e","module":"X","createdAt":"t","data":{"k":1,"k":2},"seq":null})").value();
  // A module name that is not known does not fail the record; it becomes Unknown.
  EXPECT_EQ(e.module, Module::Unknown);
  EXPECT_EQ(e.data, nlohmann::json({{"k", 2}}));
  // data may be null but may not be absent: without it the record fails at the closing brace,
  // column 42, while the next check passes with data set to null.
  EXPECT_EQ(text_error<Event>(R"({"id":"e","module":"SALE","createdAt":"t"})"),
            "missing field `data` at line 1 column 42");
  EXPECT_EQ(text_error<Event>(R"({"id":"e","module":"SALE","createdAt":"t","data":null,"seq":12})"), "ok");

  // Defaulted fields: missing is the default; null is refused unless the field takes it.
  auto line = parse_json_reply<Line>(R"({"name":"n","urgent":null})").value();
  EXPECT_TRUE(line.tags.empty());
  // urgent takes null and ends up false, whereas tags, which also has a default, refuses null
  // below.
  EXPECT_FALSE(line.urgent);
  EXPECT_EQ(text_error<Line>(R"({"name":"n","tags":null})"),
            "invalid type: null, expected a sequence at line 1 column 23");

  // Members are read in text order: the first bad one names the error.
  EXPECT_EQ(text_error<Pair>(R"({"b":1,"a":1})"), "invalid type: integer `1`, expected a boolean at line 1 column 6");
}

TEST(TextReader, RecordArrayForm) {
  // Elements fill the fields by position: id, module, createdAt, data, seq, createdBy. Five are
  // enough because the last may be left off. Four are refused below, although the object form does
  // accept a record without seq.
  auto e = parse_json_reply<Event>(R"(["e","SALE","t",{},null])").value();
  EXPECT_EQ(e.id, "e");
  EXPECT_FALSE(e.created_by);
  EXPECT_EQ(parse_json_reply<Event>(R"(["e","SALE","t",{},7,"me"])").value().created_by, "me");
  // Too few elements are noticed at the closing bracket, and the message gives the number found.
  // Too many are noticed at the first byte after the sixth element that is not the bracket, so the
  // text reader never counts the surplus: the 1 in the seventh place is reported at column 30 as
  // trailing characters.
  run({
      {R"(["e","SALE","t",{}])", text_error<Event>, "invalid length 4, expected struct Event with 6 elements at line 1 column 19"},
      {"[ ]", text_error<Event>, "invalid length 0, expected struct Event with 6 elements at line 1 column 3"},
      {"[]", text_error<Single>, "invalid length 0, expected struct Single with 1 element at line 1 column 2"},
      {R"(["e","SALE","t",{},null,null,1])", text_error<Event>, "trailing characters at line 1 column 30"},
      {R"(["e","SALE","t",{},null,null,])", text_error<Event>, "trailing comma at line 1 column 30"},
      {R"(["e","SALE","t",{},null,null 1])", text_error<Event>, "trailing characters at line 1 column 30"},
      // A defaulted tail may be left off, a defaulted field in the middle may not.
      {R"(["n"])", text_error<Line>, "ok"},
      {R"(["o","Mesa"])", text_error<Order>, "invalid length 2, expected struct Order with 5 elements at line 1 column 12"},
      {R"(["o","Mesa",[]])", text_error<Order>, "ok"},
  });
}

TEST(TextReader, Enumerations) {
  auto module = [](std::string_view text) { return parse_json_reply<Module>(text); };
  EXPECT_EQ(module(R"("PRODUCT")").value(), Module::Product);
  EXPECT_EQ(module(R"("STOCK_MOVEMENT")").value(), Module::StockMovement);
  // Matching is exact: a different case, an extra letter or a trailing space is enough to miss
  // PRODUCT and land on Unknown.
  for (auto name : {R"("product")", R"("PRODUCTS")", R"("")", R"("UNKNOWN")", R"("PRODUCT ")"})
    EXPECT_EQ(module(name).value(), Module::Unknown) << name;
  // A variant may also be written as an object with one member, whose key is the name and whose
  // value must be null.
  EXPECT_EQ(module(R"({"SALE":null})").value(), Module::Sale);
  // Destination and Side have no fallback, so a strange name is an error that lists the valid
  // ones, worded "one of" for three names and "or" for two. In the object form the name is judged
  // at the end of the key, column 8 for Barco, before its value is read. A second member is
  // refused where the first value ends, column 12.
  run({
      {R"({"SALE":1})", text_error<Module>, "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"null", text_error<Module>, "expected value at line 1 column 1"},
      {"{}", text_error<Module>, "expected value at line 1 column 2"},
      {"{1:null}", text_error<Module>, "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"({"SALE":null,"X":null})", text_error<Module>, "expected value at line 1 column 12"},
      {R"("Barco")", text_error<Destination>,
       "unknown variant `Barco`, expected one of `Mesa`, `Llevar`, `Delivery` at line 1 column 7"},
      {R"({"Barco":null})", text_error<Destination>,
       "unknown variant `Barco`, expected one of `Mesa`, `Llevar`, `Delivery` at line 1 column 8"},
      {R"("UP")", text_error<Side>, "unknown variant `UP`, expected `LEFT` or `RIGHT` at line 1 column 4"},
      {R"({"Llevar":null})", text_error<Destination>, "ok"},
  });
}

TEST(TextReader, NestingAllowanceOf128) {
  auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  EXPECT_EQ(text_error<nlohmann::json>(nested(127)), "ok");
  // The array that would open level 128 is the one refused, so 127 is the deepest text that
  // passes.
  EXPECT_EQ(text_error<nlohmann::json>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // A record and its list alternate: every level is one array.
  EXPECT_EQ(text_error<Tree>(nested(127)), "ok");
  // In the passing case above, level 1 is a Tree, level 2 its list, and so on; 127 is odd, so the
  // innermost array is a Tree without elements, which is accepted with its list left off.
  EXPECT_EQ(text_error<Tree>(nested(128)), "recursion limit exceeded at line 1 column 128");
  // Skipped members count too.
  EXPECT_EQ(text_error<Flags>("{\"x\":" + nested(126) + "}"), "ok");
  // The object takes one level, leaving 126 for arrays. The 127th bracket follows the five bytes
  // of {"x": and so stands at column 132.
  EXPECT_EQ(text_error<Flags>("{\"x\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

TEST(ValueReader, RecordsFromValues) {
  using nlohmann::json;
  EXPECT_EQ(value_error<Event>(nullptr), "invalid type: null, expected struct Event");
  EXPECT_EQ(value_error<Event>(json::object()), "missing field `id`");
  EXPECT_EQ(value_error<Event>(json::parse(R"(["e","SALE","t",{}])")), "invalid length 4, expected struct Event with 6 elements");
  // A built array has a known size, so the message can give the full count of 7, where the text
  // reader stops at the first surplus element.
  EXPECT_EQ(value_error<Event>(json::parse(R"(["e","SALE","t",{},null,null,1])")),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(value_error<Event>(json::parse(R"(["e","SALE","t",{},null,"me"])")), "ok");
  // Members are read in the value's key order (sorted): "a" comes first.
  EXPECT_EQ(value_error<Pair>(json::parse(R"({"b":1,"a":1})")), "invalid type: integer `1`, expected a string");
  // The second element holds just an undeclared x. Its error comes out of the list unchanged, with
  // no index to tell which element failed.
  EXPECT_EQ(value_error<std::vector<Single>>(json::parse(R"([{"id":"a"},{"x":1},{"id":"c"}])")), "missing field `id`");
  // The LL suffix keeps the number a 64-bit integer, so it is the i32 range check that refuses it.
  EXPECT_EQ(value_error<std::int32_t>(json(2147483648LL)), "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(value_error<std::int64_t>(json(5.0)), "invalid type: floating point `5.0`, expected i64");
  EXPECT_EQ(value_error<std::uint32_t>(json(-1)), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(value_error<std::uint8_t>(json(7)), "ok");
  auto line = deserialize_from_value<Line>(json::parse(R"({"name":"n","tags":["x"],"urgent":true})")).value();
  EXPECT_EQ(line.tags, std::vector<std::string>{"x"});
  EXPECT_TRUE(line.urgent);
}

TEST(ValueReader, EnumerationsFromValues) {
  using nlohmann::json;
  EXPECT_EQ(deserialize_from_value<Module>(json("SALE")).value(), Module::Sale);
  EXPECT_EQ(deserialize_from_value<Module>(json::parse(R"({"SALE":null})")).value(), Module::Sale);
  EXPECT_EQ(deserialize_from_value<Module>(json("nope")).value(), Module::Unknown);
  // The message differs from the text reader's "expected value" for the same null, so the two
  // cannot share expectations.
  EXPECT_EQ(value_error<Module>(nullptr), "invalid type: null, expected string or map");
  EXPECT_EQ(value_error<Module>(json::parse(R"({"SALE":1})")), "invalid type: integer `1`, expected unit");
  // Two members and none give the same message, since what is asked for is exactly one key.
  EXPECT_EQ(value_error<Module>(json::parse(R"({"SALE":null,"X":null})")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Module>(json::object()), "invalid value: map, expected map with a single key");
  EXPECT_EQ(value_error<Side>(json("UP")), "unknown variant `UP`, expected `LEFT` or `RIGHT`");
}

TEST(ValueReader, NestingAllowanceAppliesToBuiltValues) {
  nlohmann::json deep = nlohmann::json::array();
  // Starts from one array and wraps it 299 times, giving 300 levels. json::array is spelled out
  // because plain braces around one json value may be taken as a copy instead of a new level. No
  // text is parsed here, so the value reader has to count the depth itself.
  for (int k = 1; k < 300; ++k) deep = nlohmann::json::array({deep});
  EXPECT_EQ(value_error<Tree>(deep), "recursion limit exceeded");
}

TEST(Untagged, OneOrManyTriesTheListFirst) {
  using nlohmann::json;
  auto many = deserialize_from_value<LineOrMany>(json::array()).value();
  // Index 0 is the list and 1 the single record. The assertion comes first because std::get throws
  // when the other alternative is held.
  ASSERT_EQ(many.value.index(), 0u);
  EXPECT_TRUE(std::get<0>(many.value).empty());
  auto one = deserialize_from_value<LineOrMany>(json::parse(R"({"name":"a"})")).value();
  ASSERT_EQ(one.value.index(), 1u);
  EXPECT_EQ(std::get<1>(one.value).name, "a");
  EXPECT_EQ(std::get<0>(parse_json_reply<LineOrMany>(R"([{"name":"a"},{"name":"b"}])").value().value).size(), 2u);
  // When both alternatives fail, their own reasons are dropped and this one message stands for
  // them.
  const std::string failure = "data did not match any variant of untagged enum LineOrMany";
  EXPECT_EQ(value_error<LineOrMany>(json(5)), failure);
  EXPECT_EQ(value_error<LineOrMany>(json::parse(R"({"nam":"a"})")), failure);
  // One element without a name spoils the whole list. The single record fails too: read in array
  // form, its first element would have to be the name, and here it is an object.
  EXPECT_EQ(value_error<LineOrMany>(json::parse(R"([{"name":"a"},{}])")), failure);
  // The buffered text keeps a repeated key, which the record refuses.
  EXPECT_EQ(text_error<LineOrMany>(R"({"name":"a","name":"b"})"), failure + " at line 1 column 23");
  // Syntax errors inside keep their own position.
  EXPECT_EQ(text_error<LineOrMany>(R"({"name":})"), "expected value at line 1 column 9");
}

TEST(Adapter, LenientMemberNeverFailsTheRecord) {
  // Taking value() relies on the record itself having been read, so these checks also cover that
  // an unusable cursor does not fail it.
  auto seq = [](std::string_view text) { return parse_json_reply<Cursor>(text).value().seq_cursor; };
  EXPECT_EQ(seq(R"({"seqCursor":42})"), 42);
  // Inside a string a leading plus is allowed, which a JSON number may not have.
  EXPECT_EQ(seq(R"({"seqCursor":"+42"})"), 42);
  EXPECT_EQ(seq(R"({"seqCursor":"-7"})"), -7);
  // These give an empty cursor, not an error: a space before the digits, a number with a fraction,
  // one past the largest i64, a nested list, null, and a member left out in the object or the
  // array form. The nested list must still be consumed whole for the record to go on after it.
  for (auto bad : {R"({"seqCursor":" 42"})", R"({"seqCursor":42.0})", R"({"seqCursor":9223372036854775808})",
                   R"({"seqCursor":[1,{}]})", R"({"seqCursor":null})", "{}", "[]"})
    EXPECT_EQ(seq(bad), std::nullopt) << bad;
  // The same leniency holds when the record is read from a built value.
  EXPECT_EQ(deserialize_from_value<Cursor>(nlohmann::json::parse(R"({"seqCursor":"10"})")).value().seq_cursor, 10);
  // Malformed text still fails.
  EXPECT_EQ(text_error<Cursor>(R"({"seqCursor":[1,]})"), "trailing comma at line 1 column 17");
}

}  // namespace
}  // namespace belmo::json::testing
