// The zone and table repositories: writes with their outbox rows in one
// transaction, reads, the schema's cascades and the adoption forward, on the
// business "biz-1" of the outbox fixture.
#include "outbox/outbox_fixture.hpp"

#include "modules/tables/repository.hpp"
#include "modules/zones/repository.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo {
namespace {

using http::CommandError;
using records::Table;
using records::TableCreate;
using records::Zone;
using records::ZoneCreate;
using ::testing::HasSubstr;

// Works on the pool of the business the outbox fixture opens, so the base SetUp has to run before
// the pool is asked for. Rows seeded with exec bypass the repositories and leave the outbox empty,
// which lets a test tell its own queued rows from its setup.
class FloorRepositoryTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    // The repositories sit in optionals because they need a pool that exists only now. The ASSERT
    // above leaves SetUp when there is none, and the accessors below dereference without a check.
    zones_.emplace(*pool);
    tables_.emplace(*pool);
  }

  const zones::ZoneRepository& zones() { return *zones_; }
  const tables::TableRepository& tables() { return *tables_; }

  // Tells whether a write announced its outbox row: two creates give 2, while a repeated or
  // refused create gives 0.
  std::size_t queue_changed_events() { return events("sync-queue-changed").size(); }

  // The queued rows as (entity, entity_id, op, payload).
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> queued() {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    // Flattened to tuples so that one ElementsAre checks content, number and order of the rows.
    // The payload is compared as text, so its key order and spacing count too.
    for (const auto& r : outbox_rows()) out.emplace_back(r.row.entity, r.row.entity_id, r.row.op, r.row.payload);
    return out;
  }

  // RAISE(ABORT) undoes only the failing INSERT and leaves the transaction open. The zone or table
  // change made before it goes away only if the repository rolls the whole write back, which is
  // what this trigger brings to light.
  void make_outbox_refuse_rows() {
    exec("CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'outbox closed'); END");
  }

  std::optional<zones::ZoneRepository> zones_;
  std::optional<tables::TableRepository> tables_;
};

using Queued = std::tuple<std::string, std::string, std::string, std::string>;

// The creates run without track_command_changes and still queue their rows, unlike updates and
// deletes, which queue only inside it. The zone comes first because the table refers to its id.
TEST_F(FloorRepositoryTest, ACreateStoresTheRowQueuesItsReadBackAndSignalsOnce) {
  // Without an id the repository makes one. The checks below pin its form: 36 characters, that is
  // 32 hex digits and four hyphens, with no upper-case letter.
  auto zone = zones().create(ZoneCreate{std::nullopt, "Terraza"});
  ASSERT_TRUE(zone.has_value()) << http::command_error_debug_fmt(zone.error());
  EXPECT_TRUE(util::is_uuid(zone->id));
  EXPECT_EQ(zone->id.size(), 36u);
  EXPECT_EQ(zone->id, [&] { std::string l = zone->id; for (char& c : l) c = static_cast<char>(std::tolower(c)); return l; }());
  EXPECT_EQ(zone->name, "Terraza");

  auto table = tables().create(TableCreate{"t1", "Mesa 1", zone->id});
  ASSERT_TRUE(table.has_value()) << http::command_error_debug_fmt(table.error());
  EXPECT_EQ(*table, (Table{"t1", "Mesa 1", zone->id}));

  EXPECT_THAT(queued(), ::testing::ElementsAre(
                            Queued{"zone", zone->id, "create", R"({"id":")" + zone->id + R"(","name":"Terraza"})"},
                            Queued{"table", "t1", "create",
                                   R"({"id":"t1","name":"Mesa 1","zoneId":")" + zone->id + R"("})"}));
  EXPECT_EQ(queue_changed_events(), 2u);
}

// A create with a known id can be repeated without harm: it answers with the stored "Salón", not
// the "Otro nombre" passed in, and counts as a success.
TEST_F(FloorRepositoryTest, ACreateWithAStoredIdKeepsTheStoredRowAndQueuesNothing) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1')");
  auto zone = zones().create(ZoneCreate{"z1", "Otro nombre"});
  auto table = tables().create(TableCreate{"t1", "Otra", "z1"});
  ASSERT_TRUE(zone.has_value() && table.has_value());
  EXPECT_EQ(*zone, (Zone{"z1", "Salón"}));
  EXPECT_EQ(*table, (Table{"t1", "Mesa 1", "z1"}));
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(queue_changed_events(), 0u);
}

