/*
 * Checks the supplier records: reading them from JSON values, writing them, and reading whole
 * server replies from text. Errors found in a parsed value are plain messages, while those found
 * in text end with a line and column. A list of suppliers may arrive bare or wrapped in an object
 * under result, and both forms have to give the same records.
 */
#include "records/supplier.hpp"

#include "json/read.hpp"
#include "json/write.hpp"

#include "read_cases.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::records {
namespace {

using Json = nlohmann::json;

struct SupplierCase {
  const char* input;
  const char* expected;
};

// Keys must match exactly, so supplies_note and Phone are skipped as unknown, whatever they hold.
// A wrong kind is reported before a missing member, as with phone 5 and no id. The array form has
// no optional tail: it takes five elements, nulls included.
TEST(SupplierReader, ValuesAndTheirErrors) {
  for (const SupplierCase& c : std::initializer_list<SupplierCase>{
           {R"({"id":"s1","name":"Lácteos"})", "ok"},
           {R"({"id":"s1","name":"L","supplies_note":5,"Phone":[]})", "ok"},
           {R"({"id":"s1","name":"L","phone":3001234567})", "invalid type: integer `3001234567`, expected a string"},
           {R"({})", "missing field `id`"},
           {R"({"id":"s1"})", "missing field `name`"},
           {R"({"id":null,"name":"L"})", "invalid type: null, expected a string"},
           {R"({"name":"L","phone":5})", "invalid type: integer `5`, expected a string"},
           {R"(["s1","L",null,null,null])", "ok"},
           {R"([null,"L",null,null,null])", "invalid type: null, expected a string"},
           {R"(["s1","L",null,null])", "invalid length 4, expected struct Supplier with 5 elements"},
           {R"([])", "invalid length 0, expected struct Supplier with 5 elements"},
           {R"(["s1","L",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
           {R"("s1")", "invalid type: string \"s1\", expected struct Supplier"},
           {R"(7)", "invalid type: integer `7`, expected struct Supplier"},
           {R"(null)", "invalid type: null, expected struct Supplier"},
       })
    EXPECT_EQ(test::from_value<Supplier>(c.input), c.expected) << c.input;

  // The misspelt key leaves no trace: the result equals a supplier with just id and name, and so
  // does the array form with three nulls.
  auto s = json::deserialize_from_value<Supplier>(Json::parse(R"({"id":"s1","name":"L","supplies_note":"x"})")).value();
  EXPECT_EQ(s, (Supplier{.id = "s1", .name = "L"}));
  EXPECT_EQ(json::deserialize_from_value<Supplier>(Json::parse(R"(["s1","L",null,null,null])")).value(), s);
}

// Although id may be null or absent here, its place in the array form remains, so the name is
// still the second of five elements.
TEST(SupplierCreateReader, OnlyNameIsRequired) {
  for (const SupplierCase& c : std::initializer_list<SupplierCase>{
           {R"({"name":"L"})", "ok"},
           {R"({"name":"L","id":null,"supplies_note":"x"})", "ok"},
           {R"({})", "missing field `name`"},
           {R"({"name":null})", "invalid type: null, expected a string"},
           {R"({"name":"L","phone":300})", "invalid type: integer `300`, expected a string"},
           {R"([null,"L",null,null,null])", "ok"},
           {R"([null,"L",null,null])", "invalid length 4, expected struct SupplierCreate with 5 elements"},
           {R"([null,"L",null,null,null,null])", "invalid length 6, expected fewer elements in array"},
           {R"(true)", "invalid type: boolean `true`, expected struct SupplierCreate"},
       })
    EXPECT_EQ(test::from_value<SupplierCreate>(c.input), c.expected) << c.input;
  EXPECT_EQ(json::deserialize_from_value<SupplierCreate>(Json::parse(R"({"name":"L","phone":"300"})")).value(),
            (SupplierCreate{.name = "L", .phone = "300"}));
}

// Absent texts are written as null and never left out, and an empty note stays "", so the two
// remain distinct for whoever reads the text.
TEST(SupplierWriter, AllFiveKeysAlways) {
  Supplier s{.id = "s1", .name = "L"};
  EXPECT_EQ(json::to_json_text(s), R"({"id":"s1","name":"L","phone":null,"suppliesNote":null,"note":null})");
  s.phone = "300";
  s.note = "";
  EXPECT_EQ(json::to_json_text(s), R"({"id":"s1","name":"L","phone":"300","suppliesNote":null,"note":""})");
  EXPECT_EQ(json::to_json_text(std::vector<Supplier>{s, {.id = "s2", .name = ""}}),
            R"([{"id":"s1","name":"L","phone":"300","suppliesNote":null,"note":""},)"
            R"({"id":"s2","name":"","phone":null,"suppliesNote":null,"note":null}])");
}

TEST(SupplierList, EitherShape) {
  // Reduces a result to one string, such as "a;b;" for two suppliers or "error: ..." for a
  // failure, so that both outcomes can be compared in the same way.
  auto ids = [](std::string_view text) {
    auto list = supplier_list_from_json_text(text);
    if (!list) return "error: " + list.error().text();
    std::string out;
    for (const Supplier& s : *list) out += s.id + ";";
    return out;
  };
  const std::string no_match = "error: data did not match any variant of untagged enum SupplierList";
  EXPECT_EQ(ids("[]"), "");
  EXPECT_EQ(ids(R"({"result":[]})"), "");
  EXPECT_EQ(ids("[]\n"), "");
  EXPECT_EQ(ids(R"({"sync":{"x":1},"result":[{"id":"a","name":"A"},["b","B",null,null,null]]})"), "a;b;");
  EXPECT_EQ(ids(R"([["a","A",null,null,null],{"name":"B","id":"b"}])"), "a;b;");
  // Once the text is well formed, a failure to match either shape is placed at its end, so the
  // expected column is the length of the text. A result or name given twice is refused, and one
  // faulty supplier fails the whole list.
  for (const char* bad : {R"({"data":[]})", R"({"result":null})", R"({"result":{}})",
                          R"({"result":[],"result":[]})", R"([{"id":"a","name":"A"},{"id":"b"}])",
                          R"({"result":[{"id":"a","name":"A"},{"id":"b"}]})", R"([["a","A",null,null,null,null]])",
                          R"([{"id":"a","name":"A","name":"B"}])", "null", "5",
                          // The wrapped shape is never read from an array of its fields.
                          "[[]]", R"([[{"id":"a","name":"A"}]])"})
    EXPECT_EQ(ids(bad), no_match + " at line 1 column " + std::to_string(std::string_view(bad).size())) << bad;
  // Malformed text keeps the reader's own error.
  EXPECT_EQ(ids("[] x"), "error: trailing characters at line 1 column 4");
  // The text breaks off after its eleventh character, inside the open list, and the error points
  // there.
  EXPECT_EQ(ids(R"({"result":[)"), "error: EOF while parsing a list at line 1 column 11");
}

// sync may be null or absent in the object form, but the array form still needs both elements.
TEST(SupplierCreateReply, ResultRequiredSyncOptional) {
  auto reply = json::parse_json_reply<ReponseCreateSupplierServer>(R"({"result":{"id":"s1","name":"L"},"sync":null})");
  // ASSERT ends the test here on a failed read, because the lines below access the reply's value.
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->result.id, "s1");
  EXPECT_FALSE(reply->sync);
  for (const SupplierCase& c : std::initializer_list<SupplierCase>{
           {R"({"result":{"id":"s1","name":"L"}})", "ok"},
           {R"({"sync":null})", "missing field `result` at line 1 column 13"},
           {R"([{"id":"s1","name":"L"}])",
            "invalid length 1, expected struct ReponseCreateSupplierServer with 2 elements at line 1 column 24"},
           {"null", "invalid type: null, expected struct ReponseCreateSupplierServer at line 1 column 4"},
       })
    EXPECT_EQ(test::from_text<ReponseCreateSupplierServer>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace belmo::records
