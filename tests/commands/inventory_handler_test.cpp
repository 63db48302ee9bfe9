// The ingredient and recipe commands dispatched as the front end calls them,
// on the shared connection to the database.sqlite of "biz-1" (the outbox
// fixture's business), with their uploads reaching the fake backend.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"
#include "outbox/direct.hpp"
#include "support/eventually.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/ingredient_handler.hpp"
#include "commands/handlers/recipe_handler.hpp"
#include "db/local_db.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Both command groups are registered through the base constructor, and every test then goes
// through call(), so argument parsing and error forms are tested along with the handlers.
class InventoryCommandsTest : public test::CommandTest {
 protected:
  InventoryCommandsTest() : CommandTest({register_ingredient_commands, register_recipe_commands}) {}
  void SetUp() override {
    // The base set-up runs first, because connect() opens the fixture's own database. The handlers
    // take their connection from db::local_db(), so without the store that follows they would
    // answer "Unknown", as the guard test shows.
    CommandTest::SetUp();
    db::local_db().store(connect());
  }
  // Every push launched so far has settled its row.
  bool uploads_settled() { return outbox_count() == 0 && outbox::testing::registry_size() == 0; }

  // The numbers mix a double and an integer on purpose: criticalStock goes in as 1 and comes back
  // as 1.0.
  static Json leche(double stock = 4) {
    return {{"name", "Leche"}, {"stock", stock}, {"criticalStock", 1}, {"stokeable", true}, {"unit", "l"}};
  }
};

