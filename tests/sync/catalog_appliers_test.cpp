// The catalogue and floor appliers (products, categories, zones, tables)
// and the dispatch by module, on the open business of the fixture: what
// each event type writes, the data each branch refuses, what a second run
// of the same event leaves, and that nothing is queued for upload.
#include "sync/entity_applier_fixture.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;
using records::SyncEventType;
using records::SyncModule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Kind = http::CommandError::Kind;

// Rows come back as one text per row, columns joined by "|" and nulls as NULL. The deletion time
// is reduced to 0 or 1, so the expected text does not depend on the clock.
constexpr const char* kProductRow =
    "SELECT id, name, price, code, delivery_price, category, station_id, deleted_at IS NOT NULL FROM products "
    "WHERE id = 'p1'";

// Leaves out category and station, which is why both read as NULL in the expected rows. Code and
// delivery price stay fixed, so a change of name or price shows alone.
Json product(std::string name = "Café", int price = 3000) {
  return {{"id", "p1"}, {"name", name}, {"price", price}, {"code", "7"}, {"deliveryPrice", 3500}};
}

// Adds nothing to the fixture; it only gives these tests their own suite name.
class CatalogAppliersTest : public EntityApplierTest {};

TEST_F(CatalogAppliersTest, ProductCreateUpdateAndDeleteWriteThroughTheCatalogue) {
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::CREATE, product()));
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café|3000|7|3500|NULL|NULL|0"));

  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("Café doble", 4500)));
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café doble|4500|7|3500|NULL|NULL|0"));

  // A delete carries the bare id as its data, not an object. The product row stays with its values
  // and only the last column turns from 0 to 1.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::DELETE, Json("p1")));
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café doble|4500|7|3500|NULL|NULL|1"));

  // A create of the deleted product brings it back as it was.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::CREATE, product("Otro nombre", 1)));
  // Only the deletion mark goes: the name "Otro nombre" and the price 1 of the event are ignored,
  // and the row keeps 4500.
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café doble|4500|7|3500|NULL|NULL|0"));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CatalogAppliersTest, ProductUpdateOfAnUnknownProductCreatesIt) {
  // No create ran before, so this update has to insert the whole row from its own data.
  // Categories, zones and tables answer the same situation with an error.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, product("Té", 2000)));
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Té|2000|7|3500|NULL|NULL|0"));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CatalogAppliersTest, ProductUpdateFlaggedDeletedIsADelete) {
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::CREATE, product()));

  // Numeric id: nothing to delete, and still a success.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, Json{{"id", 1}, {"deleted", true}}));
  // The number 1 matches no text id, so p1 is untouched. The event still succeeds, as deleting
  // something unknown does.
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café|3000|7|3500|NULL|NULL|0"));

  // "deleted" as a text does not count: the data must be a whole product.
  auto refused = apply(SyncModule::Product, SyncEventType::UPDATE, Json{{"id", "p1"}, {"deleted", "true"}});
  ASSERT_FALSE(refused);
  // Only a true boolean makes the update a delete. With the text "true" the data is read as a
  // product, and lacking name and price it fails to parse.
  EXPECT_EQ(refused.error().kind(), Kind::ParseError);

  // Name and price are not needed once the flag says deleted.
  ASSERT_TRUE(apply(SyncModule::Product, SyncEventType::UPDATE, Json{{"id", "p1"}, {"deleted", true}}));
  // This one goes last because the two checks before it need p1 to be still live. The marked row
  // keeps its name and price, although the event did not send them.
  EXPECT_THAT(rows(kProductRow), ElementsAre("p1|Café|3000|7|3500|NULL|NULL|1"));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CatalogAppliersTest, CategoryZoneAndTableEventsWriteTheirRows) {
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::CREATE, Json{{"id", "c1"}, {"name", "Bebidas"}, {"ordenIndex", 2}}));
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::UPDATE, Json{{"id", "c1"}, {"name", "Bebidas frías"}}));
  ASSERT_TRUE(apply(SyncModule::Zone, SyncEventType::CREATE, Json{{"id", "z1"}, {"name", "Terraza"}}));
  ASSERT_TRUE(apply(SyncModule::Zone, SyncEventType::UPDATE, Json{{"id", "z1"}, {"name", "Patio"}}));
  // The zone z1 is created before the table that points at it.
  ASSERT_TRUE(apply(SyncModule::Table, SyncEventType::CREATE, Json{{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}}));
  ASSERT_TRUE(apply(SyncModule::Table, SyncEventType::UPDATE, Json{{"id", "t1"}, {"name", "Mesa uno"}, {"zoneId", "z1"}}));
  // Each row shows the values of its update, not those of its create.
  EXPECT_THAT(rows("SELECT id, name FROM categories"), ElementsAre("c1|Bebidas frías"));
  EXPECT_THAT(rows("SELECT id, name FROM zones"), ElementsAre("z1|Patio"));
  EXPECT_THAT(rows("SELECT id, name, zone_id FROM tables"), ElementsAre("t1|Mesa uno|z1"));

  // A create of a stored id leaves the row as it is.
  ASSERT_TRUE(apply(SyncModule::Zone, SyncEventType::CREATE, Json{{"id", "z1"}, {"name", "Otra"}}));
  // The create succeeds but does not act as an update: "Otra" is dropped and "Patio" from the
  // earlier update stays.
  EXPECT_THAT(rows("SELECT id, name FROM zones"), ElementsAre("z1|Patio"));

  // The table is removed before its zone, so no step leaves it pointing at a zone that is gone.
  ASSERT_TRUE(apply(SyncModule::Table, SyncEventType::DELETE, Json("t1")));
  ASSERT_TRUE(apply(SyncModule::Zone, SyncEventType::DELETE, Json("z1")));
  ASSERT_TRUE(apply(SyncModule::Category, SyncEventType::DELETE, Json("c1")));
  // These three lose the row itself, whereas a deleted product only gets a mark.
  EXPECT_THAT(rows("SELECT id FROM categories UNION ALL SELECT id FROM zones UNION ALL SELECT id FROM tables"),
              IsEmpty());
  // Deleting what is not stored is no error.
  for (auto module : {SyncModule::Category, SyncModule::Zone, SyncModule::Table, SyncModule::Product}) {
    // Products are included: no p1 or other product was stored in this test, so all four modules
    // face an unknown id.
    EXPECT_TRUE(apply(module, SyncEventType::DELETE, Json("nadie")));
  }
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(CatalogAppliersTest, UpdateOfAMissingCategoryZoneOrTableIsTheServiceErrorNotNotFound) {
  struct Case {
    SyncModule module;
    Json data;
    const char* table;
  };
  // The data of each case is complete, so the error comes from the missing row and not from
  // reading the event. The table case names a zone that does not exist either.
  const std::vector<Case> cases = {
      {SyncModule::Category, {{"id", "c9"}, {"name", "X"}}, "categories"},
      {SyncModule::Zone, {{"id", "z9"}, {"name", "X"}}, "zones"},
      {SyncModule::Table, {{"id", "t9"}, {"name", "X"}, {"zoneId", "z9"}}, "tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    auto result = apply(c.module, SyncEventType::UPDATE, c.data);
    ASSERT_FALSE(result);
    // The kind matters to whoever sorts the failures: an update that answers NotFound can start
    // the healing of a missing entity.
    EXPECT_EQ(result.error().kind(), Kind::Unknown);
    // The update must not insert the row on its way to failing.
    EXPECT_THAT(rows(std::string("SELECT id FROM ") + c.table), IsEmpty());
  }
}

TEST_F(CatalogAppliersTest, DataThatDoesNotReadAsTheRecordIsAParseErrorAndWritesNothing) {
  struct Case {
    const char* what;
    SyncModule module;
    SyncEventType type;
    Json data;
  };
  // Covers, between the modules, the wrong shape as a whole, a missing required field and a field
  // of the wrong type. Deletes want a bare text id, creates and updates an object, so swapping the
  // two forms is refused.
  const std::vector<Case> cases = {
      {"product delete of an object", SyncModule::Product, SyncEventType::DELETE, Json{{"id", "p1"}}},
      {"product create without price", SyncModule::Product, SyncEventType::CREATE, Json{{"id", "p1"}, {"name", "A"}}},
      {"product create with a text price", SyncModule::Product, SyncEventType::CREATE,
       Json{{"id", "p1"}, {"name", "A"}, {"price", "3000"}}},
      {"product update of a plain text", SyncModule::Product, SyncEventType::UPDATE, Json("p1")},
      {"category create without id", SyncModule::Category, SyncEventType::CREATE, Json{{"name", "A"}}},
      // A valid creation form, but an update must name its category.
      {"category update without id", SyncModule::Category, SyncEventType::UPDATE, Json{{"name", "A"}}},
      {"category delete of a number", SyncModule::Category, SyncEventType::DELETE, Json(5)},
      {"zone create of a number", SyncModule::Zone, SyncEventType::CREATE, Json(5)},
      {"zone delete of an object", SyncModule::Zone, SyncEventType::DELETE, Json{{"id", "z1"}}},
      {"table create without zone", SyncModule::Table, SyncEventType::CREATE, Json{{"id", "t1"}, {"name", "A"}}},
      {"table update with a numeric name", SyncModule::Table, SyncEventType::UPDATE,
       Json{{"id", "t1"}, {"name", 1}, {"zoneId", "z1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = apply(c.module, c.type, c.data);
    ASSERT_FALSE(result);
    // The refusal is a returned error and not an exception that escapes the applier.
    EXPECT_EQ(result.error().kind(), Kind::ParseError);
  }
  // One check after the loop is enough for all the cases: the database started empty, so a row
  // written by any of them would still be here.
  EXPECT_THAT(rows("SELECT id FROM products UNION ALL SELECT id FROM categories UNION ALL SELECT id FROM zones "
                   "UNION ALL SELECT id FROM tables"),
              IsEmpty());
}

TEST_F(CatalogAppliersTest, EveryEventRunTwiceLeavesTheStateOfOneRun) {
  // The events share one database and build on each other, so their order matters: c1 comes before
  // the product that names it, z1 before t1, and the deletes last. The update of p2 stands for the
  // create it turns into, since no event creates that product.
  const std::vector<records::Event> events = {
      event(SyncModule::Category, SyncEventType::CREATE, {{"id", "c1"}, {"name", "Bebidas"}}),
      event(SyncModule::Product, SyncEventType::CREATE, {{"id", "p1"}, {"name", "Café"}, {"price", 10}, {"category", "c1"}}),
      event(SyncModule::Product, SyncEventType::UPDATE, {{"id", "p2"}, {"name", "Té"}, {"price", 20}}),
      event(SyncModule::Category, SyncEventType::UPDATE, {{"id", "c1"}, {"name", "Frías"}}),
      event(SyncModule::Zone, SyncEventType::CREATE, {{"id", "z1"}, {"name", "Patio"}}),
      event(SyncModule::Table, SyncEventType::CREATE, {{"id", "t1"}, {"name", "M1"}, {"zoneId", "z1"}}),
      event(SyncModule::Table, SyncEventType::UPDATE, {{"id", "t1"}, {"name", "M2"}, {"zoneId", "z1"}}),
      event(SyncModule::Product, SyncEventType::DELETE, Json("p1")),
      event(SyncModule::Table, SyncEventType::DELETE, Json("t1")),
  };
  // The four tables are brought to six columns, padded with NULL, with a letter in front to tell
  // them apart. Sorting by letter and id makes two snapshots comparable. The deletion time is
  // taken as it is, so a second delete that stamped p1 anew would show as a difference.
  const std::string state =
      "SELECT 'p', id, name, price, category, deleted_at FROM products UNION ALL SELECT 'c', id, name, orden_index, "
      "NULL, NULL FROM categories UNION ALL SELECT 'z', id, name, NULL, NULL, NULL FROM zones UNION ALL SELECT 't', "
      "id, name, zone_id, NULL, NULL FROM tables ORDER BY 1, 2";
  for (const auto& e : events) {
    SCOPED_TRACE(records::event_debug(e));
    ASSERT_TRUE(apply(e));
    // The snapshot is taken after the first run of this event and not at the start, so the
    // comparison covers the second run alone.
    const auto once = rows(state);
    // The repeat must also report success. For the deletes this means finding the row already
    // marked or gone.
    ASSERT_TRUE(apply(e));
    EXPECT_EQ(rows(state), once);
  }
  EXPECT_EQ(outbox_count(), 0);
  // Nothing was queued, so the queue is not announced as changed.
  EXPECT_THAT(this->events("sync-queue-changed"), IsEmpty());
}

TEST_F(CatalogAppliersTest, TypesAModuleDoesNotHandleArePrintedAndSucceed) {
  struct Case {
    SyncModule module;
    SyncEventType type;
    const char* line;
  };
  const std::vector<Case> cases = {
      {SyncModule::Product, SyncEventType::EXTRA, "Evento no manejado en products"},
      {SyncModule::Category, SyncEventType::Unknown, "Evento no manejado en categories"},
      {SyncModule::Zone, SyncEventType::EXTRA, "Evento no manejado en zones"},
      {SyncModule::Table, SyncEventType::Unknown, "Evento no manejado en tables"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    output().clear();
    // The data has the fields that the four modules need, so the result depends on the type alone
    // and not on what could be read.
    EXPECT_TRUE(apply(c.module, c.type, Json{{"id", "x"}, {"name", "X"}, {"price", 1}, {"zoneId", "z"}}));
    // The output was cleared for this case, so exactly one line is expected, the one that names
    // the module.
    EXPECT_THAT(plain_out(), ElementsAre(c.line));
  }
  EXPECT_THAT(rows("SELECT id FROM products UNION ALL SELECT id FROM categories UNION ALL SELECT id FROM zones"),
              IsEmpty());
}

TEST_F(CatalogAppliersTest, ModulesWithoutAStoreArePrintedWholeAndSucceed) {
  for (auto module : {SyncModule::IngredientYield, SyncModule::Unknown}) {
    // Each module starts with empty output, so the front line below belongs to its own event.
    output().clear();
    auto e = event(module, SyncEventType::CREATE, Json{{"id", "y1"}});
    EXPECT_TRUE(apply(e));
    // No module-specific text exists for these, so the whole event is printed in its debug form.
    // The same function builds the expected text, and the next line makes sure it is not empty.
    EXPECT_THAT(plain_out(), ElementsAre("Evento no manejado: " + records::event_debug(e)));
    EXPECT_THAT(plain_out().front(), HasSubstr("Event {"));
  }
}

}  // namespace
}  // namespace belmo::sync::test
