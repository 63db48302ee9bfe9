/*
 * Pins down how customer JSON is read, written and printed by comparing results with exact texts.
 * Refusals are checked along two paths: a parsed value gives the bare message, while raw reply
 * text adds the line and column where reading stopped. The tables run through helpers that yield
 * "ok" or the error text, so one loop covers accepted and refused input alike. The order of fields
 * matters: it fixes the array form and the order of the written members. Whole records are
 * compared as well, because a message cannot show whether an absent, null or empty member was
 * stored correctly.
 */
#include "records/customer.hpp"

#include "json/debug.hpp"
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

// Both pointers refer to string literals, which outlive the loops; a case built from a temporary
// std::string would dangle. `expected` holds the whole message or "ok", so a change of wording
// fails the row.
struct CustomerCase {
  const char* input;
  const char* expected;
};

// The rows run from objects to the array form and then to values that are neither. An object needs
// only `id` and `name`, but an array must fill all sixteen positions, because a position has no
// key by which to tell what was left out. The number in a length error is the count found, so
// `["c1","Ana"]` gives 2. A seventeenth element is refused even when it is null.
TEST(CustomerReader, ValuesAndTheirErrors) {
  // Event data and the argument of "update_customers" are JSON values.
  for (const CustomerCase& c : std::initializer_list<CustomerCase>{
           {R"({"id":"c1","name":"Ana"})", "ok"},
           {R"({"id":"c1","name":"","dv":"","invoiceAvailable":false})", "ok"},
           {R"({"id":"c1","name":"Ana","documentTypeId":13})", "invalid type: integer `13`, expected a string"},
           {R"({"id":"c1","name":"Ana","municipalityCode":1.5})",
            "invalid type: floating point `1.5`, expected a string"},
           {R"({"id":"c1","name":"Ana","invoiceAvailable":"true"})",
            "invalid type: string \"true\", expected a boolean"},
           {R"({"id":"c1","name":"Ana","invoiceAvailable":0})", "invalid type: integer `0`, expected a boolean"},
           {R"({"id":"c1","name":"Ana","missingFields":["dv"]})", "invalid type: sequence, expected a string"},
           {R"({"id":"c1","name":"Ana","note":{}})", "invalid type: map, expected a string"},
           // null in a required field is a wrong kind, not a missing key.
           {R"({"id":null,"name":"Ana"})", "invalid type: null, expected a string"},
           {R"({})", "missing field `id`"},
           {R"({"id":"c1"})", "missing field `name`"},
           {R"({"name":"Ana","phone":"1"})", "missing field `id`"},
           // A wrong kind is reported before a missing key.
           {R"({"name":"Ana","dv":5})", "invalid type: integer `5`, expected a string"},
           // Keys in other spellings are other keys, whatever they hold.
           {R"({"id":"c1","name":"Ana","Phone":5,"e-mail":[1,{}],"identification_number":{"a":1}})", "ok"},
           {R"(["c1","Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "ok"},
           {R"(["c1","Ana"])", "invalid length 2, expected struct Customer with 16 elements"},
           {R"([])", "invalid length 0, expected struct Customer with 16 elements"},
           {R"([null,"Ana"])", "invalid type: null, expected a string"},
           {R"(["c1","Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
            "invalid length 17, expected fewer elements in array"},
           {R"("c1")", "invalid type: string \"c1\", expected struct Customer"},
           {R"(5)", "invalid type: integer `5`, expected struct Customer"},
           {R"(null)", "invalid type: null, expected struct Customer"},
       })
    EXPECT_EQ(test::from_value<Customer>(c.input), c.expected) << c.input;
}

