// Recipes on a connection of the test's own: the whole-recipe replace that
// remote changes use, and the commands' writes that queue their "recipe"
// row in the same transaction.

#include "outbox/outbox_fixture.hpp"

#include "modules/recipes/repository.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::recipes {
namespace {

using ::testing::ElementsAre;
using Json = nlohmann::json;
using Lines = std::vector<records::RecipeComponent>;

// Only "p1", "milk" and "sugar" exist here. The tests use "cocoa" and "nope" as unknown ids, so
// adding either to the set-up would turn an expected refusal into a success.
class RecipesTest : public outbox::test::OutboxConnectionTest {
 protected:
  void SetUp() override {
    OutboxConnectionTest::SetUp();
    insert_product("p1");
    exec("INSERT INTO ingredients (id, name) VALUES ('milk', 'Leche'), ('sugar', 'Azúcar')");
  }
  // A failed load throws from value() and ends the test, so it can't pass for an empty recipe.
  Lines lines() { return load_recipe(db_, "p1").value(); }
};

TEST_F(RecipesTest, AReplaceWritesTheWholeRecipeOrNothing) {
  ASSERT_TRUE(replace_recipe(db_, "p1", {{"milk", 2}, {"sugar", 0.5}}).has_value());
  EXPECT_THAT(lines(), ElementsAre(records::RecipeComponent{"milk", 2.0}, records::RecipeComponent{"sugar", 0.5}));

  // Each list opens with a line that is valid by itself and fails on its second, so the refusal
  // comes with part of the recipe already acceptable. Had "milk" 1 been kept from the second list,
  // the check below would read 1 instead of 2.
  const std::vector<Lines> refused = {
      {{"sugar", 1}, {"sugar", 2}},  // the same ingredient twice
      {{"milk", 1}, {"cocoa", 1}},   // an unknown ingredient
  };
  for (const Lines& components : refused) {
    EXPECT_EQ(replace_recipe(db_, "p1", components).error(), http::CommandError::unknown());
    EXPECT_THAT(lines(), ElementsAre(records::RecipeComponent{"milk", 2.0}, records::RecipeComponent{"sugar", 0.5}))
        << "the previous recipe stays";
  }
  EXPECT_EQ(replace_recipe(db_, "nope", {{"milk", 1}}).error(), http::CommandError::unknown());
  // With no lines to store, nothing refers to the product, so the id refused just above is
  // accepted.
  EXPECT_TRUE(replace_recipe(db_, "nope", {}).has_value()) << "an empty recipe needs no product";
  EXPECT_EQ(outbox_count(), 0) << "the replace queues nothing";
}

TEST_F(RecipesTest, TheCommandsWritesQueueTheirRowDueAtOnce) {
  // The check on next_attempt_at takes a second reading of util::now(), so the time must stand
  // still between the save and that check.
  clock(util::now());
  auto saved = save_recipe_with_outbox(db_, "p1", {{"milk", 2}});
  ASSERT_TRUE(saved.has_value() && saved->row);
  auto deleted = delete_recipe_with_outbox(db_, "p1");
  ASSERT_TRUE(deleted.has_value() && deleted->row);
  EXPECT_TRUE(lines().empty());
  ASSERT_TRUE(delete_recipe_with_outbox(db_, "p1").has_value()) << "a product without lines still queues";

  auto rows = outbox_rows();
  // One save and two deletes make three rows. This has to be an ASSERT because the lines below
  // index into the result.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].row.entity, "recipe");
  EXPECT_EQ(rows[0].row.entity_id, "p1");
  EXPECT_EQ(rows[0].row.op, "update");
  // Compared as exact text, so key order counts, and the whole number 2 comes out as 2.0. A delete
  // carries the bare product id instead of JSON.
  EXPECT_EQ(rows[0].row.payload, R"({"productId":"p1","components":[{"ingredientId":"milk","quantity":2.0}]})");
  EXPECT_EQ(rows[0].next_attempt_at, util::to_rfc3339(util::now()));
  EXPECT_EQ(rows[1].row.op, "delete");
  EXPECT_EQ(rows[1].row.payload, "p1");
}

TEST_F(RecipesTest, ARefusedQueueRowUndoesTheRecipeAndSuppressionQueuesNothing) {
  ASSERT_TRUE(replace_recipe(db_, "p1", {{"milk", 2}}).has_value());
  // From here every insert into the queue aborts, while the recipe tables still take writes. The
  // old recipe can survive only if both writes share one transaction.
  exec("CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(save_recipe_with_outbox(db_, "p1", {{"sugar", 1}}).error(), http::CommandError::unknown());
  EXPECT_EQ(delete_recipe_with_outbox(db_, "p1").error(), http::CommandError::unknown());
  EXPECT_THAT(lines(), ElementsAre(records::RecipeComponent{"milk", 2.0}));

  // The trigger is still in place, so a save that succeeds here shows that suppression skips the
  // insert altogether.
  outbox::with_outbox_suppressed([&] {
    auto saved = save_recipe_with_outbox(db_, "p1", {{"sugar", 1}});
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->row);
  });
  EXPECT_THAT(lines(), ElementsAre(records::RecipeComponent{"sugar", 1.0}));
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::recipes
