// Rows that wait for another queued row, seen from outside: `belmo
// --headless` against the fake backend. A row held back by another row (an
// update behind its record's create, a table behind its zone's create) goes
// up as soon as that row is settled, not when its own head start of 20 s is
// over; a row made while signed out waits for nothing after the sign-in and
// goes up at once; a row made while signed in keeps its head start, left to
// its own direct upload.

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A till with its business open, signed out, and the fake backend behind it.
struct Till {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  std::filesystem::path db_file = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};

  Till() { open_local_business(child, "biz-1"); }

  json ok(const char* cmd, json args) {
    const json answer = ask_command(child, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json());
  }

  // The server's record `id` on `path` has `name` (and, when given, `key`
  // holding `value`).
  bool stored_as(const char* path, const std::string& id, const char* name, const char* key = nullptr,
                 const std::string& value = "") {
    const auto stored = resources.record("biz-1", path, id);
    if (!stored || stored->value("name", "") != name) return false;
    return key == nullptr || (stored->contains(key) && (*stored)[key] == value);
  }

  std::string next_attempt_of(const std::string& where) {
    auto db = db::Connection::open(db_file.string());
    if (!db) return "<no database>";
    auto value = db->query_optional("SELECT next_attempt_at FROM outbox WHERE " + where,
                                    [](const db::Row& r) { return r.text(0); });
    return value && *value ? **value : std::string("<none>");
  }

  ~Till() {
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 0);
  }
};

