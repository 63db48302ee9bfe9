// The discard of failed server changes through `belmo --headless`: the
// command removes only the parked events that the retry gave up, and the
// ones whose stored text no longer reads; the ones still in retry stay.

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_app_dir.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// Seeds five parked rows straight into the database of a running child, sends the discard command,
// then reads the table again. The count in the answer and the rows left are checked apart, so a
// right count over the wrong rows still fails.
TEST(ParkedEventsHeadlessTest, DiscardRemovesOnlyGivenUpAndUnreadableEvents) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  const auto db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";

  HeadlessChild child(app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}});
  // The business is opened first because the INSERT below needs its parked_events table, which the
  // test does not create itself.
  child.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
  ASSERT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));

  const std::string hour_ago = util::to_rfc3339(util::now() - std::chrono::hours(1));
  const std::string month_ago = util::to_rfc3339(util::now() - std::chrono::hours(24 * 31));
  struct Seed {
    const char* id;
    std::int64_t attempts;
    std::string parked_at;
    bool readable;
  };
  // Each row tests one rule: 19 attempts stay and 20 go, a row parked 31 days ago goes after a
  // single attempt, and a parked_at that is no time, with 3 attempts, does not count as old. The
  // last row has no attempts and a fresh time, so only its text can remove it.
  const std::vector<Seed> seeds = {
      {"in-retry", 19, hour_ago, true},   {"odd-time", 3, "pronto", true},  {"twenty", 20, hour_ago, true},
      {"old", 1, month_ago, true},        {"unreadable", 0, hour_ago, false},
  };
  {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db) << db.error().text();
    for (const auto& s : seeds) {
      const json event = {{"id", s.id},          {"module", "PRODUCT"}, {"type", "UPDATE"},
                          {"createdAt", "x"},    {"data", {{"id", "p1"}}}, {"seq", 1}};
      // An unreadable row stores JSON that breaks off after its first key, while its other columns
      // stay valid.
      auto done = db->execute_with(
          "INSERT INTO parked_events (event_id, seq, module, type, payload, error, attempts, parked_at) "
          "VALUES (?, 1, 'PRODUCT', 'UPDATE', ?, 'Conflict', ?, ?)",
          std::string(s.id), s.readable ? event.dump() : std::string("{\"id\":"), s.attempts, s.parked_at);
      ASSERT_TRUE(done) << done.error().text();
    }
  }

  child.send({{"id", 2}, {"cmd", "discard_failed_server_changes"}, {"args", json::object()}});
  // The three are twenty, old and unreadable.
  EXPECT_EQ(child.answer_to(2), (json{{"id", 2}, {"ok", 3}})) << child.console();

  auto db = db::Connection::open(db_file.string());
  ASSERT_TRUE(db);
  auto left = db->query_all("SELECT event_id FROM parked_events ORDER BY rowid",
                            [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, (std::vector<std::string>{"in-retry", "odd-time"}));
}

}  // namespace
}  // namespace belmo::app::test
