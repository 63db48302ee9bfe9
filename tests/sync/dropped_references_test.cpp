// A product applied before the category it names, through the dispatch of
// the appliers on the fixture's business: it is stored without the category
// and takes it when the category arrives, unless something newer settled the
// product's category meanwhile.
#include "outbox/queue.hpp"
#include "sync/entity_applier_fixture.hpp"
#include "sync/resync/catalogue.hpp"
#include "sync/resync_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;
using records::SyncEventType;
using records::SyncModule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kCategories = "SELECT id, category FROM products ORDER BY id";
constexpr const char* kKept = "SELECT entity, entity_id, target, target_id FROM dropped_references";

Json product(const std::string& id, Json category) {
  return {{"id", id}, {"name", "Producto"}, {"price", 1000}, {"category", std::move(category)}};
}
Json category(const std::string& id) { return {{"id", id}, {"name", "Categoría " + id}}; }

class DroppedReferencesTest : public EntityApplierTest {};

TEST_F(DroppedReferencesTest, AProductTakesItsCategoryWhenItArrivesAndNotOnceTheCategoryIsGone) {
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::CREATE, product("p1", "c1")));
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("p2", "c2")));
  EXPECT_THAT(rows(kCategories), ElementsAre("p1|NULL", "p2|NULL"));
  EXPECT_THAT(rows(kKept), ElementsAre("product|p1|category|c1", "product|p2|category|c2"));

  // A category that arrives by an update gives itself back as well.
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, category("c1")));
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, category("c2")));
  EXPECT_THAT(rows(kCategories), ElementsAre("p1|c1", "p2|c2"));
  EXPECT_THAT(rows(kKept), IsEmpty());
  EXPECT_EQ(outbox_count(), 0);

  // The server removed the category a product waited for: nothing is given
  // back if its id comes again.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("p3", "c3")));
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::DELETE, Json("c3")));
  EXPECT_THAT(rows(kKept), IsEmpty());
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::UPDATE, category("c1")));
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, category("c3")));
  EXPECT_THAT(rows(kCategories), ElementsAre("p1|c1", "p2|c2", "p3|NULL"));
}

TEST_F(DroppedReferencesTest, WhatChangedTheProductSinceHoldsWhenItsCategoryArrives) {
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, category("c0")));
  struct Case {
    const char* what;
    std::function<void()> then;
    const char* stored;  // the product's category once "c1" arrived
  };
  const std::vector<Case> cases = {
      {"a later event clears it",
       [&] { ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("p1", nullptr))); }, "NULL"},
      {"a later event names a category that is here",
       [&] { ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("p1", "c0"))); }, "c0"},
      {"a later event names another one not here yet",
       [&] { ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("p1", "c9"))); }, "NULL"},
      {"the server removed the product",
       [&] { ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::DELETE, Json("p1"))); }, "NULL"},
      {"this till set another category", [&] { exec("UPDATE products SET category = 'c0' WHERE id = 'p1'"); }, "c0"},
      {"this till's edit is still queued",
       [&] {
         exec("INSERT INTO outbox (entity, entity_id, op, payload, seq, next_attempt_at, created_at) "
              "VALUES ('product', 'p1', 'update', '{}', 1, 't', 'c')");
       },
       "NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM outbox; DELETE FROM products; DELETE FROM dropped_references; "
         "DELETE FROM categories WHERE id <> 'c0'");
    ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::CREATE, product("p1", "c1")));
    c.then();
    ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, category("c1")));
    EXPECT_THAT(rows("SELECT category FROM products WHERE id = 'p1'"), ElementsAre(c.stored));
    EXPECT_THAT(rows("SELECT target_id FROM dropped_references WHERE target_id = 'c1'"), IsEmpty());
  }
}

