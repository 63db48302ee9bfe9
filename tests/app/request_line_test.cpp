// The plain request lines the headless protocol reads without building them
// as values, and the sale read straight from such a line's text: a line is
// plain only when reading it as a value gives the same id, command and
// argument, and the sale read from its text is the sale the argument reader
// gives, or nothing.
#include "app/request_line.hpp"

#include "commands/arguments.hpp"
#include "commands/dispatcher.hpp"
#include "json/bounded.hpp"
#include "json/read.hpp"
#include "records/sale_create.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::app {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(PlainRequestLine, GivesThePartsOfALineReadAsAValueGivesThem) {
  struct Case {
    std::string line;
    std::string id;  // as JSON
    std::string cmd, key, value;
  };
  const std::vector<Case> cases = {
      {R"({"id":1,"cmd":"create_sale","args":{"sale":{"items":[]}}})", "1", "create_sale", "sale", R"({"items":[]})"},
      {R"({"cmd":"x","args":{"k":[1,"]",{"a":"}"}]},"id":"a-1"})", R"("a-1")", "x", "k", R"([1,"]",{"a":"}"}])"},
      {" { \"id\" : 18446744073709551615 , \"cmd\" : \"x\" , \"args\" : { \"k\" : true } } \r", "18446744073709551615",
       "x", "k", "true"},
      {R"({"id":"","args":{"k":"a \" b"},"cmd":"x"})", R"("")", "x", "k", R"("a \" b")"},
      {R"({"id":0,"cmd":"x","args":{"k":-0.5}})", "0", "x", "k", "-0.5"},
      {R"({"id":0,"cmd":"x","args":{"k":"-0"}})", "0", "x", "k", R"("-0")"},
      {R"({"id":0,"cmd":"x","args":{"k":)" + nested(125) + "}}", "0", "x", "k", nested(125)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto plain = read_plain_request(c.line);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->cmd, c.cmd);
    EXPECT_EQ(plain->key, c.key);
    EXPECT_EQ(plain->value, c.value);
    const nlohmann::json read = json::parse_pruned_line(c.line);
    ASSERT_TRUE(read.is_object());
    const nlohmann::json id = nlohmann::json::parse(c.id);
    EXPECT_EQ(read["id"], id);
    if (id.is_string()) {
      EXPECT_EQ(std::get<std::string_view>(plain->id), id.get<std::string>());
    } else {
      EXPECT_EQ(std::get<std::uint64_t>(plain->id), id.get<std::uint64_t>());
    }
    EXPECT_EQ(read["cmd"], c.cmd);
    ASSERT_EQ(read["args"].size(), 1u);
    EXPECT_EQ(read["args"][c.key], json::parse_pruned_line(c.value));
  }
}

TEST(PlainRequestLine, AnyOtherLineIsReadAsAValue) {
  const std::vector<std::string> lines = {
      R"({"id":1,"cmd":"x","args":{"k":1},"more":1})",       // another member
      R"({"id":1,"id":2,"cmd":"x","args":{"k":1}})",          // a member twice
      R"({"id":1,"cmd":"x"})",                                // no args
      R"({"\u0069d":1,"cmd":"x","args":{"k":1}})",           // an escape in a key
      R"({"id":1,"cmd":"\u0078","args":{"k":1}})",           // in the command
      "{\"id\":1,\"cmd\":\"caf\xc3\xa9\",\"args\":{\"k\":1}}",  // not ASCII
      R"({"id":-1,"cmd":"x","args":{"k":1}})",                // ids of other kinds
      R"({"id":1.5,"cmd":"x","args":{"k":1}})",
      R"({"id":1e3,"cmd":"x","args":{"k":1}})",
      R"({"id":01,"cmd":"x","args":{"k":1}})",
      R"({"id":18446744073709551616,"cmd":"x","args":{"k":1}})",
      R"({"id":null,"cmd":"x","args":{"k":1}})",
      R"({"id":1,"cmd":"x","args":{}})",                      // not one argument
      R"({"id":1,"cmd":"x","args":{"k":1,"l":2}})",
      R"({"id":1,"cmd":"x","args":[1]})",
      R"({"id":1,"cmd":"x","args":{"k":-0}})",                // a minus zero
      R"({"id":1,"cmd":"x","args":{"k":[1,-0]}})",
      R"({"id":1,"cmd":"x","args":{"k":1}} x)",               // not one object
      R"({"id":1,"cmd":"x","args":{"k":1})",
      R"({"id":1,"cmd":"x","args":{"k":"open}})",
      R"({"id":1,"cmd":"x","args":{"k":[1}})",
      R"({"id":1,"cmd":"x","args":{"k":}})",
      "{\"id\":1,\"cmd\":\"x\",\"args\":{\"k\":" + nested(126) + "}}",  // deeper than a line may be
  };
  for (const std::string& line : lines) EXPECT_FALSE(read_plain_request(line)) << line;
}

