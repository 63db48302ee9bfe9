#include "outbox/adoption.hpp"

#include "db/sale_rows.hpp"
#include "outbox_fixture.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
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

// One entry for every kind: those that adopt server ids do, a direct push's
// create row going in the same transaction; the others say they do not.
TEST_F(AdoptionTest, EveryKindIsAdoptedThroughOneEntryOrRefused) {
  exec("INSERT INTO zones (id, name) VALUES ('z-local', 'Terraza');");
  queue_row("zone", "z-local", "create", {{"id", "z-local"}, {"name", "Terraza"}});
  auto adopted = adopt_server_id(records::SyncModule::Zone, "z-local", "z-srv", true);
  ASSERT_TRUE(adopted.has_value()) << adopted.error();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z-srv'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'zone'"), 0) << "the create row went with it";

  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.adopts_server_ids) continue;
    auto refused = adopt_server_id(kind.module, "a-local", "a-srv", false);
    ASSERT_FALSE(refused.has_value()) << kind.debug;
    EXPECT_EQ(refused.error(), std::string(kind.entity) + " no adopta ids del servidor");
  }
}

// The adoption renames an id held in a sale's rows through their owner:
// every such column the kinds' table names is one the owner renames, so a
// kind that comes to hold an adopting kind's id in a sale fails here rather
// than in the middle of an adoption.
TEST_F(AdoptionTest, EveryIdASaleHoldsOfAnAdoptingKindIsRenamedByTheSaleRows) {
  insert_product("p-local");
  insert_product("p-srv");
  insert_sale("s1");
  exec("INSERT INTO sale_items (id, sale_id, product_id, quantity) VALUES ('si1', 's1', 'p-local', 1);");
  auto c = connect();
  int held = 0;
  for (const records::EntityKind& kind : records::entity_kinds()) {
    for (const records::HeldIn& column : records::held_in(kind.module)) {
      if (!db::sale_rows::is_sale_table(column.table)) continue;
      SCOPED_TRACE(fmt::format("{}: {}.{}", kind.debug, column.table, column.column));
      ++held;
      auto renamed = db::sale_rows::rename_held_id(c, column, "p-local", "p-srv");
      ASSERT_TRUE(renamed.has_value()) << renamed.error().text();
    }
  }
  EXPECT_GT(held, 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items WHERE product_id = 'p-srv'"), 1);
  EXPECT_FALSE(db::sale_rows::rename_held_id(c, records::HeldIn{"sales", "note"}, "a", "b").has_value());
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

// An ingredient the server answered with an id another local ingredient
// already has (a pull brought the server's copy after a lost reply): the
// stored one absorbs the local one, as products and categories do, instead
// of failing on the unique key.
TEST_F(AdoptionTest, AnIngredientAlreadyStoredAbsorbsTheLocalOne) {
  insert_product("p1");
  insert_product("p2");
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i-local', 'Leche', 4), ('i-srv', 'Leche', 9);"
       "INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'i-local', 2), ('p1', 'i-srv', 5),"
       " ('p2', 'i-local', 1);"
       "INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) VALUES"
       " ('m1', 'i-local', 'in', '4', '2026-12-15T10:00:00Z'), ('pur_e1_i-local', 'i-local', 'in', '6',"
       " '2026-12-15T10:00:00Z');");
  const auto recipe = queue_row("recipe", "p1", "update",
                                {{"productId", "p1"}, {"components", {{{"ingredientId", "i-local"}, {"quantity", 2}}}}});
  const auto batch = queue_row("stock_movement", "b1", "create",
                               {{"movements", {{{"ingredientId", "i-local"}, {"type", "in"}, {"setTo", 4}}}}});
  const auto purchase = queue_row("expense", "e1", "create",
                                  {{"id", "e1"}, {"inventoryEntries", {{{"ingredientId", "i-local"}, {"quantity", 6}}}}});
  auto c = connect();
  auto adopted = adopt_server_ingredient_id(c, "i-local", "i-srv");
  ASSERT_TRUE(adopted.has_value()) << adopted.error().text();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingredients"), 1);
  EXPECT_EQ(stock("i-srv"), 9);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM recipes WHERE ingredient_id = 'i-srv'"), 2);
  // The local recipe line wins the collision: p1 keeps 2, not the stored 5.
  EXPECT_EQ(scalar("SELECT quantity FROM recipes WHERE product_id = 'p1' AND ingredient_id = 'i-srv'"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM stock_movements WHERE ingredient_id = 'i-srv'"), 2);
  for (const auto id : {recipe, batch, purchase}) {
    const std::string payload = outbox_row(id)->row.payload;
    EXPECT_NE(payload.find("\"i-srv\""), std::string::npos) << payload;
    EXPECT_EQ(payload.find("i-local"), std::string::npos) << payload;
  }
}

// The rows queued behind a create (its own later changes and every row that
// names the record) waited only for the server's id: once adopted they are
// due at once, for every kind. A dead row stays dead, and a row that names
// another record keeps its time.
TEST_F(AdoptionTest, RowsThatWaitedForTheCreateAreDueOnceItsIdIsAdopted) {
  exec("INSERT INTO zones (id, name) VALUES ('z-local', 'Terraza');"
       "INSERT INTO tables (id, name, zone_id) VALUES ('t-local', 'Mesa 1', 'z-local');"
       "INSERT INTO ingredients (id, name) VALUES ('i-local', 'Leche');");
  insert_product("p-local", "Café", 3500, std::string("c-local"));
  const util::Instant later = util::now() + std::chrono::seconds(60);
  struct Case {
    const char* kind;
    std::function<bool()> adopt;
    std::vector<std::int64_t> waiting;
  };
  auto c = connect();
  auto pool = db::get_pool();
  ASSERT_TRUE(pool.has_value());
  const std::int64_t unrelated = queue_row("table", "t-other", "create", {{"id", "t-other"}, {"zoneId", "z-other"}}, later);
  const std::int64_t dead = queue_row("table", "t-dead", "create", {{"id", "t-dead"}, {"zoneId", "z-local"}}, later);
  exec("UPDATE outbox SET dead_at = '2026-12-15T10:00:00+00:00' WHERE id = " + std::to_string(dead));
  const std::vector<Case> cases = {
      {"zone",
       [&] { return adopt_server_zone_id(c, "z-local", "z-srv").has_value(); },
       {queue_row("zone", "z-local", "update", {{"id", "z-local"}, {"name", "Patio"}}, later),
        queue_row("table", "t-local", "create", {{"id", "t-local"}, {"zoneId", "z-local"}}, later)}},
      {"table",
       [&] { return adopt_server_table_id(c, "t-local", "t-srv").has_value(); },
       {queue_row("order", "o1", "create", {{"id", "o1"}, {"details", {{"tableId", "t-local"}}}}, later)}},
      {"ingredient",
       [&] { return adopt_server_ingredient_id(c, "i-local", "i-srv").has_value(); },
       {queue_row("recipe", "p-local", "update", {{"components", {{{"ingredientId", "i-local"}}}}}, later),
        queue_row("stock_movement", "b1", "create", {{"movements", {{{"ingredientId", "i-local"}}}}}, later),
        queue_row("expense", "e1", "create", {{"id", "e1"}, {"inventoryEntries", {{{"ingredientId", "i-local"}}}}},
                  later)}},
      {"category",
       [&] { return adopt_server_category_id(*pool, "c-local", "c-srv").has_value(); },
       {queue_row("product", "p-local", "update", {{"id", "p-local"}, {"category", "c-local"}}, later)}},
      {"product",
       [&] { return adopt_server_product_id(*pool, "p-local", "p-srv").has_value(); },
       {queue_row("sale", "s1", "create", sale_payload("s1", "p-local"), later)}},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.kind);
    ASSERT_TRUE(kase.adopt());
    const std::string now = util::to_rfc3339(util::now());
    for (const std::int64_t id : kase.waiting) EXPECT_LE(outbox_row(id)->next_attempt_at, now) << id;
  }
  EXPECT_EQ(outbox_row(unrelated)->next_attempt_at, util::to_rfc3339(later));
  EXPECT_TRUE(outbox_row(dead)->dead_at.has_value());
  EXPECT_EQ(outbox_row(dead)->next_attempt_at, util::to_rfc3339(later));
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