// The other kinds never store a record without what it names: the write
// fails and leaves nothing (the pipeline parks the event, and the named
// record's arrival wakes it), and succeeds once the named record is here; or
// the reference is kept as named (an order's customer, which no key checks).
TEST_F(DroppedReferencesTest, OtherKindsFailWithoutTheRecordTheyNameOrKeepTheName) {
  const auto order = [](Json extra) {
    Json o = {{"id", "o1"},         {"createdAt", "2026-01-01T10:00:00Z"}, {"orderNumber", "7"},
              {"items", Json::array()}, {"destination", "Mesa"},           {"status", "pending"}};
    o.update(extra);
    return o;
  };
  struct Case {
    const char* what;
    SyncModule module;
    SyncEventType type;
    Json data;
    const char* stored;  // the row the event writes
    const char* named;   // the record it names, arriving; none: no key checks it
  };
  const std::vector<Case> cases = {
      {"a table before its zone", SyncModule::Table, SyncEventType::CREATE,
       {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z9"}}, "SELECT zone_id FROM tables",
       "INSERT INTO zones (id, name) VALUES ('z9', 'Patio')"},
      {"an order before its table", SyncModule::Order, SyncEventType::CREATE, order({{"details", {{"tableId", "t9"}}}}),
       "SELECT table_id FROM order_details",
       "INSERT INTO zones (id, name) VALUES ('z8', 'Patio'); "
       "INSERT INTO tables (id, name, zone_id) VALUES ('t9', 'Mesa 9', 'z8')"},
      {"an order before its product", SyncModule::Order, SyncEventType::CREATE,
       order({{"items", Json::array({{{"productId", "p9"},
                                      {"quantity", 1},
                                      {"destination", "Mesa"},
                                      {"productName", "Té"},
                                      {"productPrice", 1}}})}}),
       "SELECT product_id FROM order_items", "INSERT INTO products (id, name, price) VALUES ('p9', 'Té', 1)"},
      {"an expense before its supplier", SyncModule::Expense, SyncEventType::CREATE,
       {{"id", "g1"}, {"amount", 100}, {"date", "2026-01-02"}, {"category", "rent"}, {"supplierId", "s9"},
        {"source", "manual"}, {"createdAt", "2026-01-02T09:00:00Z"}},
       "SELECT supplier_id FROM expenses", "INSERT INTO suppliers (id, name) VALUES ('s9', 'Lácteos')"},
      {"a recipe before its product", SyncModule::Recipe, SyncEventType::UPDATE,
       {{"productId", "p8"}, {"components", Json::array({{{"ingredientId", "i1"}, {"quantity", 1}}})}},
       "SELECT product_id FROM recipes", "INSERT INTO products (id, name, price) VALUES ('p8', 'Pan', 1)"},
      {"an order before its customer", SyncModule::Order, SyncEventType::CREATE, order({{"customerId", "cu9"}}),
       "SELECT customer_id FROM orders", nullptr},
  };
  exec("INSERT INTO ingredients (id, name) VALUES ('i1', 'Leche')");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    exec("DELETE FROM orders; DELETE FROM expenses");
    const bool applied = apply(c.module, c.type, c.data).has_value();
    if (c.named == nullptr) {
      EXPECT_TRUE(applied);
      EXPECT_THAT(rows(c.stored), ElementsAre("cu9"));
      continue;
    }
    EXPECT_FALSE(applied);
    EXPECT_THAT(rows(c.stored), IsEmpty());
    exec(c.named);
    EXPECT_TRUE(apply(c.module, c.type, c.data).has_value());
    EXPECT_THAT(rows(c.stored), ::testing::SizeIs(1));
  }
}

// The full resync writes products and categories through the catalogue, not
// the appliers: a product it lists before the category reaches the server's
// list keeps the category the same way, and takes it from a later resync
// that lists it, even one that leaves differing products as they are.
class DroppedReferencesResyncTest : public resync::test::ResyncStepTest {};

TEST_F(DroppedReferencesResyncTest, AProductTheResyncListedBeforeItsCategoryTakesItFromALaterOne) {
  seed("products", "p1", {{"name", "Tinto"}, {"price", 3500}, {"code", "1"}, {"category", "c1"}});
  ASSERT_TRUE(outbox::with_outbox_suppressed([] { return resync::sync_products(false); }).has_value());
  EXPECT_EQ(text("SELECT category FROM products WHERE id = 'p1'"), "NULL");

  seed("categories", "c1", {{"name", "Bebidas"}, {"ordenIndex", 1}});
  ASSERT_TRUE(outbox::with_outbox_suppressed([] { return resync::sync_categories(false); }).has_value());
  EXPECT_EQ(text("SELECT category FROM products WHERE id = 'p1'"), "c1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_references"), 0);
  EXPECT_TRUE(outbox_rows().empty());
}

}  // namespace
}  // namespace belmo::sync::test