TEST_F(InventoryCommandsTest, AnIngredientGoesThroughItsWholeLifeAndReachesTheBackendOnce) {
  auto created = call("create_ingredients", {{"data", leche()}});
  ASSERT_TRUE(created.has_value()) << created.error();
  // The data carries no id, so the command makes one. Its 36 characters are the length of a UUID
  // in text form.
  const std::string id = (*created)["id"];
  EXPECT_EQ(id.size(), 36u);
  // Comparing the dumped text also fixes the order of the keys and the decimal form of the
  // numbers, which a comparison of JSON values would let pass.
  EXPECT_EQ(created->dump(),
            R"({"id":")" + id + R"(","name":"Leche","stock":4.0,"criticalStock":1.0,"stokeable":true,"unit":"l"})");
  EXPECT_GE(queue_changed(), 1u);
  // The push runs in the background, so the request count is read only after it has settled. Read
  // earlier, it could still be 0.
  ASSERT_TRUE(support::eventually([&] { return uploads_settled(); }));
  EXPECT_EQ(backend_.count("POST", "ingredients"), 1u);

  // Stock 99 is sent along with the new name. Only the name is taken: the reply still has the 4.0
  // stored at creation.
  auto data = leche(99);
  data["name"] = "Leche entera";
  auto updated = call("update_ingredients", {{"id", id}, {"data", data}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ((*updated)["stock"], 4.0) << "the stored stock, not the one sent";
  ASSERT_TRUE(support::eventually([&] { return uploads_settled(); }));
  EXPECT_EQ(backend_.count("PUT", "ingredients/" + id), 1u);

  auto listed = call("get_ingredients");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "Leche entera");

  auto deleted = call("delete_ingredients", {{"id", id}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->dump(), R"({"id":")" + id + R"("})");
  ASSERT_TRUE(support::eventually([&] { return uploads_settled(); }));
  EXPECT_EQ(backend_.count("DELETE", "ingredients/" + id), 1u);
  EXPECT_TRUE(call("get_ingredients")->empty());
}

// Without a session the pushes send nothing, so the queue shows what each
// command left.
TEST_F(InventoryCommandsTest, FailedIngredientCommandsQueueNothing) {
  http::clear_user();
  auto data = leche();
  // A fixed id makes the second, identical create collide with the first.
  data["id"] = "i1";
  ASSERT_TRUE(call("create_ingredients", {{"data", data}}).has_value());
  EXPECT_EQ(call("create_ingredients", {{"data", data}}).error(), OJson("Unknown"));
  // Clearing the captured output leaves only the failed update's message for the check on the
  // error text.
  output().clear();
  EXPECT_EQ(call("update_ingredients", {{"id", "x"}, {"data", leche()}}).error(), OJson("Unknown"));
  EXPECT_THAT(output().err(), HasSubstr("No se pudo editar el insumo: El insumo x no existe"));
  settle_background_work();
  // The one row belongs to the first create. The duplicate and the edit of the missing "x" added
  // none.
  EXPECT_EQ(outbox_count(), 1);

  // A call without "data" is refused with a text naming the missing key, not with the plain
  // "Unknown" of a failed command.
  EXPECT_THAT(call("create_ingredients", Json::object()).error().get<std::string>(), HasSubstr("data"));
  EXPECT_EQ(outbox_count(), 1);
  EXPECT_EQ(backend_.count("*", "ingredients"), 0u);
}

TEST_F(InventoryCommandsTest, TheGuardAnswersUnknownWithoutAConnectionOrOnceItIsPoisoned) {
  // With no connection stored, each command still answers an error. The delete says "Unknown
  // error" where the two reads say "Unknown", so the forms are checked command by command.
  db::local_db().store(std::nullopt);
  EXPECT_EQ(call("get_ingredients").error(), OJson("Unknown"));
  EXPECT_EQ(call("delete_ingredients", {{"id", "i1"}}).error(), OJson("Unknown error"));
  EXPECT_EQ(call("get_recipe", {{"productId", "p1"}}).error(), OJson("Unknown"));

  db::local_db().store(connect());
  // The exception leaves the callback while the connection is held, which poisons the guard. Later
  // commands are refused although a connection is stored, and they neither queue a row nor signal
  // the queue.
  EXPECT_THROW(db::lock_local_db([](db::Connection&) { throw std::runtime_error("holder ended"); }),
               std::runtime_error);
  EXPECT_EQ(call("create_ingredients", {{"data", leche()}}).error(), OJson("Unknown"));
  EXPECT_EQ(call("save_recipe", {{"productId", "p1"}, {"components", Json::array()}}).error(), OJson("Unknown"));
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(queue_changed(), 0u);
}

TEST_F(InventoryCommandsTest, RecipesAreSavedWholeAndQueuedForTheDrain) {
  insert_product("p1");
  exec("INSERT INTO ingredients (id, name) VALUES ('milk', 'Leche'), ('sugar', 'Azúcar')");
  const Json components = Json::array({{{"ingredientId", "milk"}, {"quantity", 2}}});
  auto saved = call("save_recipe", {{"productId", "p1"}, {"components", components}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->dump(), R"([{"ingredientId":"milk","quantity":2.0}])");
  EXPECT_EQ(queue_changed(), 1u);
  EXPECT_EQ(call("get_recipe", {{"productId", "p1"}})->dump(), saved->dump());

  // Sugar appears twice, which makes the whole save fail, as does the unknown product "ghost"
  // below. Neither refusal touches the stored recipe or signals the queue, so the count stays at
  // 1.
  const Json repeated = Json::array({{{"ingredientId", "sugar"}, {"quantity", 1}}, {{"ingredientId", "sugar"}, {"quantity", 2}}});
  EXPECT_EQ(call("save_recipe", {{"productId", "p1"}, {"components", repeated}}).error(), OJson("Unknown"));
  EXPECT_EQ(call("save_recipe", {{"productId", "ghost"}, {"components", components}}).error(), OJson("Unknown"));
  EXPECT_EQ(call("get_recipe", {{"productId", "p1"}})->dump(), saved->dump()) << "the old recipe stays";
  EXPECT_EQ(queue_changed(), 1u);

  // An empty component list is a valid save that empties the recipe. With the delete after it, the
  // signals go from 1 to 3.
  EXPECT_EQ(call("save_recipe", {{"productId", "p1"}, {"components", Json::array()}})->dump(), "[]");
  EXPECT_EQ(call("delete_recipe", {{"productId", "p1"}}).value(), OJson(nullptr));
  EXPECT_EQ(queue_changed(), 3u);

  // The three accepted calls leave three separate rows in call order, although all concern "p1". A
  // delete row carries the bare product id as its payload, not JSON.
  auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].row.payload, R"({"productId":"p1","components":[]})");
  EXPECT_EQ(rows[2].row.op, "delete");
  EXPECT_EQ(rows[2].row.payload, "p1");
  for (const auto& row : rows) EXPECT_LE(row.next_attempt_at, util::to_rfc3339(util::now())) << "due at once";
}

}  // namespace
}  // namespace belmo::commands
