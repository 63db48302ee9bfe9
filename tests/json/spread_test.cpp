// Records that take part of their fields from a second record spread into
// the same object.
#include "json/debug.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace belmo::json::spread_cases {

struct Inner {
  std::string a;
  std::optional<std::int64_t> n;
};

// Own field first, then the spread part.
struct Outer {
  std::optional<std::string> tag;
  Inner inner;
};

// The spread part first, then a required own field.
struct SpreadFirst {
  Inner inner;
  std::string z;
};

// Spreads nest: the members Deep does not declare reach Outer, and those
// Outer does not declare reach Inner.
struct Deep {
  bool flag = false;
  Outer outer;
};

struct Other {
  std::string a;
  std::string b;
};

// Two spread parts: the second sees only what the first did not declare.
struct Two {
  Inner first;
  Other second;
};

struct OuterOrMany : OneOrMany<Outer> {
  static constexpr std::string_view json_name = "OuterOrMany";
};

const RecordDesc& json_record_of(const Inner*) {
  static const RecordDesc desc{"Inner", {field<&Inner::a>("a", "a"), field<&Inner::n>("n", "n", Optional)}};
  return desc;
}
const RecordDesc& json_record_of(const Outer*) {
  static const RecordDesc desc{"Outer", {field<&Outer::tag>("tag", "tag", Optional), spread<&Outer::inner>("inner")}};
  return desc;
}
const RecordDesc& json_record_of(const SpreadFirst*) {
  static const RecordDesc desc{"SpreadFirst",
                               {spread<&SpreadFirst::inner>("inner"), field<&SpreadFirst::z>("z", "z")}};
  return desc;
}
const RecordDesc& json_record_of(const Deep*) {
  static const RecordDesc desc{"Deep",
                               {field<&Deep::flag>("flag", "flag", Defaulted), spread<&Deep::outer>("outer")}};
  return desc;
}
const RecordDesc& json_record_of(const Other*) {
  static const RecordDesc desc{"Other", {field<&Other::a>("a", "a"), field<&Other::b>("b", "b")}};
  return desc;
}
const RecordDesc& json_record_of(const Two*) {
  static const RecordDesc desc{"Two", {spread<&Two::first>("first"), spread<&Two::second>("second")}};
  return desc;
}