// How long after `since` `done` first held, polled until `limit` has passed
// since then; none when it did not hold by then.
std::optional<std::chrono::milliseconds> time_until(Clock::time_point since, const std::function<bool()>& done,
                                                    std::chrono::milliseconds limit) {
  for (;;) {
    if (done()) return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
    if (Clock::now() - since >= limit) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Signed out, records are created and then changed: a category and a
// product in it, then an update of the product; a customer and its update; a
// zone, a table in it and an update of the table. The user signs in at
// once: every change is on the server within 3 s of the sign-in, although
// the updates were queued less than 20 s before.
TEST(WaitingRowsHeadlessTest, ChangesQueuedBehindCreatesWhileSignedOutGoUpRightAfterTheSignIn) {
  Till till;
  till.ok("create_categories", {{"data", {{"id", "cat1"}, {"name", "Bebidas"}}}});
  till.ok("create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}, {"category", "cat1"}}}});
  till.ok("update_products",
          {{"id", "p1"}, {"data", {{"id", "p1"}, {"name", "Café grande"}, {"price", 1800}, {"category", "cat1"}}}});
  till.ok("create_customers", {{"data", {{"id", "c1"}, {"name", "Ana"}}}});
  till.ok("update_customers", {{"id", "c1"}, {"data", {{"id", "c1"}, {"name", "Ana María"}}}});
  const std::string zone = till.ok("create_zones", {{"data", {{"name", "Terraza"}}}}).value("id", "");
  const std::string table = till.ok("create_tables", {{"data", {{"name", "Mesa 1"}, {"zoneId", zone}}}}).value("id", "");
  till.ok("update_tables", {{"id", table}, {"data", {{"id", table}, {"name", "Mesa 1 ventana"}, {"zoneId", zone}}}});
  ASSERT_FALSE(zone.empty());
  ASSERT_FALSE(table.empty());
  ASSERT_EQ(sql_number(till.db_file, "SELECT COUNT(*) FROM outbox"), 8) << till.child.console();
  ASSERT_TRUE(till.resources.writes("biz-1").empty());

  sign_in(till.child, "biz-1");
  const Clock::time_point signed_in = Clock::now();
  const auto took = time_until(
      signed_in,
      [&] {
        return till.stored_as("categories", "cat1", "Bebidas") &&
               till.stored_as("products", "p1", "Café grande", "category", "cat1") &&
               till.stored_as("customers", "c1", "Ana María") &&
               till.stored_as("tables", table, "Mesa 1 ventana", "zoneId", zone) &&
               sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0;
      },
      std::chrono::seconds(3));
  ASSERT_TRUE(took) << "not all on the server 3 s after the sign-in; writes: "
                    << json(till.resources.writes("biz-1")).dump() << "\n"
                    << till.child.console();
  ::testing::Test::RecordProperty("sign_in_to_last_row_ms", std::to_string(took->count()));
  // Each change went up once.
  EXPECT_EQ(till.backend.count("PUT", "products/p1"), 1u);
  EXPECT_EQ(till.backend.count("PUT", "customers/c1"), 1u);
  EXPECT_EQ(till.backend.count("POST", "products"), 1u);
}

// Signed in: the zone's create is held at the backend for a second, and a
// table in that zone is created meanwhile. The table's own direct upload
// finds the zone still queued and leaves the table to the queue; once the
// zone's upload settles, the table goes up at once, not at the end of its
// head start.
TEST(WaitingRowsHeadlessTest, ATableWaitingForItsZonesDirectUploadGoesUpOnceTheZoneIsSettled) {
  Till till;
  sign_in(till.child, "biz-1");
  till.resources.require_reference("tables", "zoneId", "zones", "Zona no encontrada:");
  till.resources.lose_reply_after_commit("POST", "zones", std::chrono::milliseconds(1000));
  const std::string zone = till.ok("create_zones", {{"data", {{"name", "Terraza"}}}}).value("id", "");
  const std::string table = till.ok("create_tables", {{"data", {{"name", "Mesa 1"}, {"zoneId", zone}}}}).value("id", "");
  ASSERT_FALSE(table.empty());
  ASSERT_TRUE(till.backend.wait_for("POST", "zones", 1));
  // The zone's reply arrives about a second after it was sent.
  const auto zone_settled = time_until(
      Clock::now(), [&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox WHERE entity = 'zone'") == 0; },
      std::chrono::seconds(10));
  ASSERT_TRUE(zone_settled) << till.child.console();
  const auto took = time_until(
      Clock::now(), [&] { return till.stored_as("tables", table, "Mesa 1", "zoneId", zone); }, std::chrono::seconds(3));
  ASSERT_TRUE(took) << "the table was not on the server 3 s after its zone\n" << till.child.console();
  ::testing::Test::RecordProperty("zone_to_table_ms", std::to_string(took->count()));
  EXPECT_EQ(till.backend.count("POST", "tables"), 1u);
}

// Signed out, an update of a customer the server already has waits for no
// other row, and a new customer's create is made alongside it; the user signs
// in at once. Neither had a direct upload, so both are on the server within
// 3 s of the sign-in, although the update was queued with a head start of
// 20 s. An update made right after the sign-in is a different matter: its own
// direct upload takes it (held a while by the backend), and meanwhile the
// queue leaves its head start as it is and sends nothing for it.
TEST(WaitingRowsHeadlessTest, ARowMadeSignedOutGoesUpAtTheSignInAndOneMadeSignedInKeepsItsHeadStart) {
  Till till;
  sign_in(till.child, "biz-1");
  till.ok("create_customers", {{"data", {{"id", "c1"}, {"name", "Ana"}}}});
  till.ok("create_customers", {{"data", {{"id", "c3"}, {"name", "Carla"}}}});
  ASSERT_TRUE(time_until(
      Clock::now(), [&] { return sql_number(till.db_file, "SELECT COUNT(*) FROM outbox") == 0; },
      std::chrono::seconds(10)));
  till.ok("set_user_authenticated", {{"user", nullptr}});

  till.ok("update_customers", {{"id", "c1"}, {"data", {{"id", "c1"}, {"name", "Ana María"}}}});
  till.ok("create_customers", {{"data", {{"id", "c2"}, {"name", "Beto"}}}});
  const char* head_start_sql =
      "SELECT (julianday(next_attempt_at) - julianday(created_at)) * 86400 FROM outbox WHERE entity_id = ";
  EXPECT_NEAR(sql_number(till.db_file, std::string(head_start_sql) + "'c1'"), 20.0, 0.5);

  sign_in(till.child, "biz-1");
  const Clock::time_point signed_in = Clock::now();
  till.backend.script("PUT", "customers/c3").delay(std::chrono::milliseconds(2000)).once();
  till.ok("update_customers", {{"id", "c3"}, {"data", {{"id", "c3"}, {"name", "Carla Ruiz"}}}});
  const std::string held_time = till.next_attempt_of("entity_id = 'c3'");
  EXPECT_NEAR(sql_number(till.db_file, std::string(head_start_sql) + "'c3'"), 20.0, 0.5);

  const auto took = time_until(
      signed_in, [&] { return till.stored_as("customers", "c1", "Ana María") && till.stored_as("customers", "c2", "Beto"); },
      std::chrono::seconds(3));
  ASSERT_TRUE(took) << "the changes made signed out were not on the server 3 s after the sign-in; writes: "
                    << json(till.resources.writes("biz-1")).dump() << "\n"
                    << till.child.console();
  ::testing::Test::RecordProperty("sign_in_to_offline_rows_ms", std::to_string(took->count()));
  // The update made signed in went up through its own direct upload, which
  // the backend holds: until it settles, its row keeps its time.
  EXPECT_TRUE(till.backend.wait_for("PUT", "customers/c3", 1, std::chrono::milliseconds(1000))) << till.child.console();
  const auto moved = time_until(
      Clock::now(), [&] { return till.next_attempt_of("entity_id = 'c3'") != held_time; }, std::chrono::seconds(5));
  ASSERT_TRUE(moved) << "the update made signed in was never settled\n" << till.child.console();
  EXPECT_EQ(till.next_attempt_of("entity_id = 'c3'"), "<none>") << till.child.console();
  EXPECT_TRUE(till.stored_as("customers", "c3", "Carla Ruiz"));
  EXPECT_EQ(till.backend.count("PUT", "customers/c3"), 1u);
  EXPECT_EQ(till.backend.count("PUT", "customers/c1"), 1u);
  EXPECT_EQ(till.backend.count("POST", "customers"), 3u);
}

}  // namespace
}  // namespace belmo::app::test
