// The order commands dispatched as the front end calls them, on the
// business "biz-1" of the outbox fixture: their reply forms (errors as text
// or as the CommandError's JSON, command by command), the reads, and the
// uploads their changes start.
#include "command_fixture.hpp"
#include "outbox/direct.hpp"
#include "support/eventually.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/order_handler.hpp"
#include "db/sales_database.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

class OrderCommandsTest : public test::CommandTest {
 protected:
  OrderCommandsTest() : CommandTest({register_order_commands}) {}

  void SetUp() override {
    CommandTest::SetUp();
    // An empty spool folder: no printer exists, none is reached.
    const auto spool = std::filesystem::path(app_->root()) / "spool";
    std::filesystem::create_directories(spool);
    setenv("BELMO_PRINT_SPOOL_DIR", spool.c_str(), 1);
    insert_product("p1", "Café", 1500);
    insert_product("p2", "Pan", 800);
  }
  void TearDown() override {
    CommandTest::TearDown();
    unsetenv("BELMO_PRINT_SPOOL_DIR");
  }

  static Json order_data(std::vector<std::pair<const char*, int>> items, const char* destination = "Mesa") {
    Json lines = Json::array();
    for (const auto& [product, quantity] : items) {
      lines.push_back({{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}});
    }
    return {{"items", lines}, {"destination", destination}};
  }

  Reply create(const char* id, std::vector<std::pair<const char*, int>> items) {
    Json data = order_data(std::move(items));
    data["id"] = id;
    return call("create_orders", {{"data", data}});
  }

  // The background pushes have settled and nothing is left queued.
  void uploaded() {
    EXPECT_TRUE(support::eventually([&] { return outbox_count() == 0 && outbox::testing::registry_size() == 0; }));
  }
};

TEST_F(OrderCommandsTest, AnOrderIsCreatedReadEditedListedAndDeleted) {
  auto created = create("A1", {{"p1", 2}});
  ASSERT_TRUE(created.has_value()) << created.error();
  // All ten keys in their declared order, absent values as null.
  std::vector<std::string> keys;
  for (auto it = created->begin(); it != created->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "orderNumber", "items", "destination", "details",
                                            "note", "customerId", "kitchenNote", "payments"}));
  EXPECT_EQ((*created)["id"], "A1");
  EXPECT_TRUE((*created)["note"].is_null());
  EXPECT_EQ((*created)["items"][0]["productName"], "Café");
  uploaded();

  auto read = call("get_orders_by_id", {{"data", "A1"}});
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, *created);

  auto edited = call("update_orders", {{"id", "A1"}, {"data", order_data({{"p1", 3}, {"p2", 1}})}});
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(*edited, OJson(nullptr));
  uploaded();

  take_pull_job();
  auto listed = call("get_orders");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["items"].size(), 2u);
  EXPECT_TRUE(take_pull_job()) << "a listing asks one pull";

  auto deleted = call("delete_orders", {{"id", "A1"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, OJson(nullptr));
  uploaded();
  EXPECT_EQ(server().writes(outbox::test::kBusiness),
            (std::vector<std::string>{"POST orders A1", "PUT orders A1", "DELETE orders A1"}));

  auto empty = call("get_orders");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->dump(), "[]");
  EXPECT_TRUE(take_pull_job()) << "an empty listing asks its pull too";
}

TEST_F(OrderCommandsTest, EachCommandAnswersItsFailuresInItsOwnForm) {
  ASSERT_TRUE(create("A1", {{"p1", 1}}).has_value());
  uploaded();
  exec("UPDATE orders SET status = 'finished' WHERE id = 'A1'");
  const auto queued_before = outbox_count();

  struct Case {
    const char* command;
    Json args;
    OJson error;
  };
  const std::vector<Case> cases = {
      // The reads and the edit: the CommandError's JSON form.
      {"get_orders_by_id", {{"data", "ghost"}}, OJson("NotFound")},
      {"update_orders", {{"id", "ghost"}, {"data", order_data({{"p1", 1}})}}, OJson("NotFound")},
      {"update_orders",
       {{"id", "A1"}, {"data", order_data({{"p1", 2}})}},
       OJson{{"ApiError", "La orden ya fue cobrada y no se puede editar."}}},
      // The charge: its own plain text.
      {"update_orders_finish", {{"id", "ghost"}, {"data", {{"paymentMethod", 1}}}}, OJson("Not found")},
      // The create: the display text (a product the catalogue lacks).
      {"create_orders", {{"data", order_data({{"nope", 1}})}}, OJson("Unknown error")},
      // The identifier of "get_orders_by_id" is read under "data" only.
      {"get_orders_by_id",
       {{"id", "A1"}},
       OJson("invalid args `data` for command `get_orders_by_id`: command get_orders_by_id missing required key data")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.args.dump());
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_EQ(reply.error(), c.error);
  }
  // Nothing was stored or queued by the refusals.
  EXPECT_EQ(outbox_count(), queued_before);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders"), 1);
  EXPECT_EQ(scalar("SELECT quantity FROM order_items WHERE order_id = 'A1'"), 1);

  // A finished order is still read by id.
  auto finished = call("get_orders_by_id", {{"data", "A1"}});
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ((*finished)["id"], "A1");

  // The listing fails as JSON and asks no pull; the delete fails as text and
  // starts no upload.
  take_pull_job();
  exec("ALTER TABLE orders RENAME TO orders_gone");
  EXPECT_EQ(call("get_orders").error(), OJson("Unknown"));
  EXPECT_FALSE(take_pull_job());
  EXPECT_EQ(call("delete_orders", {{"id", "A1"}}).error(), OJson("Unknown error"));
  settle_background_work();
  EXPECT_EQ(server().writes(outbox::test::kBusiness), (std::vector<std::string>{"POST orders A1"}));
}

TEST_F(OrderCommandsTest, AChargeAnswersNullAndARepeatedOneARefusalText) {
  // The charge asks the history too: its tables, as start-up leaves them.
  ASSERT_TRUE(db::init_sales_database().has_value());
  ASSERT_TRUE(create("B1", {{"p1", 1}}).has_value());
  auto charged = call("update_orders_finish", {{"id", "B1"}, {"data", {{"paymentMethod", 3}}}});
  ASSERT_TRUE(charged.has_value()) << charged.error();
  EXPECT_EQ(*charged, OJson(nullptr));
  auto again = call("update_orders_finish", {{"id", "B1"}, {"data", {{"paymentMethod", 3}}}});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is_string()) << again.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE id = 'order-B1'"), 1);
}

TEST_F(OrderCommandsTest, DeletingAnUnknownOrderAnswersNullAndUploadsItsDelete) {
  auto deleted = call("delete_orders", {{"id", "ghost"}});
  ASSERT_TRUE(deleted.has_value()) << deleted.error();
  EXPECT_EQ(*deleted, OJson(nullptr));
  EXPECT_GE(queue_changed(), 1u) << "the tracked delete wakes the drain";
  uploaded();
  EXPECT_EQ(backend_.count("DELETE", "orders/ghost"), 1u);
}

}  // namespace
}  // namespace belmo::commands