// Upper-case letters come before lower-case ones in byte order, so "Patio" precedes "barra"; an
// order that ignored case would put it last. The ids run against the expected order, so sorting by
// id or by insertion fails here as well.
TEST_F(FloorRepositoryTest, ListsAreInByteOrderOfTheName) {
  exec("INSERT INTO zones (id, name) VALUES ('a', 'barra'), ('b', 'Patio'), ('c', 'Bar')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'mesa', 'a'), ('t2', 'Mesa', 'b')");
  auto listed = zones().get_all();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, (std::vector<Zone>{{"c", "Bar"}, {"b", "Patio"}, {"a", "barra"}}));
  auto listed_tables = tables().get_all();
  ASSERT_TRUE(listed_tables.has_value());
  EXPECT_EQ(*listed_tables, (std::vector<Table>{{"t2", "Mesa", "b"}, {"t1", "mesa", "a"}}));
}

TEST_F(FloorRepositoryTest, AMissingRowIsUnknownNotNotFound) {
  EXPECT_EQ(zones().get_by_id("nope").error(), CommandError::unknown());
  EXPECT_EQ(tables().get_by_id("nope").error(), CommandError::unknown());
  // The pair holds the callback's own result and, second, the outbox row noted for the command. An
  // update that finds no row must leave the second part empty.
  auto updated = outbox::track_command_changes([&] { return zones().update("nope", Zone{"nope", "X"}); });
  EXPECT_EQ(updated.first.error(), CommandError::unknown());
  EXPECT_FALSE(updated.second.has_value());
  EXPECT_TRUE(queued().empty());
}

TEST_F(FloorRepositoryTest, AnUpdateChangesTheRowTheIdArgumentNames) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón'), ('z2', 'Barra')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1')");
  // The record passed in carries the id of another stored zone. Only z1 may change and the answer
  // must say z1; the count further down shows that z2 is still "Barra".
  auto [zone, zone_row] = outbox::track_command_changes([&] { return zones().update("z1", Zone{"z2", "Comedor"}); });
  ASSERT_TRUE(zone.has_value()) << http::command_error_debug_fmt(zone.error());
  EXPECT_EQ(*zone, (Zone{"z1", "Comedor"}));
  EXPECT_TRUE(zone_row.has_value());
  // The id "x" in the record is ignored in the same way, but its zone id is a real change and
  // moves the table from z1 to z2.
  auto [table, table_row] =
      outbox::track_command_changes([&] { return tables().update("t1", Table{"x", "Mesa 9", "z2"}); });
  ASSERT_TRUE(table.has_value()) << http::command_error_debug_fmt(table.error());
  EXPECT_EQ(*table, (Table{"t1", "Mesa 9", "z2"}));
  EXPECT_TRUE(table_row.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'z2' AND name = 'Barra'"), 1);
  const auto rows = outbox_rows();
  // Rows come in the order of the writes, the zone's first and the table's second, and their
  // payloads hold the values after the update.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].row.op, "update");
  EXPECT_EQ(rows[0].row.entity_id, "z1");
  EXPECT_EQ(nlohmann::json::parse(rows[0].row.payload).value("name", ""), "Comedor");
  EXPECT_EQ(nlohmann::json::parse(rows[1].row.payload).value("zoneId", ""), "z2");
}

// Both writes take effect, as the count of 0 shows. Only the outbox row depends on running inside
// track_command_changes.
TEST_F(FloorRepositoryTest, UpdatesAndDeletesOutsideACommandQueueNothing) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  EXPECT_TRUE(zones().update("z1", Zone{"z1", "Comedor"}).has_value());
  EXPECT_TRUE(zones().remove("z1").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones"), 0);
  EXPECT_TRUE(queued().empty());
}

// The row count does not decide a delete: with nothing to remove it still succeeds and queues. The
// payload of a delete is the bare id, not JSON.
TEST_F(FloorRepositoryTest, DeletingAnUnknownIdSucceedsAndStillQueuesTheDelete) {
  auto noted = outbox::track_command_changes([&] { return tables().remove("ghost"); });
  EXPECT_TRUE(noted.first.has_value());
  EXPECT_TRUE(noted.second.has_value());
  EXPECT_THAT(queued(), ::testing::ElementsAre(Queued{"table", "ghost", "delete", "ghost"}));
}

