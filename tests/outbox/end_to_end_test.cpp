// The upload queue against the fake backend, end to end: rows queued while
// the backend cannot be reached, replies lost after the server committed,
// the head start of a fresh row, dependent records whose server ids are
// adopted, a direct create racing the drain, and a business switch in the
// middle of a pass.
#include "outbox/outbox_fixture.hpp"

#include "http/api_client.hpp"
#include "http/typed_requests.hpp"
#include "outbox/direct.hpp"
#include "outbox/direct_outcome.hpp"
#include "outbox/drain.hpp"
#include "db/transaction.hpp"
#include "scope/switch_lock.hpp"

#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class EndToEndTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // A fatal ASSERT in the base set-up returns only from that function, so without this check the
    // insert would run in a half-built world. p1 is the product that sale_payload names by
    // default.
    if (HasFatalFailure()) return;
    insert_product("p1");
  }

  void TearDown() override {
    // One test shortens the limits, and a failed ASSERT there would skip its own reset, so they
    // are put back here for the tests that follow.
    http::testing::set_default_limits(5s, 10s);
    OutboxTest::TearDown();
  }

  void drain_once() {
    auto done = drain();
    ASSERT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
  }

  // Passes until the queue is empty (or `passes` ran); rows made due before each.
  void drain_until_empty(int passes = 6) {
    // Making the rows due cancels the wait that a failed attempt set, and the bound keeps a row
    // that is never accepted from looping forever. Running out of passes is no failure here, so
    // callers check outbox_count themselves.
    for (int i = 0; i < passes && outbox_count() > 0; ++i) {
      make_rows_due();
      drain_once();
    }
  }

  std::int64_t queue_sale(const std::string& id) {
    // The queue row alone is not enough: sale_synced_at reads the local sales table, so the sale
    // must exist there too.
    insert_sale(id);
    return queue_row("sale", id, "create", sale_payload(id));
  }
};

TEST_F(EndToEndTest, ASaleQueuedOfflineIsUploadedOnceWhenTheBackendComesBack) {
  queue_sale("s-1");
  go_offline();
  drain_once();
  ASSERT_EQ(outbox_count(), 1);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-1"), 0);
  EXPECT_FALSE(sale_synced_at("s-1").has_value());

  go_online();
  drain_until_empty();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-1"), 1);
  // The attempt made offline had its connection dropped and does not count as an arrival, so the
  // total is the one online upload.
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "s-1"), 1);
  EXPECT_TRUE(sale_synced_at("s-1").has_value());
}

TEST_F(EndToEndTest, AReplyLostAfterTheServerCommittedIsRetriedAndTheSaleRecordedOnce) {
  queue_sale("s-1");
  // The client gives up after 300 ms while the reply is held back for 900 ms, so the server has
  // the sale but the pass sees a failure.
  http::testing::set_default_limits(2s, 300ms);
  server().lose_reply_after_commit("POST", "sales/batch", 900ms);
  drain_once();
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-1"), 1);
  ASSERT_EQ(outbox_count(), 1) << "the client never heard the reply";

  http::testing::set_default_limits(5s, 10s);
  drain_until_empty();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-1"), 1);
  // Two arrivals but one record: the retry carries the same sale id, and the server takes it as a
  // repeat.
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "s-1"), 2);
  EXPECT_TRUE(sale_synced_at("s-1").has_value());
}

