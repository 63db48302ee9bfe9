// The category and product commands, dispatched as the front end calls them.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/category_handler.hpp"
#include "commands/handlers/product_handler.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <memory>
#include <string>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;

// Registers both command families and drives them by name over the fixture's local database,
// outbox and backend. Replies are checked together with their side effects: a list leaves a pull
// job behind, and a delete goes through the outbox and is then pushed to the backend. Failures are
// provoked with unknown ids, a missing argument and a trigger inside the database.
class CatalogCommandsTest : public test::CommandTest {
 protected:
  CatalogCommandsTest() : CommandTest({register_category_commands, register_product_commands}) {}
};

TEST_F(CatalogCommandsTest, ListsAskOnePullAndReadsInKeyOrder) {
  // Only id, name and price are given; the answer has the other fields filled in, with
  // deliveryPrice taking the price, 1500.
  auto created = call("create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->dump(),
            R"({"id":"p1","name":"Café","price":1500,"code":"","deliveryPrice":1500,"category":null,"ordenIndex":0,"stationId":null})");
  // No pull job after the create, so the one found after get_products comes from the list itself.
  EXPECT_FALSE(take_pull_job());
  auto listed = call("get_products", Json::object());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(take_pull_job());
  EXPECT_FALSE(outbox::pull_requested().load()) << "a list leaves the drain alone";
  ASSERT_TRUE(call("get_categories", Json::object()));
  EXPECT_TRUE(take_pull_job());
  EXPECT_FALSE(outbox::pull_requested().load()) << "a list leaves the drain alone";
}

TEST_F(CatalogCommandsTest, FailuresKeepTheirShapes) {
  // An unknown id is not reported the same way by both families: categories answer "Unknown",
  // products "NotFound".
  auto missing = call("update_categories", {{"id", "ghost"}, {"data", {{"name", "X"}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Unknown");
  auto not_found = call("update_products", {{"id", "ghost"}, {"data", {{"id", "ghost"}, {"name", "X"}, {"price", 1}}}});
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error(), "NotFound");
  // Makes each later insert into the outbox abort, so the delete fails while being queued. It
  // comes after the two updates so that they fail for their own reason.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto refused = call("delete_products", {{"id", "p1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unknown error");
  // The argument check answers before any write, so the trigger plays no part in this error.
  auto bad = call("create_categories", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("missing required key data"), std::string::npos);
}

TEST_F(CatalogCommandsTest, DeleteOfMissingIdQueuesAndAnswersId) {
  auto deleted = call("delete_categories", {{"id", "ghost"}});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->dump(), R"({"id":"ghost"})");
  // The queued delete is pushed in the background and settled.
  settle_background_work();
  EXPECT_EQ(backend_.count("DELETE", "categories/ghost"), 1u);
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::commands
