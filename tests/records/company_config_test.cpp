/*
 * Checks how a company config and the reply to its update are read from JSON and how a config is
 * written back. Helpers turn each reading into one string, either the rewritten JSON or the error
 * text, so one table of inputs and expected strings covers both success and failure. Readings from
 * text end their errors with a line and column, while readings from a parsed value give the
 * message alone. All comparisons are exact, so member order, escapes and error wording are part of
 * what is fixed here.
 */
#include "records/company_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <utility>

namespace belmo::records {
namespace {

// What the writer gives for a config with nothing set: absent fields are written as null rather
// than left out. The order matters twice, because it is also the order of elements in the array
// form and of the numbers in the FieldNumbers test.
const std::string kAllNull =
    R"({"id":null,"lastSync":null,"name":null,"address":null,"phone":null,"nit":null,"printerName":null,)"
    R"("kitchenPrinterName":null,"pin":null,"orderProduct":null,"ticket":null})";

// Reads and writes in one go, so an accepted input shows up in its normal form: members in the
// fixed order, unknown ones dropped, arrays turned into objects.
std::string text_result(std::string_view text) {
  auto r = company_config_from_json_text(text);
  return r ? company_config_to_json_bytes(*r) : r.error().text();
}

std::string value_result(const nlohmann::json& value) {
  auto r = company_config_from_value(value);
  return r ? company_config_to_json_bytes(*r) : r.error().text();
}

// For n of 1 or more the text is 5n + 1 characters long, which explains the columns expected
// below: nulls(10) closes at column 51. In nulls(12) the eleventh null ends at 55, the comma is 56
// and the surplus element starts at 57.
std::string nulls(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += i ? ",null" : "null";
  return out + "]";
}

TEST(CompanyConfig, TextForms) {
  // Columns count from 1 and point at where reading stopped. A repeated key is refused at its
  // closing quote, before its value is read, hence column 18 for the second name. A missing field
  // is only known at the closing brace, hence column 12 for the empty ticket object.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", kAllNull},
      {nulls(11), kAllNull},
      {R"({"Phone":"123","NAME":"x"})", kAllNull},  // letter case counts: keys outside the table
      {R"({"phone":null,"ticket":null,"extra":{"a":[1,2]}})", kAllNull},
      {R"({"ticket":{"printDeliveryDefault":true,"other":1},"name":"Café Luna","id":"c-1","lastSync":"2025-03-07T10:00:00Z",)"
       R"("address":"Cra 7","phone":"300","nit":"900-1","printerName":"EPSON","kitchenPrinterName":"COCINA","pin":"1234","orderProduct":"name"})",
       R"({"id":"c-1","lastSync":"2025-03-07T10:00:00Z","name":"Café Luna","address":"Cra 7","phone":"300","nit":"900-1",)"
       R"("printerName":"EPSON","kitchenPrinterName":"COCINA","pin":"1234","orderProduct":"name","ticket":{"printDeliveryDefault":true}})"},
      {R"({"ticket":[true]})",
       R"({"id":null,"lastSync":null,"name":null,"address":null,"phone":null,"nit":null,"printerName":null,)"
       R"("kitchenPrinterName":null,"pin":null,"orderProduct":null,"ticket":{"printDeliveryDefault":true}})"},
      {R"(["c",null,null,null,null,null,null,null,null,null,[false]])",
       R"({"id":"c","lastSync":null,"name":null,"address":null,"phone":null,"nit":null,"printerName":null,)"
       R"("kitchenPrinterName":null,"pin":null,"orderProduct":null,"ticket":{"printDeliveryDefault":false}})"},
      // Errors.
      {R"({"phone":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"ticket":{}})", "missing field `printDeliveryDefault` at line 1 column 12"},
      {R"({"ticket":[]})", "invalid length 0, expected struct TicketConfig with 1 element at line 1 column 12"},
      {R"({"ticket":[true,false]})", "trailing characters at line 1 column 17"},
      {R"({"ticket":["true"]})", "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {R"({"ticket":{"printDeliveryDefault":null}})", "invalid type: null, expected a boolean at line 1 column 38"},
      {R"({"ticket":5})", "invalid type: integer `5`, expected struct TicketConfig at line 1 column 11"},
      {R"({"name":"a","name":"a"})", "duplicate field `name` at line 1 column 18"},
      {nulls(10), "invalid length 10, expected struct CompanyConfig with 11 elements at line 1 column 51"},
      {nulls(12), "trailing characters at line 1 column 57"},
      {nulls(11).substr(0, 55) + ",]", "trailing comma at line 1 column 57"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"null", "invalid type: null, expected struct CompanyConfig at line 1 column 4"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(text_result(input), expected) << input;
}

TEST(CompanyConfig, ValueForms) {
  using nlohmann::json;
  json eleven = json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back(nullptr);
  json ten = eleven;
  // All elements are null, so it does not matter which one goes; only the length of ten is tested.
  ten.erase(ten.begin());
  json twelve = eleven;
  twelve.push_back(nullptr);
  // A surplus element is reported differently here than from text. A parsed array knows its whole
  // length, so twelve elements give "invalid length 12", whereas the text reader stops at the
  // first one too many and calls it trailing characters.
  const std::pair<json, std::string> cases[] = {
      {json::object(), kAllNull},
      {eleven, kAllNull},
      {ten, "invalid length 10, expected struct CompanyConfig with 11 elements"},
      {twelve, "invalid length 12, expected fewer elements in array"},
      {json{{"ticket", json::array({true, false})}}, "invalid length 2, expected fewer elements in array"},
      {json{{"ticket", json::array()}}, "invalid length 0, expected struct TicketConfig with 1 element"},
      {json{{"ticket", json::object()}}, "missing field `printDeliveryDefault`"},
      {json{{"phone", 5}}, "invalid type: integer `5`, expected a string"},
      {json(nullptr), "invalid type: null, expected struct CompanyConfig"},
      {json("x"), "invalid type: string \"x\", expected struct CompanyConfig"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(value_result(input), expected) << input.dump();

  const json data{{"name", "Luna"}, {"ticket", {{"printDeliveryDefault", false}}}};
  const CompanyConfig c = company_config_from_value(data).value();
  EXPECT_EQ(c.name, "Luna");
  EXPECT_EQ(c.ticket, config::TicketConfig{false});
  EXPECT_EQ(data.at("name"), "Luna");  // the argument stays as it was
}

TEST(CompanyConfig, EscapedTextsWriteAndReadBack) {
  CompanyConfig c;
  c.name = "Caf\u00e9 \"La\" Luna\\";
  c.address = "Calle 1\nPiso 2\t\r";
  c.pin = std::string("\x01\x1f", 2);
  c.ticket = config::TicketConfig{true};
  // Starts non-empty to show that company_config_to_json appends to the buffer and keeps what the
  // caller already put there.
  std::string out = "prefix:";
  company_config_to_json(c, out);
  EXPECT_EQ(out,
            "prefix:{\"id\":null,\"lastSync\":null,\"name\":\"Caf\u00e9 \\\"La\\\" Luna\\\\\",\"address\":\"Calle 1\\nPiso 2\\t\\r\","
            "\"phone\":null,\"nit\":null,\"printerName\":null,\"kitchenPrinterName\":null,\"pin\":\"\\u0001\\u001f\","
            "\"orderProduct\":null,\"ticket\":{\"printDeliveryDefault\":true}}");
  auto back = company_config_from_json_text(company_config_to_json_bytes(c));
  // Has to stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c);
}

TEST(CompanyConfig, FieldNumbers) {
  EXPECT_EQ(company_config_field_from_str("id"), 0u);
  EXPECT_EQ(company_config_field_from_str("kitchenPrinterName"), 7u);
  // The last of the eleven fields, so numbering starts at 0 and has no gaps to account for.
  EXPECT_EQ(company_config_field_from_str("ticket"), 10u);
  EXPECT_EQ(company_config_field_from_str("Ticket"), std::nullopt);
  EXPECT_EQ(company_config_field_from_str(""), std::nullopt);
}

std::string update_result(std::string_view text) {
  auto r = reponse_update_company_server_from_json_text(text);
  if (!r) return r.error().text();
  // Only the presence of sync is shown, not the flags inside it.
  return company_config_to_json_bytes(r->result) + (r->sync ? " sync" : " no sync");
}

TEST(ReponseUpdateCompanyServer, Reading) {
  // The result is required and may not be null, while sync may be absent or null. That leniency
  // holds for the object form only: as an array, [{},null] is accepted but [{}] fails with length
  // 1. Members may come in either order, and the nested config may itself be an array.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"result":{}})", kAllNull + " no sync"},
      {R"({"result":{},"sync":null})", kAllNull + " no sync"},
      {R"({"sync":{"isSynced":true,"staleVersion":false},"result":)" + nulls(11) + "}", kAllNull + " sync"},
      {R"([{},null])", kAllNull + " no sync"},
      {R"({"sync":null})", "missing field `result` at line 1 column 13"},
      {R"({"result":null})", "invalid type: null, expected struct CompanyConfig at line 1 column 14"},
      {R"({"result":{"phone":1}})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"result":{},"sync":{}})", "missing field `isSynced` at line 1 column 22"},
      {R"({"result":{},"result":{}})", "duplicate field `result` at line 1 column 21"},
      {R"([{}])", "invalid length 1, expected struct ReponseUpdateCompanyServer with 2 elements at line 1 column 4"},
      {R"([{},null,1])", "trailing characters at line 1 column 10"},
      {R"("x")", "invalid type: string \"x\", expected struct ReponseUpdateCompanyServer at line 1 column 3"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(update_result(input), expected) << input;
}

}  // namespace
}  // namespace belmo::records