TEST(CustomerReader, OptionalFieldsStayNoneAndTextsStayAsGiven) {
  // Only the two required members are given. The initialiser leaves the other fourteen at their
  // defaults, so equality shows that the reader invents nothing for them.
  const Customer minimal = json::deserialize_from_value<Customer>(Json::parse(R"({"id":"c1","name":"Ana"})")).value();
  EXPECT_EQ(minimal, (Customer{.id = "c1", .name = "Ana"}));
  // The sixteen-element array with nulls is the same record.
  EXPECT_EQ(json::deserialize_from_value<Customer>(
                Json::parse(R"(["c1","Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null])"))
                .value(),
            minimal);
  // "Phone" is not "phone".
  EXPECT_EQ(json::deserialize_from_value<Customer>(Json::parse(R"({"id":"c1","name":"Ana","Phone":"1"})"))->phone,
            std::nullopt);

  // These members hold values that a looser reader could turn into none or into another type:
  // digits in a string, `false` and an empty string.
  auto c = json::deserialize_from_value<Customer>(Json::parse(
               R"({"id":"c1","name":"Ana","documentTypeId":"13","invoiceAvailable":false,"dv":"","missingFields":"dv"})"))
               .value();
  EXPECT_EQ(c.document_type_id, "13");
  // An empty optional does not equal `false`, so this also proves that the flag was read and not
  // merely left unset.
  EXPECT_EQ(c.invoice_available, false);
  EXPECT_EQ(c.dv, "");
  EXPECT_EQ(c.missing_fields, "dv");
  // For the optional flag null means none, which is distinct from the `false` read above.
  EXPECT_EQ(json::deserialize_from_value<Customer>(Json::parse(R"({"id":"c","name":"n","invoiceAvailable":null})"))
                ->invoice_available,
            std::nullopt);
}

// Columns count from 1, and the first two rows point at the end of the token just read. The second
// `"id"` key fills columns 25 to 28, so the duplicate is reported at 28. Counting restarts after a
// newline: `null` on the second line covers columns 8 to 11. Blanks and line ends after the value
// are accepted, but the `x` in column 26 is not.
TEST(CustomerReader, ReplyText) {
  for (const CustomerCase& c : std::initializer_list<CustomerCase>{
           {R"({"id":"c1","name":"Ana","id":"c2"})", "duplicate field `id` at line 1 column 28"},
           {"{\"id\":\"c1\",\n\"name\":null}", "invalid type: null, expected a string at line 2 column 11"},
           {R"({"id":"c1","name":"Ana"} x)", "trailing characters at line 1 column 26"},
           {"{\"id\":\"c1\",\"name\":\"Ana\"}\r\n\t ", "ok"},
       })
    EXPECT_EQ(test::from_text<Customer>(c.input), c.expected) << c.input;
}

// One malformed element refuses the entire list, and an object wrapped around the array is not
// unwrapped.
TEST(CustomerList, BareArrayOnly) {
  EXPECT_TRUE(customer_list_from_json_text("[]").value().empty());
  // Object and array forms may be mixed in one list. In the second element `true` stands at the
  // thirteenth position, which is `invoiceAvailable` in the sixteen-field order.
  auto list = customer_list_from_json_text(
                  R"([{"id":"a","name":"A"},["b","B",null,null,null,null,null,null,null,null,null,null,true,null,null,null]])")
                  .value();
  // The size is asserted, not merely expected, because `list[1]` on a shorter list would go out of
  // bounds.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "b");
  EXPECT_EQ(list[1].invoice_available, true);

  // Suits refused texts only, because it goes straight to the error without testing for success.
  auto error = [](std::string_view text) { return customer_list_from_json_text(text).error().text(); };
  // A missing key comes to light only at the closing brace of its object. The third object spans
  // columns 46 to 55, so the error lands on 55, and the two good elements before it are not
  // returned.
  EXPECT_EQ(error(R"([{"id":"a","name":"A"},{"id":"b","name":"B"},{"id":"c"}])"),
            "missing field `name` at line 1 column 55");
  EXPECT_EQ(error(R"([{"id":"a","name":"A"},{"name":"B"}])"), "missing field `id` at line 1 column 35");
  // An object is refused before its first character is consumed, hence column 0, whereas `null` is
  // read through to its fourth letter first.
  EXPECT_EQ(error(R"({"result":[]})"), "invalid type: map, expected a sequence at line 1 column 0");
  // The API client reads an empty body as null.
  EXPECT_EQ(error("null"), "invalid type: null, expected a sequence at line 1 column 4");
}

