// Rows that wait for another row go once that row is settled, not when their
// 60 s are over; a pass's postponement never pushes back what another step
// moved meanwhile; a row whose direct upload never started (a create, an
// update, a delete) gives up its head start at the first pass of its
// business.

#include "outbox/adoption.hpp"
#include "outbox/direct.hpp"
#include "outbox/drain.hpp"
#include "outbox/row_waits.hpp"

#include "outbox_fixture.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

namespace belmo::outbox::test {
namespace {

using RowWaitsTest = OutboxTest;

nlohmann::json zone_z1() { return {{"id", "z1"}, {"name", "Terraza"}}; }
nlohmann::json table_t1(const std::string& zone = "z1") { return {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", zone}}; }

std::string now_text() { return util::to_rfc3339(util::now()); }

// The zone's create is being sent by a direct attempt; the table that names
// the zone waits. How the attempt ends decides whether the table is due at
// once: the zone uploaded (its row gone) or dead, yes; the zone still queued
// after a failure, no.
TEST_F(RowWaitsTest, ARowWaitingForAnotherIsDueOnceThatRowIsSettled) {
  struct Case {
    const char* name;
    const char* settle_sql;  // "" leaves the zone's row as it is
    bool due;
  };
  for (const Case& c : {Case{"uploaded", "DELETE FROM outbox WHERE id = {}", true},
                        Case{"dead", "UPDATE outbox SET dead_at = '2026-01-01T00:00:00+00:00' WHERE id = {}", true},
                        Case{"failed", "UPDATE outbox SET attempts = 1, last_error = 'Network' WHERE id = {}", false}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM outbox");
    const auto zone = queue_row("zone", "z1", "create", zone_z1());
    const auto table = queue_row("table", "t1", "create", table_t1());
    auto ticket = try_claim_entity("zone", "z1", "create", zone);
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(drain().has_value());
    EXPECT_NE(output().out().find("espera: Reference { entity: \"zone\", id: \"z1\" }"), std::string::npos);
    ASSERT_GT(outbox_row(table)->next_attempt_at, now_text());

    if (*c.settle_sql != '\0') exec(fmt::format(fmt::runtime(c.settle_sql), zone));
    direct_attempt_guard_drop(*ticket);
    if (c.due) {
      EXPECT_LE(outbox_row(table)->next_attempt_at, now_text());
    } else {
      EXPECT_GT(outbox_row(table)->next_attempt_at, now_text());
    }
  }
  // The table released after the zone went up is sent by the next pass.
  exec("DELETE FROM outbox");
  const auto zone = queue_row("zone", "z1", "create", zone_z1());
  queue_row("table", "t1", "create", table_t1());
  auto ticket = try_claim_entity("zone", "z1", "create", zone);
  ASSERT_TRUE(drain().has_value());
  exec("DELETE FROM outbox WHERE id = " + std::to_string(zone));
  direct_attempt_guard_drop(*ticket);
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("POST", "tables"), 1u);
  EXPECT_EQ(outbox_count(), 0);
}

// While the pass sends an earlier row, another step changes the waiting
// table: the zone's direct attempt adopts the server's id (the table now
// names it and waits for nothing), or the table is brought forward. The pass
// read the table before that and must not postpone it.
TEST_F(RowWaitsTest, APassDoesNotPushBackARowAnotherStepChangedMeanwhile) {
  server().assign_server_ids("zones");
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Terraza')");
  bool adopt = false;
  std::int64_t zone = 0;
  std::int64_t table = 0;
  std::string moved_to;
  backend_.route("POST", "customers", [&](const support::Request& request, support::BusinessState& state) {
    auto other = connect();
    if (adopt) {
      EXPECT_TRUE(other.execute_with("DELETE FROM outbox WHERE id = ?", zone).has_value());
      EXPECT_TRUE(adopt_server_zone_id(other, "z1", "srv-z1").has_value());
      moved_to = outbox_row(table)->next_attempt_at;
    } else {
      moved_to = now_text();
      EXPECT_TRUE(other.execute_with("UPDATE outbox SET next_attempt_at = ? WHERE id = ?", moved_to, table));
    }
    state.insert_once("customers", request.json_body()["id"].get<std::string>(), request.json_body());
    return support::Reply::json({{"result", request.json_body()}});
  });
  for (const bool adopting : {true, false}) {
    SCOPED_TRACE(adopting ? "adopted" : "brought forward");
    adopt = adopting;
    exec("DELETE FROM outbox");
    const std::string customer = adopting ? "c1" : "c2";
    queue_row("customer", customer, "create", {{"id", customer}, {"name", "Ana"}});
    zone = queue_row("zone", "z1", "create", zone_z1());
    table = queue_row("table", "t1", "create", table_t1());
    auto ticket = try_claim_entity("zone", "z1", "create", zone);
    ASSERT_TRUE(ticket.has_value());
    ASSERT_TRUE(drain().has_value());
    EXPECT_EQ(outbox_row(table)->next_attempt_at, moved_to) << output().out();
    direct_attempt_guard_drop(*ticket);
    if (adopting) {
      ASSERT_TRUE(drain().has_value());
      const auto tables = backend_.requests("POST", "tables");
      ASSERT_EQ(tables.size(), 1u);
      EXPECT_EQ(tables[0].json_body()["zoneId"], "srv-z1");
    }
  }
}

// Three products queued in their head start while signed out. The first's
// direct upload never started: the first pass sends it. The second was noted
// in another business only, and the third has been tried by the drain
// already: both keep their time.
TEST_F(RowWaitsTest, ACreateWithoutADirectUploadGivesUpItsHeadStartAtTheFirstPass) {
  const auto head_start_over = util::now() + HEAD_START;
  const auto unstarted = queue_row("product", "p1", "create", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}},
                                   head_start_over);
  const auto elsewhere = queue_row("product", "p2", "create", {{"id", "p2"}, {"name", "Té"}, {"price", 1200}},
                                 head_start_over);
  const auto tried = queue_row("product", "p3", "create", {{"id", "p3"}, {"name", "Agua"}, {"price", 900}},
                               head_start_over);
  exec("UPDATE outbox SET attempts = 1, last_error = 'Network' WHERE id = " + std::to_string(tried));
  note_create_without_direct_attempt("p1");
  note_create_without_direct_attempt("p3");
  change_settings([](config::Config& c) { c.business_id = "biz-2"; });
  note_create_without_direct_attempt("p2");
  change_settings([](config::Config& c) { c.business_id = kBusiness; });

  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("POST", "products"), 1u);
  EXPECT_FALSE(outbox_row(unstarted).has_value());
  EXPECT_TRUE(outbox_row(elsewhere).has_value());
  EXPECT_GT(outbox_row(tried)->next_attempt_at, now_text());
}

// Signed in to another business only: the direct attempts of an update, a
// delete and a create find no session for the open business and do not
// start. After the sign-in the first pass sends the three; a row made
// alongside that no attempt looked at, and one noted under another row's
// identity (its id given again to other work), keep their time.
TEST_F(RowWaitsTest, RowsWhoseDirectAttemptFoundNoSessionGiveUpTheirHeadStartAtTheFirstPass) {
  backend_.with_state(kBusiness, [](support::BusinessState& s) {
    for (const char* id : {"c1", "c2", "c3", "c5"}) s.upsert("customers", id, {{"id", id}, {"name", "Antes"}});
  });
  const auto head_start_over = util::now() + HEAD_START;
  sign_in("biz-2");
  const auto update = queue_row("customer", "c1", "update", {{"id", "c1"}, {"name", "Ana María"}}, head_start_over);
  const auto removal = queue_row("customer", "c3", "delete", "c3", head_start_over);
  const auto create = queue_row("customer", "c4", "create", {{"id", "c4"}, {"name", "Dora"}}, head_start_over);
  const auto untouched = queue_row("customer", "c2", "update", {{"id", "c2"}, {"name", "Beto"}}, head_start_over);
  const auto renamed = queue_row("customer", "c5", "update", {{"id", "c5"}, {"name", "Eva"}}, head_start_over);
  EXPECT_FALSE(decide_direct_update(update, "customer", "c1", "update", R"({"id":"c1","name":"Ana María"})"));
  EXPECT_FALSE(decide_direct_update(removal, "customer", "c3", "delete", "c3"));
  EXPECT_FALSE(begin_direct_create("customer", "c4", "create"));
  note_row_without_direct_attempt({renamed, "customer", "c5", "delete"});

  sign_in(kBusiness);
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("PUT", "customers/c1"), 1u);
  EXPECT_EQ(backend_.count("DELETE", "customers/c3"), 1u);
  EXPECT_EQ(backend_.count("POST", "customers"), 1u);
  EXPECT_FALSE(outbox_row(update).has_value());
  EXPECT_FALSE(outbox_row(removal).has_value());
  EXPECT_FALSE(outbox_row(create).has_value());
  EXPECT_GT(outbox_row(untouched)->next_attempt_at, now_text());
  EXPECT_GT(outbox_row(renamed)->next_attempt_at, now_text());
  EXPECT_EQ(backend_.count("PUT", "customers/c2"), 0u);
}

}  // namespace
}  // namespace belmo::outbox::test
