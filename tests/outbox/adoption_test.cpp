#include "outbox/adoption.hpp"

#include "outbox_fixture.hpp"

namespace belmo::outbox::test {
namespace {

using AdoptionTest = OutboxTest;

TEST_F(AdoptionTest, ZoneTakesTheServerIdWithItsTablesAndQueuedRows) {
  exec("INSERT INTO zones (id, name) VALUES ('z-local', 'Terraza');"
       "INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z-local');");
  const auto table_row = queue_row("table", "t1", "create", {{"id", "t1"}, {"zoneId", "z-local"}});
  auto c = connect();
  ASSERT_TRUE(adopt_server_zone_id(c, "z-local", "z-srv").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z-srv'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE zone_id = 'z-srv'"), 1);
  EXPECT_EQ(nlohmann::json::parse(outbox_row(table_row)->row.payload)["zoneId"], "z-srv");
}

TEST_F(AdoptionTest, AZoneAlreadyStoredAbsorbsTheLocalOneWithoutLosingItsTables) {
  exec("INSERT INTO zones (id, name) VALUES ('z-local', 'Terraza'), ('z-srv', 'Terraza');"
       "INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z-local');");
  auto c = connect();
  ASSERT_TRUE(adopt_server_zone_id(c, "z-local", "z-srv").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE id = 't1' AND zone_id = 'z-srv'"), 1);
}

TEST_F(AdoptionTest, ProductOnThePoolMovesItsReferences) {
  insert_product("p-local", "Café", 3500, std::string("c1"));
  const auto update = queue_row("product", "p-local", "update", {{"id", "p-local"}, {"name", "Café"}});
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(adopt_server_product_id(*pool, "p-local", "p-srv").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE id = 'p-srv'"), 1);
  EXPECT_EQ(outbox_row(update)->row.entity_id, "p-srv");
}

TEST_F(AdoptionTest, AnInvalidServerIdChangesNothing) {
  exec("INSERT INTO ingredients (id, name) VALUES ('i-local', 'Leche')");
  auto c = connect();
  EXPECT_FALSE(adopt_server_ingredient_id(c, "i-local", " bad\nid").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingredients WHERE id = 'i-local'"), 1);
  // Equal or blank ids are nothing to adopt.
  EXPECT_TRUE(adopt_server_ingredient_id(c, "i-local", "i-local").has_value());
  EXPECT_TRUE(adopt_server_ingredient_id(c, "i-local", "").has_value());
}

}  // namespace
}  // namespace belmo::outbox::test