// Empty optionals are written in two ways: eleven appear as null and three vanish together with
// their key. The full text is compared, so the member order and the absence of spaces are fixed
// here too.
TEST(CustomerWriter, LeavesOutOnlyEmailAndTheTwoTypeIds) {
  Customer c{.id = "c1", .name = "Ana"};
  EXPECT_EQ(json::to_json_text(c),
            R"({"id":"c1","name":"Ana","identificationNumber":null,"dv":null,"typeLiabilityId":null,)"
            R"("municipalityId":null,"municipalityCode":null,"regimeTypeId":null,"missingFields":null,)"
            R"("invoiceAvailable":null,"phone":null,"address":null,"note":null})");
  // An empty string is a value, so `email` now appears although it has no characters. The omission
  // depends on the optional being empty, not on its content.
  c.email = "";
  c.document_type_id = "13";
  c.organization_type_id = "1";
  c.invoice_available = false;
  // The quotes and the newline have to come out escaped, or the text would not be valid JSON.
  c.note = "dijo \"hola\"\n";
  EXPECT_EQ(json::to_json_text(c),
            R"({"id":"c1","name":"Ana","identificationNumber":null,"dv":null,"email":"","documentTypeId":"13",)"
            R"("organizationTypeId":"1","typeLiabilityId":null,"municipalityId":null,"municipalityCode":null,)"
            R"("regimeTypeId":null,"missingFields":null,"invoiceAvailable":false,"phone":null,"address":null,)"
            R"("note":"dijo \"hola\"\n"})");
  // What is written reads back as the same customer.
  EXPECT_EQ(json::parse_json_reply<Customer>(json::to_json_text(c)).value(), c);
  EXPECT_EQ(json::to_json_text(std::vector<Customer>{}), "[]");
}

// The debug form differs from the JSON: it uses the snake_case field names, wraps optionals in
// `Some(...)` or `None`, and shows the three fields that the writer drops. Quotes, backslashes and
// tabs inside strings are escaped.
TEST(CustomerDebug, AllSixteenFields) {
  Customer c{.id = "c1", .name = "Ana \"la\" \\ de\tal", .invoice_available = true};
  EXPECT_EQ(json::debug_text(c),
            "Customer { id: \"c1\", name: \"Ana \\\"la\\\" \\\\ de\\tal\", identification_number: None, dv: None, "
            "email: None, document_type_id: None, organization_type_id: None, type_liability_id: None, "
            "municipality_id: None, municipality_code: None, regime_type_id: None, missing_fields: None, "
            "invoice_available: Some(true), phone: None, address: None, note: None }");
  c.phone = "300";
  EXPECT_NE(json::debug_text(c).find("phone: Some(\"300\"), "), std::string::npos);
}