TEST_F(EndToEndTest, NothingIsSentBeforeTheHeadStartAndTheRowGoesAfterIt) {
  auto& now = clock();
  {
    auto c = connect();
    auto tx = db::Transaction::begin(c);
    ASSERT_TRUE(tx.has_value());
    // No due time is passed, so the queue's own head start applies; queue_row would make the row
    // due at once and leave nothing to test.
    ASSERT_TRUE(enqueue(c, {"zone", "zone-1", "create", R"({"id":"zone-1","name":"Terraza"})"}).has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  drain_once();
  now.advance(HEAD_START - 1s);
  drain_once();
  EXPECT_TRUE(server().writes(kBusiness).empty());
  EXPECT_EQ(outbox_count(), 1);

  // The clock now stands at (HEAD_START - 1s) + 2s, one second past the head start.
  now.advance(2s);
  drain_once();
  EXPECT_EQ(server().writes(kBusiness), std::vector<std::string>{"POST zones zone-1"});
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(EndToEndTest, DependenciesQueuedOfflineUploadInOrderWithTheAdoptedServerIdRewritten) {
  server().assign_server_ids("zones");
  server().require_reference("tables", "zoneId", "zones", "Zona no encontrada:");
  // The zone and table also exist locally, so that adopting the server's id can be seen to rename
  // the zone and the table's zone_id with it.
  exec("INSERT INTO zones (id, name) VALUES ('zone-1', 'Terraza')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('table-1', 'Mesa 1', 'zone-1')");
  queue_row("zone", "zone-1", "create", {{"id", "zone-1"}, {"name", "Terraza"}});
  queue_row("table", "table-1", "create", {{"id", "table-1"}, {"name", "Mesa 1"}, {"zoneId", "zone-1"}});
  queue_row("table", "table-1", "update", {{"id", "table-1"}, {"name", "Mesa uno"}, {"zoneId", "zone-1"}});

  go_offline();
  drain_once();
  go_online();
  drain_until_empty();

  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().writes(kBusiness),
            (std::vector<std::string>{"POST zones zone-1", "POST tables table-1", "PUT tables table-1"}));
  const auto table = server().record(kBusiness, "tables", "table-1");
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ((*table)["zoneId"], "srv-zones-1") << "the queued rows carry the zone's server id";
  EXPECT_EQ((*table)["name"], "Mesa uno");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = 'srv-zones-1'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tables WHERE zone_id = 'srv-zones-1'"), 1);
}

TEST_F(EndToEndTest, ADirectCreateAndADrainPassRacingOnOneSaleRecordItOnceWithoutAlarm) {
  queue_sale("s-1");
  // While the ticket is held the pass must leave this sale's row alone. finish_direct_create
  // consumes the ticket after the reply, and the single arrival checked below shows that no pass
  // sent the sale again.
  auto ticket = begin_direct_create("sale", "s-1", "create");
  ASSERT_TRUE(ticket.has_value());
  // The pass meets the sale while the direct request is on its way.
  drain_once();
  auto reply = http::api_post<json>(base(), "sales", sale_payload("s-1").dump(), true);
  ASSERT_TRUE(reply.has_value()) << http::command_error_debug_fmt(reply.error());
  finish_direct_create(std::move(*ticket));
  drain_until_empty();

  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-1"), 1);
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "s-1"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dropped_sale_copies"), 0);
  EXPECT_TRUE(events("sale-duplicate-dropped").empty());
}

TEST_F(EndToEndTest, ABusinessSwitchMidDrainStopsThePassAndSwitchingBackUploadsEachRowOnce) {
  for (const char* id : {"zone-1", "zone-2", "zone-3"}) queue_row("zone", id, "create", {{"id", id}, {"name", id}});
  // The delay keeps the first upload in flight, and waiting for its arrival below ensures that the
  // pass is already under way when the switch asks for the lock.
  backend_.script("POST", "zones").delay(300ms).once();

  auto pass = std::async(std::launch::async, [] { return drain(); });
  ASSERT_TRUE(backend_.wait_for("POST", "zones", 1));
  // A switch asks for the lock while the first upload is on its way; it runs
  // once the pass has let go, and the pass sends nothing more.
  auto switched = std::async(std::launch::async, [] {
    return scope::with_switch_write_lock([] {
      config::update_config([](config::Config& c) {
        c.business_id = "biz-2";
        return true;
      });
      db::close_pools();
      return true;
    });
  });
  ASSERT_TRUE(switched.get().has_value());
  ASSERT_TRUE(pass.get().has_value());
  // The upload in flight is completed; the other two rows stay queued in the first business's
  // database until open_business makes it current again.
  EXPECT_EQ(server().writes(kBusiness).size(), 1U);

  open_business(kBusiness);
  drain_until_empty();
  EXPECT_EQ(outbox_count(), 0);
  for (const char* id : {"zone-1", "zone-2", "zone-3"}) {
    EXPECT_EQ(server().create_count(kBusiness, "zones", id), 1) << id;
  }
  EXPECT_TRUE(server().writes("biz-2").empty());
}

}  // namespace
}  // namespace belmo::outbox::test
