#include "outbox/adoption.hpp"

#include "outbox_fixture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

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

// Another connection writing at the same time (a pull applying remote
// changes) delays the adoption; it does not make it fail.
TEST_F(AdoptionTest, AZoneIsAdoptedWhileAnotherConnectionWrites) {
  exec("INSERT INTO zones (id, name) VALUES ('z-local', 'Terraza');"
       "INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z-local');");
  auto writer = connect();
  ASSERT_TRUE(writer.execute("BEGIN IMMEDIATE").has_value());
  ASSERT_TRUE(writer.execute("INSERT INTO zones (id, name) VALUES ('z-other', 'Barra')").has_value());
  std::expected<void, db::DbError> adopted;
  std::thread adoption([&] {
    auto c = connect();
    adopted = adopt_server_zone_id(c, "z-local", "z-srv");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(writer.execute("COMMIT").has_value());
  adoption.join();
  ASSERT_TRUE(adopted.has_value()) << adopted.error().text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE zone_id = 'z-srv'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones"), 2);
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

// Products and categories, with the server's record new here or already
// stored (a pull brought it): references and queued rows end on the server's
// id and no local copy stays behind.
TEST_F(AdoptionTest, ProductsAndCategoriesEndOnTheServerIdWhetherOrNotItIsStored) {
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "already stored" : "new id");
    exec("DELETE FROM outbox; DELETE FROM recipes; DELETE FROM sale_items; DELETE FROM sales; DELETE FROM products;"
         "DELETE FROM categories; DELETE FROM ingredients;");
    exec("INSERT INTO categories (id, name) VALUES ('c-local', 'Bebidas');"
         "INSERT INTO ingredients (id, name) VALUES ('milk', 'Leche'), ('sugar', 'Azúcar');");
    insert_product("p-local", "Café", 3500, std::string("c-local"));
    insert_sale("s1");
    exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p-local', 'milk', 2), ('p-local', 'sugar', 1);"
         "INSERT INTO sale_items (id, sale_id, product_id, quantity) VALUES ('si1', 's1', 'p-local', 1);");
    if (stored) {
      exec("INSERT INTO categories (id, name) VALUES ('c-srv', 'Bebidas');");
      insert_product("p-srv", "Café", 3500, std::string("c-srv"));
      exec("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p-srv', 'milk', 5);");
    }
    const auto recipe_row = queue_row("recipe", "p-local", "update", {{"productId", "p-local"}});
    const auto product_row = queue_row("product", "p-local", "update", {{"id", "p-local"}, {"category", "c-local"}});
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE(adopt_server_category_id(*pool, "c-local", "c-srv").has_value());
    ASSERT_TRUE(adopt_server_product_id(*pool, "p-local", "p-srv").has_value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM products"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE id = 'p-srv' AND category = 'c-srv'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items WHERE product_id = 'p-srv'"), 1);
    // The local recipe wins a collision: milk keeps 2, not the stored 5.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM recipes WHERE product_id = 'p-srv'"), 2);
    EXPECT_EQ(scalar("SELECT quantity FROM recipes WHERE product_id = 'p-srv' AND ingredient_id = 'milk'"), 2);
    EXPECT_EQ(outbox_row(product_row)->row.entity_id, "p-srv");
    EXPECT_EQ(nlohmann::json::parse(outbox_row(product_row)->row.payload)["category"], "c-srv");
    EXPECT_EQ(nlohmann::json::parse(outbox_row(recipe_row)->row.payload)["productId"], "p-srv");
  }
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