TEST_F(FloorRepositoryTest, DeletingAZoneTakesItsTablesAndClearsTheirOrders) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón'), ('z2', 'Barra')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1'), ('t2', 'Mesa 2', 'z2')");
  exec("INSERT INTO orders (id, created_at, destination) VALUES ('o1', '2024-01-01T00:00:00+00:00', 'Mesa')");
  // This row points at t1, which goes with its zone. It has to survive with a null table_id, so
  // that the order keeps its details.
  exec("INSERT INTO order_details (order_id, table_id) VALUES ('o1', 't1')");
  auto noted = outbox::track_command_changes([&] { return zones().remove("z1"); });
  ASSERT_TRUE(noted.first.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE zone_id = 'z1'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_details WHERE order_id = 'o1' AND table_id IS NULL"), 1);
  // One row for the zone is all that is queued. The table removed by the schema's cascade gets no
  // delete row of its own.
  EXPECT_THAT(queued(), ::testing::ElementsAre(Queued{"zone", "z1", "delete", "z1"}));
}

// The insert itself fails, which prints the labelled console line, and the caller sees only
// unknown. The failure comes before anything is queued or signalled.
TEST_F(FloorRepositoryTest, ATableOfAnUnknownZoneIsRefused) {
  auto table = tables().create(TableCreate{"t1", "Mesa 1", "no-zone"});
  EXPECT_EQ(table.error(), CommandError::unknown());
  EXPECT_THAT(output().err(), HasSubstr("Insert table error: "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables"), 0);
  EXPECT_TRUE(queued().empty());
  EXPECT_EQ(queue_changed_events(), 0u);
}

// A refused outbox row undoes the row change of the same write.
TEST_F(FloorRepositoryTest, AFailedOutboxRowLeavesNeitherRow) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t1', 'Mesa 1', 'z1')");
  make_outbox_refuse_rows();
  struct Case {
    const char* what;
    std::function<bool()> write;
  };
  // Updates and deletes are wrapped in track_command_changes because outside it they queue
  // nothing: the trigger would never fire and the write would succeed.
  const std::vector<Case> cases = {
      {"zone create", [&] { return zones().create(ZoneCreate{"z2", "Patio"}).has_value(); }},
      {"table create", [&] { return tables().create(TableCreate{"t2", "Mesa 2", "z1"}).has_value(); }},
      {"zone update",
       [&] { return outbox::track_command_changes([&] { return zones().update("z1", Zone{"z1", "X"}); }).first.has_value(); }},
      {"table update",
       [&] {
         return outbox::track_command_changes([&] { return tables().update("t1", Table{"t1", "X", "z1"}); })
             .first.has_value();
       }},
      {"zone delete",
       [&] { return outbox::track_command_changes([&] { return zones().remove("z1"); }).first.has_value(); }},
      {"table delete",
       [&] { return outbox::track_command_changes([&] { return tables().remove("t1"); }).first.has_value(); }},
  };
  // The cases share one database without seeding it again, so each relies on the one before having
  // been undone. Checking inside the loop names the write that left something behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.write());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE name = 'Salón'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE id = 't1' AND name = 'Mesa 1'"), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables"), 1);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(queue_changed_events(), 0u);
}

// Both rows are created through the repositories so that queued payloads with the local ids exist
// before the adoption.
TEST_F(FloorRepositoryTest, AdoptingAServerZoneIdMovesTheZoneItsTablesAndItsQueuedRows) {
  auto zone = zones().create(ZoneCreate{"local-z", "Salón"});
  auto table = tables().create(TableCreate{"local-t", "Mesa 1", "local-z"});
  ASSERT_TRUE(zone.has_value() && table.has_value());
  auto c = connect();
  ASSERT_TRUE(zones::adopt_server_zone_id(c, "local-z", "srv-z").has_value());
  ASSERT_TRUE(tables::adopt_server_table_id(c, "local-t", "srv-t").has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'srv-z'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE id = 'srv-t' AND zone_id = 'srv-z'"), 1);
  // The table's payload holds its own id and its zone's, so both adoptions must have rewritten it.
  // The prefix "local-" catches either one left over.
  for (const auto& r : outbox_rows()) {
    EXPECT_THAT(r.row.payload, ::testing::Not(HasSubstr("local-")));
  }
}

}  // namespace
}  // namespace belmo