// A sale read straight from its text is the sale the argument reader gives
// from the line read as a value; where the two readers part (a key given
// twice, which the value keeps the last of), the text gives nothing, and
// the line is read as a value.
TEST(PlainRequestLine, ASaleReadFromTheTextIsTheSaleTheArgumentGives) {
  struct Case {
    std::string sale;
    bool read_from_text;
  };
  const std::string item = R"({"productId":"p1","quantity":2,"productUnitPrice":1500,"productName":"Café"})";
  const std::vector<Case> cases = {
      {R"({"items":[)" + item + R"(],"destination":"Llevar","paymentMethod":0})", true},
      {R"({"id":"s-1","items":[)" + item + "," + item +
           R"(],"destination":"Mesa","note":"sin azúcar","createdAt":"2026-01-02T03:04:05Z"})",
       true},
      {R"([null,[["p1",2,1500,"Café"]],"Mesa",null,3,null])", true},
      {R"([null,[["p1",2,1500,"Café"]],"Mesa",null,3])", false},
      {R"({"items":[],"destination":{"Mesa":null},"note":null,"paymentMethod":null,"id":null})", true},
      {R"({"it\u0065ms":[{"productId":"p\u00e9","quantity":65535,"productUnitPrice":4294967295,"productName":"\ud83d\ude00\u0000"}],"destination":"Mesa"})",
       true},
      {R"({"items":[],"destination":"Mesa","extra":{"a":[1,{"b":null}],"c":1e300},"x":)" + nested(120) + "}", true},
      {" {\t\"items\" :\n[ ] , \"destination\":\"Mesa\"} ", true},
      {R"({"items":[)" + item + R"(],"destination":"Mesa","items":[]})", false},  // the value keeps the last
      {R"({"items":[{"productId":"p1","productId":"p2","quantity":1,"productUnitPrice":1,"productName":"a"}]})",
       false},
      {R"({"items":[{"productId":"p1","quantity":1.0,"productUnitPrice":1,"productName":"a"}],"destination":"Mesa"})", false},
      {R"({"items":[{"productId":"p1","quantity":65536,"productUnitPrice":1,"productName":"a"}],"destination":"Mesa"})", false},
      {R"({"items":[{"productId":"p1","quantity":"2","productUnitPrice":1,"productName":"a"}],"destination":"Mesa"})", false},
      {R"({"items":[{"productId":"p1","quantity":1,"productUnitPrice":-1,"productName":"a"}],"destination":"Mesa"})", false},
      {R"({"items":{}})", false},
      {R"({"destination":"Mesa"})", false},
      {R"({"items":[],"destination":"Nowhere"})", false},
      {R"({"items":[],"destination":{"Mesa":1}})", false},
      {"{\"items\":[],\"note\":\"\xff\"}", false},
      {"{\"items\":[],\"note\":\"a\tb\"}", false},
      {R"({"items":[],"paymentMethod":256})", false},
      {"[]", false},
      {"null", false},
  };
  const commands::ReadAhead ahead = commands::read_ahead_as<records::SaleCreate>("sale");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sale);
    const std::string line = R"({"id":1,"cmd":"create_sale","args":{"sale":)" + c.sale + "}}";
    const auto plain = read_plain_request(line);
    ASSERT_TRUE(plain);
    const auto from_text = ahead.read(plain->value);
    EXPECT_EQ(from_text.has_value(), c.read_from_text);
    const nlohmann::json request = json::parse_pruned_line(line);
    const nlohmann::json args = request.is_object() ? request.value("args", nlohmann::json::object())
                                                    : nlohmann::json::object();
    const commands::Arguments arguments("create_sale", args);
    const auto from_value = arguments.record<records::SaleCreate>("sale");
    if (from_text) {
      ASSERT_TRUE(from_value) << from_value.error().message;
      EXPECT_EQ(*from_value, std::any_cast<const records::SaleCreate&>(*from_text));
    }
  }
}

}  // namespace
}  // namespace belmo::app
