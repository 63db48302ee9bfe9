// Suppliers, purchases and the inventory end to end: `belmo --headless`
// against the fake backend, which gives ingredients ids of its own and
// refuses a purchase naming an ingredient it does not know.

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// Made before the session arrives: a product, an ingredient, the product's
// recipe naming it, a count of it, a supplier and a purchase of it. Answers
// the ingredient's local id (empty when its create failed).
std::string make_ingredient_and_what_names_it(HeadlessChild& child) {
  const auto ok = [&](int id, const char* cmd, json args) {
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto answer = child.answer_to(id);
    EXPECT_TRUE(answer && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "no answer");
    return answer && answer->contains("ok") ? (*answer)["ok"] : json();
  };
  ok(20, "create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  const json ingredient = ok(21, "create_ingredients",
                             {{"data", {{"name", "Leche"}, {"stock", 4}, {"criticalStock", 1}, {"stokeable", true},
                                        {"unit", "l"}}}});
  const std::string local_id = ingredient.value("id", "");
  if (local_id.empty()) return local_id;
  ok(22, "save_recipe", {{"productId", "p1"}, {"components", {{{"ingredientId", local_id}, {"quantity", 0.2}}}}});
  ok(23, "create_stock_movements", {{"movements", {{{"ingredientId", local_id}, {"type", "in"}, {"setTo", 10}}}}});
  ok(24, "create_suppliers", {{"data", {{"id", "s1"}, {"name", "Lácteos del Valle"}}}});
  ok(25, "create_expenses",
     {{"data",
       {{"id", "e1"},
        {"amount", 12000},
        {"date", "2026-12-15"},
        {"category", "merchandise_supplies"},
        {"supplierId", "s1"},
        {"inventoryEntries", {{{"ingredientId", local_id}, {"quantity", 6}}}}}}});
  return local_id;
}

// Made offline, then uploaded once the session is handed over: a product, an
// ingredient, its recipe, a count, a supplier and a purchase of the
// ingredient. Each reaches the backend once, the ones naming the ingredient
// under its server id; the stock rose once and the queue ends empty.
TEST(InventoryHeadlessTest, EachChangeReachesTheBackendOnceUnderTheServerIds) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  resources.assign_server_ids("ingredients");
  resources.require_reference("expenses", "ingredientId", "ingredients", "Insumo(s) no encontrado(s):");
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";

  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  child.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
  ASSERT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));

  const std::string local_id = make_ingredient_and_what_names_it(child);
  ASSERT_FALSE(local_id.empty());

  // Made before the session arrives (the front end holds the local ids
  // meanwhile); then the user signs in, some time later.
  sign_in_later(child, db_file, "biz-1");
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; },
      std::chrono::seconds(40)))
      << child.console();

  const auto server_id = resources.server_id_for("biz-1", "ingredients", local_id);
  ASSERT_TRUE(server_id);
  EXPECT_EQ(backend.count("POST", "/api/products"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/ingredients"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/suppliers"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/expenses"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/inventory/movements"), 1u);
  EXPECT_EQ(backend.count("PUT", "/api/inventory/recipes/p1"), 1u);
  const auto purchase = resources.record("biz-1", "expenses", "e1");
  ASSERT_TRUE(purchase);
  EXPECT_EQ((*purchase)["inventoryEntries"][0]["ingredientId"], *server_id) << purchase->dump();
  const auto recipe = resources.record("biz-1", "inventory/recipes", "p1");
  ASSERT_TRUE(recipe);
  EXPECT_NE(recipe->dump().find(*server_id), std::string::npos) << recipe->dump();
  EXPECT_EQ(recipe->dump().find(local_id), std::string::npos) << recipe->dump();
  // Everything local now names the server's id; the count set 10, the
  // purchase added 6, once.
  EXPECT_EQ(sql_number(db_file, "SELECT stock FROM ingredients WHERE id = '" + *server_id + "'"), 16);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM recipes WHERE ingredient_id = '" + *server_id + "'"), 1);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM stock_movements WHERE ingredient_id <> '" + *server_id + "'"), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

