// The numbers of a reply read as the records write them, whatever command
// carries them: `belmo --headless` against the fake backend, each answer
// compared byte for byte.
#include "headless_child.hpp"

#include "support/fake_backend.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;

struct ReplyCase {
  const char* cmd;
  json args;
  std::string ok;  // the "ok" member as the line carries it
};

TEST(ReplyNumbersHeadlessTest, DoublesAreWrittenInTheRecordsShortestForm) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  child.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
  ASSERT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}})) << child.console();
  child.send({{"id", 2}, {"cmd", "create_products"}, {"args", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}}}});
  const auto product = child.answer_to(2);
  ASSERT_TRUE(product && product->contains("ok")) << (product ? product->dump() : child.console());

  const json components = json::array({{{"ingredientId", "i1"}, {"quantity", 1e30}},
                                       {{"ingredientId", "i2"}, {"quantity", 1.5e-7}}});
  const std::string components_text =
      R"([{"ingredientId":"i1","quantity":1e30},{"ingredientId":"i2","quantity":1.5e-7}])";
  const std::string first = R"({"id":"i1","name":"Azúcar","stock":1e30,"criticalStock":1.5e-7,"stokeable":true,)"
                            R"("unit":"kg"})";
  const std::string second = R"({"id":"i2","name":"Leche","stock":0.1,"criticalStock":100.0,"stokeable":false,)"
                             R"("unit":"l"})";
  const json sugar = {{"id", "i1"}, {"name", "Azúcar"}, {"stock", 1e30}, {"criticalStock", 1.5e-7},
                      {"stokeable", true}, {"unit", "kg"}};
  const json milk = {{"id", "i2"}, {"name", "Leche"}, {"stock", 0.1}, {"criticalStock", 100},
                     {"stokeable", false}, {"unit", "l"}};
  const ReplyCase cases[] = {
      {"create_ingredients", json{{"data", sugar}}, first},
      {"create_ingredients", json{{"data", milk}}, second},
      {"get_ingredients", json::object(), "[" + first + "," + second + "]"},
      {"save_recipe", json{{"productId", "p1"}, {"components", components}}, components_text},
      {"get_recipe", json{{"productId", "p1"}}, components_text},
  };
  int id = 10;
  for (const ReplyCase& c : cases) {
    child.send({{"id", ++id}, {"cmd", c.cmd}, {"args", c.args}});
    EXPECT_EQ(child.answer_text_to(id), R"({"id":)" + std::to_string(id) + R"(,"ok":)" + c.ok + "}") << c.cmd;
  }
}

}  // namespace
}  // namespace belmo::app::test
