// The floor end to end: `belmo --headless` against the fake backend, which
// gives zones and tables ids of its own.

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// A zone and a table made with no session reach the backend once the session
// arrives, the table under the zone's server id; the floor is then listed
// with the server's ids and the queue is empty.
TEST(FloorHeadlessTest, AZoneAndATableMadeOfflineArriveUnderTheServerIds) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  resources.assign_server_ids("zones");
  resources.assign_server_ids("tables");
  resources.require_reference("tables", "zoneId", "zones", "Zona no encontrada:");
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";

  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  child.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
  ASSERT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));
  child.send({{"id", 2}, {"cmd", "create_zones"}, {"args", {{"data", {{"name", "Terraza"}}}}}});
  const auto zone = child.answer_to(2);
  ASSERT_TRUE(zone && zone->contains("ok")) << (zone ? zone->dump() : "no answer");
  const std::string zone_id = (*zone)["ok"]["id"];
  child.send({{"id", 3}, {"cmd", "create_tables"}, {"args", {{"data", {{"name", "Mesa 1"}, {"zoneId", zone_id}}}}}});
  const auto table = child.answer_to(3);
  ASSERT_TRUE(table && table->contains("ok")) << (table ? table->dump() : "no answer");
  const std::string table_id = (*table)["ok"]["id"];
  EXPECT_EQ((*table)["ok"]["zoneId"], zone_id);
  // The pushes find no session: both rows stay, nothing is sent.
  child.send({{"id", 4}, {"cmd", "get_config"}});
  ASSERT_TRUE(child.answer_to(4));
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM outbox WHERE op = 'create'"), 2);
  EXPECT_TRUE(resources.writes("biz-1").empty());

  // Some time later (the head start the commands gave their rows is over),
  // the user signs in.
  sign_in_later(child, db_file, "biz-1");
  EXPECT_TRUE(support::eventually([&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                  std::chrono::seconds(30)))
      << child.console();

  const auto zone_server_id = resources.server_id_for("biz-1", "zones", zone_id);
  const auto table_server_id = resources.server_id_for("biz-1", "tables", table_id);
  ASSERT_TRUE(zone_server_id && table_server_id);
  EXPECT_EQ(resources.writes("biz-1"),
            (std::vector<std::string>{"POST zones " + zone_id, "POST tables " + table_id}));
  const auto stored_table = resources.record("biz-1", "tables", *table_server_id);
  ASSERT_TRUE(stored_table);
  EXPECT_EQ((*stored_table)["zoneId"], *zone_server_id) << stored_table->dump();

  child.send({{"id", 5}, {"cmd", "get_tables"}});
  const auto listed = child.answer_to(5);
  ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : "no answer");
  ASSERT_EQ((*listed)["ok"].size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)["ok"][0]["id"], *table_server_id);
  EXPECT_EQ((*listed)["ok"][0]["zoneId"], *zone_server_id);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM outbox"), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

// The "sync-queue-changed" events among the protocol lines from `from` on.
std::size_t queue_events_from(const HeadlessChild& child, std::size_t from) {
  std::size_t n = 0;
  for (std::size_t i = from; i < child.lines().size(); ++i) {
    const json& line = child.lines()[i];
    if (line.is_object() && line.value("event", "") == "sync-queue-changed") ++n;
  }
  return n;
}

// How many times the console says a sync pass was skipped for want of a
// session of the open business.
std::size_t skipped_pulls(const std::string& console) {
  constexpr std::string_view kSkipped = "[sync] omitido: la sesión no es del negocio abierto (o no hay sesión)";
  std::size_t n = 0;
  for (auto at = console.find(kSkipped); at != std::string::npos; at = console.find(kSkipped, at + kSkipped.size())) {
    ++n;
  }
  return n;
}

// A list's pull is a job of its own: it says why it runs (or that it is
// skipped) itself, never as the drain loop's pull for another till's write,
// and it wakes no drain.
class FloorListPullTest : public ::testing::Test {
 protected:
  // Opens biz-1 and lets the start-up and the switch settle; answers the
  // console's length and the protocol lines read by then.
  std::pair<std::size_t, std::size_t> settled(HeadlessChild& child, bool signed_in) {
    open_local_business(child, "biz-1");
    if (signed_in) sign_in(child, "biz-1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    child.send({{"id", "settle"}, {"cmd", "get_config"}});
    EXPECT_TRUE(child.answer_to("settle"));
    return {child.console().size(), child.lines().size()};
  }

  support::TempAppDir app_{support::TempAppDir::Options{}};
  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
};

TEST_F(FloorListPullTest, SignedOutTheListsPullSaysItIsSkippedAndWakesNoDrain) {
  HeadlessChild child(app_.root().string(), {{"BELMO_API_BASE_URL", backend_.base_url()}});
  const auto [console_mark, line_mark] = settled(child, false);
  for (const char* command : {"get_zones", "get_tables"}) {
    const std::size_t skipped_before = skipped_pulls(child.console());
    child.send({{"id", command}, {"cmd", command}});
    const auto listed = child.answer_to(command);
    ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : "no answer");
    EXPECT_TRUE(support::eventually([&] { return skipped_pulls(child.console()) > skipped_before; },
        std::chrono::seconds(5)))
        << command << "\n" << child.console().substr(console_mark);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  child.send({{"id", "after"}, {"cmd", "get_config"}});
  ASSERT_TRUE(child.answer_to("after"));
  EXPECT_EQ(queue_events_from(child, line_mark), 0u);
  EXPECT_EQ(child.console().find("x-sync-seq detectó", console_mark), std::string::npos)
      << child.console().substr(console_mark);
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(FloorListPullTest, SignedInTheListsPullFetchesTheFeedUnderItsOwnName) {
  HeadlessChild child(app_.root().string(), {{"BELMO_API_BASE_URL", backend_.base_url()}});
  const auto [console_mark, line_mark] = settled(child, true);
  const std::size_t fetched = feed_.queries().size();
  child.send({{"id", 1}, {"cmd", "get_zones"}});
  const auto listed = child.answer_to(1);
  ASSERT_TRUE(listed && listed->contains("ok")) << (listed ? listed->dump() : "no answer");
  EXPECT_TRUE(support::eventually([&] { return feed_.queries().size() > fetched; }, std::chrono::seconds(10)))
      << child.console().substr(console_mark);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string console = child.console().substr(console_mark);
  EXPECT_NE(console.find("[sync] GET /sync?"), std::string::npos) << console;
  EXPECT_EQ(console.find("x-sync-seq detectó"), std::string::npos) << console;
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
