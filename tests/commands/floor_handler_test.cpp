// The zone, table and station commands dispatched as the front end calls
// them, on the business "biz-1" of the outbox fixture.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "support/eventually.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/station_handler.hpp"
#include "commands/handlers/table_handler.hpp"
#include "commands/handlers/zone_handler.hpp"
#include "db/local_db.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <future>
#include <memory>
#include <stdexcept>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using ::testing::HasSubstr;

// The constructor hands the three registration functions to the base fixture, and the tests then
// reach a command by its name through call(). A reply carries either the answer or an error, both
// JSON. Side effects are observed separately: queue_changed() counts the signals, outbox_rows()
// shows what is queued for the backend, and take_pull() tells whether a list asked for fresh data.
class FloorCommandsTest : public test::CommandTest {
 protected:
  FloorCommandsTest() : CommandTest({register_zone_commands, register_table_commands, register_station_commands}) {}

  // A list starts its pull as a job of its own and leaves the drain alone.
  bool take_pull() {
    // A failed expectation here does not end the helper, so the caller still gets its answer.
    // Taking uses up the request: the false expected after a failed list relies on the earlier
    // lists having been taken.
    EXPECT_FALSE(outbox::take_pull_requested());
    return take_pull_job();
  }
};

TEST_F(FloorCommandsTest, AZoneAndATableGoThroughTheirWholeLife) {
  auto zone = call("create_zones", {{"data", {{"name", "Salón"}}}});
  ASSERT_TRUE(zone.has_value()) << zone.error();
  const std::string zone_id = (*zone)["id"];
  // Comparing the dumped text instead of the JSON value pins the order of the members too.
  EXPECT_EQ(zone->dump(), R"({"id":")" + zone_id + R"(","name":"Salón"})");

  // The data may also be an array, read by position as id, name, zoneId. The null in the id's
  // place is accepted and the command makes an id itself.
  auto table = call("create_tables", {{"data", Json::array({nullptr, "Mesa 1", zone_id})}});
  ASSERT_TRUE(table.has_value()) << table.error();
  const std::string table_id = (*table)["id"];
  EXPECT_EQ(table->dump(), R"({"id":")" + table_id + R"(","name":"Mesa 1","zoneId":")" + zone_id + R"("})");

  auto read = call("get_tables_by_id", {{"id", table_id}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, *table);
  EXPECT_FALSE(take_pull()) << "a by-id read asks no pull";

  // The outer id wins over the "other" inside the data, and the extra member "x" is ignored. The
  // inner id must still be present, or the command fails with a missing field.
  auto updated = call("update_zones", {{"id", zone_id}, {"data", {{"id", "other"}, {"name", "Comedor"}, {"x", 1}}}});
  ASSERT_TRUE(updated.has_value()) << updated.error();
  EXPECT_EQ((*updated)["id"], zone_id);
  EXPECT_EQ((*updated)["name"], "Comedor");

  auto deleted = call("delete_tables", {{"id", table_id}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->dump(), R"({"id":")" + table_id + R"("})");

  // Two creates signal from the repository, the tracked update and delete
  // from the command.
  EXPECT_GE(queue_changed(), 4u);
  // Each change is pushed in the background or, when it had to wait for
  // another, by the drain; each reaches the backend once.
  settle_background_work();
  make_rows_due();
  // The passes are bounded so that a row that never leaves fails the test instead of hanging it,
  // and the loop ends early once the outbox is empty.
  for (int pass = 0; pass < 3 && outbox_count() > 0; ++pass) ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(outbox_count(), 0);
  const auto writes = server().writes(outbox::test::kBusiness);
  // An exact count catches a change pushed twice, by the background job and again by the drain, as
  // well as one never pushed.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "POST zones " + zone_id), 1) << ::testing::PrintToString(writes);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), "DELETE tables " + table_id), 1)
      << ::testing::PrintToString(writes);
}

TEST_F(FloorCommandsTest, EachSuccessfulListAsksOnePull) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Bar')");
  auto zones = call("get_zones");
  ASSERT_TRUE(zones.has_value());
  EXPECT_EQ(zones->dump(), R"([{"id":"z1","name":"Bar"}])");
  EXPECT_TRUE(take_pull());
  auto tables = call("get_tables");
  ASSERT_TRUE(tables.has_value());
  EXPECT_EQ(tables->dump(), "[]");
  EXPECT_TRUE(take_pull());
  // Without its table the next list fails in the database, which separates a failed list from an
  // empty one.
  exec("DROP TABLE order_details");
  exec("DROP TABLE tables");
  EXPECT_EQ(call("get_tables").error(), OJson("Unknown"));
  EXPECT_FALSE(take_pull()) << "a failed list asks no pull";
}

TEST_F(FloorCommandsTest, ArgumentErrorsStopTheCommandBeforeAnyWrite) {
  struct Case {
    const char* command;
    Json args;
    const char* fragment;
  };
  // An update needs its id in two places, with a different error for each: without the one inside
  // the data the text is "missing field `id`", without the argument it names the command and the
  // key.
  const std::vector<Case> cases = {
      {"create_zones", {{"data", {{"name", nullptr}}}}, "invalid type: null, expected a string"},
      {"create_zones", {{"data", Json::array({"only-one"})}}, "invalid length 1"},
      {"update_zones", {{"id", "z1"}, {"data", {{"name", "X"}}}}, "missing field `id`"},
      {"update_zones", {{"data", {{"name", "X"}}}}, "command update_zones missing required key id"},
      {"update_tables", {{"id", "t1"}, {"data", {{"id", "t1"}, {"name", "X"}}}}, "missing field `zoneId`"},
      {"delete_zones", Json::object(), "invalid args `id` for command `delete_zones`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_THAT(reply.error().get<std::string>(), HasSubstr(c.fragment));
  }
  // Checked once after the loop, so a write left behind by one of the cases shows up here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones"), 0);
  EXPECT_TRUE(outbox_rows().empty());
  EXPECT_EQ(queue_changed(), 0u);
}

TEST_F(FloorCommandsTest, FailuresAnswerUnknownAndTheDeletesUnknownError) {
  EXPECT_EQ(call("get_zones_by_id", {{"id", "nope"}}).error(), OJson("Unknown"));
  EXPECT_EQ(call("update_zones", {{"id", "nope"}, {"data", {{"id", "nope"}, {"name", "X"}}}}).error(),
            OJson("Unknown"));
  EXPECT_EQ(queue_changed(), 0u);
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON zones BEGIN SELECT RAISE(ABORT, 'no'); END");
  // The trigger fires per deleted row, so a stored zone is needed for the delete to fail; with no
  // match it would succeed, as it does for an unknown id.
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Bar')");
  EXPECT_EQ(call("delete_zones", {{"id", "z1"}}).error(), OJson("Unknown error"));
  EXPECT_TRUE(outbox_rows().empty());
}

TEST_F(FloorCommandsTest, DeletingAnUnknownIdSucceedsAndSignalsItsQueuedRow) {
  auto reply = call("delete_zones", {{"id", "ghost"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), R"({"id":"ghost"})");
  // No zone was removed, yet the delete is queued and signalled like one that removed a row.
  EXPECT_GE(queue_changed(), 1u);
  // Its queued delete is pushed in the background and settled.
  EXPECT_TRUE(support::eventually([&] { return outbox_count() == 0 && outbox::testing::registry_size() == 0; }));
  EXPECT_EQ(backend_.count("DELETE", "zones/ghost"), 1u);
}

class StationCommandsTest : public FloorCommandsTest {
 protected:
  // The station commands work on the shared connection held by db::local_db(), so each test stores
  // one there after the base set-up. Without it they answer that the local database is not
  // available.
  void SetUp() override {
    FloorCommandsTest::SetUp();
    db::local_db().store(connect());
  }
};

TEST_F(StationCommandsTest, ANewBusinessListsItsKitchen) {
  auto listed = call("get_stations");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  // Nothing was inserted by the test: a new database already holds this one station, with a null
  // printer.
  EXPECT_EQ(listed->dump(), R"([{"id":"1","name":"Cocina","showType":"printer","printer":null}])");
}

TEST_F(StationCommandsTest, AbsentTextsAreStoredEmptyAndAnsweredAsGiven) {
  auto created = call("create_stations", {{"data", {{"name", "Barra"}}}});
  ASSERT_TRUE(created.has_value()) << created.error();
  const std::string id = (*created)["id"];
  EXPECT_EQ(id.size(), 36u);
  // On create, an absent showType is answered as null but an absent printer as an empty text. The
  // update below answers null for both, and the list then shows both stored as empty texts.
  EXPECT_EQ(created->dump(), R"({"id":")" + id + R"(","name":"Barra","showType":null,"printer":""})");

  auto updated = call("update_stations", {{"data", {{"id", id}, {"name", "Bar"}, {"showType", nullptr}}}});
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->dump(), R"({"id":")" + id + R"(","name":"Bar","showType":null,"printer":null})");

  auto listed = call("get_stations");
  ASSERT_TRUE(listed.has_value());
  // The station present from the start plus the created one, which comes second.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].dump(), R"({"id":")" + id + R"(","name":"Bar","showType":"","printer":""})");

  // Deleting an id that is not stored answers null just like a real delete, so the reply does not
  // tell the two apart.
  EXPECT_EQ(call("delete_stations", {{"id", "not-stored"}}).value(), OJson(nullptr));
  EXPECT_EQ(call("delete_stations", {{"id", id}}).value(), OJson(nullptr));
  EXPECT_EQ(call("get_stations")->size(), 1u);
  // Station changes stay local: after a create, an update and two deletes nothing is queued and
  // nothing is signalled.
  EXPECT_TRUE(outbox_rows().empty());
  EXPECT_EQ(queue_changed(), 0u);
}

TEST_F(StationCommandsTest, AFailedStatementLeavesTheConnectionUsable) {
  exec("CREATE TRIGGER refuse_station BEFORE INSERT ON stations BEGIN SELECT RAISE(ABORT, 'no'); END");
  auto refused = call("create_stations", {{"data", {{"name", "Barra"}}}});
  ASSERT_FALSE(refused.has_value());
  // The trigger's own message reaches the caller here, unlike the zone commands, which answer a
  // plain "Unknown".
  EXPECT_THAT(refused.error().get<std::string>(), HasSubstr("no"));
  EXPECT_TRUE(call("get_stations").has_value());
}

TEST_F(StationCommandsTest, TheGuardTexts) {
  db::local_db().store(std::nullopt);
  EXPECT_EQ(call("get_stations").error(), OJson("La base de datos local no está disponible"));
  db::local_db().store(connect());
  // An exception thrown while the connection is held passes through to the caller and leaves the
  // lock refusing later users. Both commands below therefore fail although a connection is stored,
  // with another text than when none is.
  EXPECT_THROW(db::lock_local_db([](db::Connection&) { throw std::runtime_error("holder ended"); }),
               std::runtime_error);
  EXPECT_EQ(call("get_stations").error(), OJson("No se pudo acceder a la base de datos local"));
  EXPECT_EQ(call("delete_stations", {{"id", "1"}}).error(), OJson("No se pudo acceder a la base de datos local"));
}

}  // namespace
}  // namespace belmo::commands