namespace {

// The same input through the three readers: text, JSON value, buffered (a
// one-or-many single alternative is read from the buffered copy).
template <class T>
std::string from_text(std::string_view text) {
  auto r = parse_json_reply<T>(text);
  return r ? debug_text(*r) : r.error().text();
}
template <class T>
std::string from_value(std::string_view text) {
  auto r = deserialize_from_value<T>(nlohmann::json::parse(text));
  return r ? debug_text(*r) : r.error().text();
}

TEST(SpreadRecord, ReadsItsOwnKeysAndHandsTheRestToTheSpreadPart) {
  const std::string ok = R"(Outer { tag: Some("t"), inner: Inner { a: "x", n: Some(5) } })";
  const std::string text = R"({"zz":[1,{}],"n":5,"tag":"t","a":"x"})";
  EXPECT_EQ(from_text<Outer>(text), ok);
  EXPECT_EQ(from_value<Outer>(text), ok);
  EXPECT_EQ(from_value<Deep>(text), R"(Deep { flag: false, outer: )" + ok + " }");
  EXPECT_EQ(from_text<Deep>(R"({"a":"x","flag":true})"),
            R"(Deep { flag: true, outer: Outer { tag: None, inner: Inner { a: "x", n: None } } })");
}

TEST(SpreadRecord, ErrorsAndTheirOrder) {
  struct Case {
    std::string input;
    std::string text_error;   // with the position
    std::string value_error;  // without
  };
  const std::vector<Case> cases = {
      // Own members are read as they come; the spread part after the last one.
      {R"({"tag":5,"a":"x"})", "invalid type: integer `5`, expected a string at line 1 column 8",
       "invalid type: integer `5`, expected a string"},
      {R"({"a":5,"tag":"t"})", "invalid type: integer `5`, expected a string at line 1 column 17",
       "invalid type: integer `5`, expected a string"},
      {R"({"tag":"t"})", "missing field `a` at line 1 column 11", "missing field `a`"},
      // A spread record is read in the object form only.
      {R"(["t","x"])", "invalid type: sequence, expected struct Outer at line 1 column 0",
       "invalid type: sequence, expected struct Outer"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3",
       "invalid type: string \"x\", expected struct Outer"},
      // A key of the spread part given twice in text.
      {R"({"a":"x","a":"y"})", "duplicate field `a` at line 1 column 17", "Outer { tag: None, inner: Inner { a: \"y\", n: None } }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_text<Outer>(c.input), c.text_error) << c.input;
    EXPECT_EQ(from_value<Outer>(c.input), c.value_error) << c.input;
  }
  // Declaration order decides between a missing own key and the spread part.
  EXPECT_EQ(from_value<SpreadFirst>("{}"), "missing field `a`");
  EXPECT_EQ(from_value<SpreadFirst>(R"({"a":"x"})"), "missing field `z`");
  // Own keys of the outer record never reach the spread part.
  EXPECT_EQ(from_value<SpreadFirst>(R"({"a":"x","z":"q"})"),
            R"(SpreadFirst { inner: Inner { a: "x", n: None }, z: "q" })");
  // The second spread part does not see the key the first one declares.
  EXPECT_EQ(from_value<Two>(R"({"a":"x","b":"y"})"), "missing field `a`");
  EXPECT_EQ(from_text<Two>(R"({"a":"x","b":"y"})"), "missing field `a` at line 1 column 17");
}

TEST(SpreadRecord, OneOrManyTriesTheObjectFormOnly) {
  auto read = [](std::string_view text) {
    auto r = deserialize_from_value<OuterOrMany>(nlohmann::json::parse(text));
    if (!r) return r.error().text();
    return std::string(r->value.index() == 0 ? "list " : "single ") + debug_text(*r);
  };
  EXPECT_EQ(read("[]"), "list []");
  EXPECT_EQ(read(R"([{"a":"x"}])"), R"(list [Outer { tag: None, inner: Inner { a: "x", n: None } }])");
  EXPECT_EQ(read(R"({"a":"x","tag":null})"), R"(single Outer { tag: None, inner: Inner { a: "x", n: None } })");
  for (const char* bad : {R"({})", R"([{"a":"x"},5])", R"(["t","x"])", R"([["t","x"]])", R"({"a":"x","n":1.5})"})
    EXPECT_EQ(read(bad), "data did not match any variant of untagged enum OuterOrMany") << bad;
  // The same through reply text, which buffers the value first.
  auto text = parse_json_reply<OuterOrMany>(R"( {"n":-2,"a":"x"} )");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(debug_text(*text), R"(Outer { tag: None, inner: Inner { a: "x", n: Some(-2) } })");
}

TEST(SpreadRecord, WritesTheSpreadKeysInPlace) {
  const Outer outer{std::nullopt, Inner{"x", 5}};
  EXPECT_EQ(to_json_text(outer), R"({"tag":null,"a":"x","n":5})");
  EXPECT_EQ(write_json_value(to_json_value(outer)), R"({"a":"x","n":5,"tag":null})");
  const SpreadFirst first{Inner{"x", std::nullopt}, "q"};
  EXPECT_EQ(to_json_text(first), R"({"a":"x","n":null,"z":"q"})");
  const Deep deep{true, outer};
  EXPECT_EQ(to_json_text(deep), R"({"flag":true,"tag":null,"a":"x","n":5})");
  // What is written reads back as itself.
  EXPECT_EQ(debug_text(parse_json_reply<Deep>(to_json_text(deep)).value()), debug_text(deep));
}

}  // namespace
}  // namespace belmo::json::spread_cases