// `id` is optional here but keeps the first place in the array form, so those rows begin with null
// before the name. The remaining rules are as strict as for a stored customer: sixteen positions
// and no converted kinds. Unknown keys are skipped whatever they hold, so
// `"identification_number":5` passes.
TEST(CustomerCreateReader, OnlyNameIsRequired) {
  for (const CustomerCase& c : std::initializer_list<CustomerCase>{
           {R"({"name":"Ana"})", "ok"},
           {R"({"name":"Ana","id":null})", "ok"},
           {R"({"name":"","dv":""})", "ok"},
           {R"({"name":"Ana","identification_number":5})", "ok"},
           {R"({})", "missing field `name`"},
           {R"({"name":null})", "invalid type: null, expected a string"},
           {R"({"Name":"Ana"})", "missing field `name`"},
           {R"({"dv":5})", "invalid type: integer `5`, expected a string"},
           {R"({"name":"Ana","invoiceAvailable":"true"})", "invalid type: string \"true\", expected a boolean"},
           {R"({"name":"Ana","invoiceAvailable":0})", "invalid type: integer `0`, expected a boolean"},
           {R"({"name":"Ana","municipalityId":11001})", "invalid type: integer `11001`, expected a string"},
           {R"([null,"Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null])", "ok"},
           {R"([null,"Ana",null,null,null,null,null,null,null,null,null,null,null,null,null])",
            "invalid length 15, expected struct CustomerCreate with 16 elements"},
           {R"([null,"Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
            "invalid length 17, expected fewer elements in array"},
           {R"([])", "invalid length 0, expected struct CustomerCreate with 16 elements"},
           // Position 1 is read before the missing position 2 is noticed.
           {R"([null,null])", "invalid type: null, expected a string"},
           {R"("Ana")", "invalid type: string \"Ana\", expected struct CustomerCreate"},
           {R"(null)", "invalid type: null, expected struct CustomerCreate"},
       })
    EXPECT_EQ(test::from_value<CustomerCreate>(c.input), c.expected) << c.input;

  // An `id` given as null leaves no trace: the record equals one built from a name alone, and so
  // does the array form.
  auto one = json::deserialize_from_value<CustomerCreate>(Json::parse(R"({"name":"Ana","id":null})")).value();
  EXPECT_EQ(one, (CustomerCreate{.name = "Ana"}));
  EXPECT_EQ(json::deserialize_from_value<CustomerCreate>(
                Json::parse(R"([null,"Ana",null,null,null,null,null,null,null,null,null,null,null,null,null,null])"))
                .value(),
            one);
  // The digits refused above as an integer are accepted as a string and kept as text.
  auto digits = json::deserialize_from_value<CustomerCreate>(Json::parse(R"({"name":"Ana","municipalityId":"11001"})"));
  EXPECT_EQ(digits->municipality_id, "11001");
}

// A reply needs `result`, while `sync` may be absent or null with the same outcome. In the array
// form `sync` must still hold its place, so a single element is refused with length 1.
TEST(CustomerCreateReply, ResultRequiredSyncOptional) {
  auto reply = json::parse_json_reply<ReponseCreateCustomerServer>(R"({"result":{"id":"c1","name":"Ana"},"x":1})");
  // Asserting first keeps the dereferences below from touching a failed reply, and prints the
  // reader's own message.
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->result.id, "c1");
  EXPECT_FALSE(reply->sync);
  EXPECT_FALSE(json::parse_json_reply<ReponseCreateCustomerServer>(R"({"result":{"id":"c1","name":"Ana"},"sync":null})")
                   ->sync);
  auto synced = json::parse_json_reply<ReponseCreateCustomerServer>(
      R"({"result":{"id":"c1","name":"Ana"},"sync":{"isSynced":true,"staleVersion":false,"data":[]}})");
  ASSERT_TRUE(synced) << synced.error().text();
  EXPECT_TRUE(synced->sync);

  // The position tells which object was incomplete. In `{"result":{"id":"c1"}}` the inner brace
  // closes at column 21, so `name` is missing from the customer, not from the reply.
  for (const CustomerCase& c : std::initializer_list<CustomerCase>{
           {R"({"sync":null})", "missing field `result` at line 1 column 13"},
           {R"({"result":null})", "invalid type: null, expected struct Customer at line 1 column 14"},
           {R"({"result":{"id":"c1"}})", "missing field `name` at line 1 column 21"},
           {R"([{"id":"c1","name":"Ana"},null])", "ok"},
           {R"([{"id":"c1","name":"Ana"}])",
            "invalid length 1, expected struct ReponseCreateCustomerServer with 2 elements at line 1 column 26"},
           {"null", "invalid type: null, expected struct ReponseCreateCustomerServer at line 1 column 4"},
       })
    EXPECT_EQ(test::from_text<ReponseCreateCustomerServer>(c.input), c.expected) << c.input;
  // A faulty sync page fails the whole reply.
  EXPECT_NE(test::from_text<ReponseCreateCustomerServer>(R"({"result":{"id":"c1","name":"Ana"},"sync":5})"), "ok");
}

}  // namespace
}  // namespace belmo::records