// The server answers the ingredient's create with an id that another local
// ingredient already has (its reply was lost before, and a pull brought the
// server's copy): the stored copy absorbs the local one, the create settles,
// and the recipe, the count and the purchase behind it go up under the
// server's id.
TEST(InventoryHeadlessTest, AnIngredientWhoseServerCopyIsStoredSettlesAndWhatWaitedGoesUp) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  resources.assign_server_ids("ingredients");
  resources.require_reference("expenses", "ingredientId", "ingredients", "Insumo(s) no encontrado(s):");
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";

  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  open_local_business(child, "biz-1");
  const std::string local_id = make_ingredient_and_what_names_it(child);
  ASSERT_FALSE(local_id.empty());
  // The server's copy, under the id the server will answer with, as a pull
  // would have stored it.
  const std::string server_id = "srv-ingredients-1";
  {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("INSERT INTO ingredients (id, name, stock, critical_stock, stokeable, unit) VALUES "
                            "('" + server_id + "', 'Leche', 16, 1, 1, 'l')"));
  }

  sign_in_later(child, db_file, "biz-1");
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; },
      std::chrono::seconds(20)))
      << child.console();

  EXPECT_EQ(resources.server_id_for("biz-1", "ingredients", local_id), server_id);
  EXPECT_EQ(backend.count("POST", "/api/ingredients"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/expenses"), 1u);
  EXPECT_EQ(backend.count("POST", "/api/inventory/movements"), 1u);
  EXPECT_EQ(backend.count("PUT", "/api/inventory/recipes/p1"), 1u);
  const auto purchase = resources.record("biz-1", "expenses", "e1");
  ASSERT_TRUE(purchase);
  EXPECT_EQ((*purchase)["inventoryEntries"][0]["ingredientId"], server_id) << purchase->dump();
  // One ingredient is left here, the server's, and everything names it.
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM ingredients"), 1);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM recipes WHERE ingredient_id = '" + server_id + "'"), 1);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM stock_movements WHERE ingredient_id <> '" + server_id + "'"), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

// A change whose resulting stock would not be a finite number (a movement, a
// count followed by an entry, a purchase) is refused whole: the stock, the
// kardex and the queue stay as they were, and "get_ingredients" still
// answers a number.
TEST(InventoryHeadlessTest, AChangeThatWouldOverflowTheStockIsRefusedAndStoresNothing) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  open_local_business(child, "biz-1");

  const json in_1e308 = {{"type", "in"}, {"quantity", 1e308}};
  const json set_1e308 = {{"type", "adjust"}, {"setTo", 1e308}};
  struct Case {
    const char* what;
    json first;       // accepted: the stock becomes 1e308
    const char* cmd;  // then this, refused
    bool purchase;
  };
  const std::vector<Case> cases = {
      {"two entries of 1e308", in_1e308, "create_stock_movements", false},
      {"a count of 1e308, then an entry of 1e308", set_1e308, "create_stock_movements", false},
      {"an entry of 1e308, then a purchase of 1e308", in_1e308, "create_expenses", true},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    child.send({{"id", ++id},
                {"cmd", "create_ingredients"},
                {"args", {{"data", {{"name", c.what}, {"stock", 0}, {"criticalStock", 1}, {"stokeable", true},
                                    {"unit", "kg"}}}}}});
    const auto created = child.answer_to(id);
    ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "no answer");
    const std::string ingredient = (*created)["ok"]["id"];
    json first = c.first;
    first["ingredientId"] = ingredient;
    child.send({{"id", ++id}, {"cmd", "create_stock_movements"}, {"args", {{"movements", {first}}}}});
    const auto accepted = child.answer_to(id);
    ASSERT_TRUE(accepted && accepted->contains("ok")) << (accepted ? accepted->dump() : "no answer");

    const std::string where = " WHERE id = '" + ingredient + "'";
    const double outbox_rows = sql_number(db_file, "SELECT COUNT(*) FROM outbox");
    const double kardex_rows = sql_number(db_file, "SELECT COUNT(*) FROM stock_movements");
    ASSERT_EQ(sql_number(db_file, "SELECT stock FROM ingredients" + where), 1e308);

    const json args =
        c.purchase
            ? json{{"data",
                    {{"id", std::string("e-") + std::to_string(id)},
                     {"amount", 1000},
                     {"date", "2026-12-15"},
                     {"category", "merchandise_supplies"},
                     {"inventoryEntries", {{{"ingredientId", ingredient}, {"quantity", 1e308}}}}}}}
            : json{{"movements", {{{"ingredientId", ingredient}, {"type", "in"}, {"quantity", 1e308}}}}};
    child.send({{"id", ++id}, {"cmd", c.cmd}, {"args", args}});
    EXPECT_EQ(child.answer_to(id),
              (json{{"id", id},
                    {"error",
                     {{"ApiError",
                       "La cantidad es demasiado grande: el stock del insumo no sería un número válido."}}}}));
    EXPECT_EQ(sql_number(db_file, "SELECT stock FROM ingredients" + where), 1e308);
    EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM outbox"), outbox_rows);
    EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM stock_movements"), kardex_rows);
    EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM expenses"), 0);
  }

  child.send({{"id", "list"}, {"cmd", "get_ingredients"}});
  const auto listed = child.answer_to("list");
  ASSERT_TRUE(listed && (*listed)["ok"].is_array()) << (listed ? listed->dump() : "no answer");
  EXPECT_EQ((*listed)["ok"].size(), cases.size());
  for (const json& ingredient : (*listed)["ok"]) EXPECT_EQ(ingredient["stock"], 1e308) << ingredient.dump();

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
