// The answer of "create_sale" through `belmo --headless` is the sale as
// stored: read back as written, its text is the upload payload's, byte for
// byte; where the payload is not the sale's plain text (the sale of an
// order carries "orderId"), the answer is still the sale alone.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;

std::string payload_of(const std::filesystem::path& database, const std::string& sale_id) {
  auto db = db::Connection::open(database.string());
  if (!db) return {};
  return db
      ->query_one("SELECT payload FROM outbox WHERE entity = 'sale' AND entity_id = ?",
                  [](const db::Row& r) { return r.text(0); }, sale_id)
      .value_or("");
}

TEST(SaleAnswerTextHeadlessTest, TheAnswerIsTheStoredSaleWhetherOrNotItsPayloadIsItsText) {
  support::TempAppDir app(support::TempAppDir::Options{});
  HeadlessChild child(app.root().string());
  open_local_business(child, "biz-1");
  const auto database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  seed_coffee_product(database);
  auto sale_args = [](const std::string& id, const std::string& product) {
    return json{{"sale",
                 {{"id", id},
                  {"items", {{{"productId", product}, {"quantity", 2}, {"productUnitPrice", 900}, {"productName", "Tinto"}}}},
                  {"destination", "Llevar"},
                  {"paymentMethod", 1}}}};
  };
  auto answer_text = [&](const std::string& request, const json& args) {
    child.send({{"id", request}, {"cmd", "create_sale"}, {"args", args}});
    auto text = child.answer_text_to(request);
    EXPECT_TRUE(text.has_value()) << request;
    return text.value_or("");
  };

  // Read back as written: the answer's value is the payload's text.
  {
    const std::string line = answer_text("plain", sale_args("s-plain", "p1"));
    const std::string payload = payload_of(database, "s-plain");
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(line, "{\"id\":\"plain\",\"ok\":" + payload + "}");
  }
  // A sale of an order: its payload carries "orderId", its answer does not.
  {
    const std::string line = answer_text("order", sale_args("order-77-1", "p1"));
    const json answer = json::parse(line);
    ASSERT_TRUE(answer.contains("ok")) << line;
    EXPECT_FALSE(answer["ok"].contains("orderId"));
    EXPECT_EQ(answer["ok"]["id"], "order-77-1");
    EXPECT_EQ(json::parse(payload_of(database, "order-77-1"))["orderId"], "77-1");
  }
}

}  // namespace
}  // namespace belmo::app::test
