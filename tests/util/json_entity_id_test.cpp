/*
 * Checks how an entity id is drawn from JSON: a bare text is the id itself, and an object gives
 * its "id" or, when it has none, its "orderId".
 */
#include "util/json_entity_id.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::util {
namespace {

using nlohmann::json;

TEST(JsonEntityId, TakesATextOrTheIdMembers) {
  EXPECT_EQ(json_entity_id(json("s-1")), "s-1");
  // An empty text still counts as an id, so the result holds "" and is not nullopt.
  EXPECT_EQ(json_entity_id(json("")), "");
  EXPECT_EQ(json_entity_id(json{{"id", "p-1"}, {"orderId", "o-1"}}), "p-1");
  EXPECT_EQ(json_entity_id(json{{"orderId", "o-1"}, {"total", 5}}), "o-1");
}

TEST(JsonEntityId, AnIdThatIsNoTextEndsTheSearch) {
  EXPECT_EQ(json_entity_id(json{{"id", 7}, {"orderId", "o-1"}}), std::nullopt);
  EXPECT_EQ(json_entity_id(json{{"id", nullptr}, {"orderId", "o-1"}}), std::nullopt);
}

TEST(JsonEntityId, GivesNothingForEveryOtherValue) {
  for (const json& data : {json(7), json(1.5), json(true), json(nullptr), json::array({"s-1"}), json::object(),
                           json{{"orderId", 9}}, json{{"name", "x"}}}) {
    EXPECT_EQ(json_entity_id(data), std::nullopt) << data.dump();
  }
}

}  // namespace
}  // namespace belmo::util
