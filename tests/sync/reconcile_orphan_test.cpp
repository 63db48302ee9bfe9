// The orphan deferred markers settled before a pull: the decision per
// marker, the re-fetch back-off, and one run over the table (oldest first,
// at most 20 re-fetches, none after a network failure).
#include "reconcile_fixture.hpp"

#include "sync/reconcile/after_upload.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace belmo::sync::test {
namespace {

using nlohmann::json;
using records::SyncModule;
using ::testing::HasSubstr;
using MarkerKind = MarkerAction::Kind;

// The decision is a pure function of the module, the marker's event id and payload, and the dead
// flag, so it runs without a database or server. In this table a path comes with Refetch only; for
// Discard and ApplyStored it is expected empty.
TEST(ReconcileActionFor, DecidesByModuleDeadRowsAndPayload) {
  struct Case {
    std::optional<SyncModule> module;
    // nullopt stands for a NULL column, and "needs-reconcile" is the id that mark_recheck stores
    // when there is no event to replay.
    std::optional<std::string> event_id;
    bool payload;
    bool dead;
    MarkerKind kind;
    std::string path;
    // The payload a settled delete leaves: the id, as a JSON string.
    bool gone = false;
  };
  // For modules without a by-id read, the stored payload is the only source. Category "e1" with a
  // payload is applied if the entity has a dead row and dropped if it has none. Under
  // "needs-reconcile" an object payload is not applied even with a dead row (Zone), while a bare
  // id is applied only when no dead row exists (Customer). An order is read again even when its
  // payload is a bare id.
  const std::vector<Case> cases = {
      {std::nullopt, "e1", true, true, MarkerKind::Discard, ""},
      {SyncModule::Ingredient, "e1", true, true, MarkerKind::Discard, ""},
      {SyncModule::Product, "needs-reconcile", false, true, MarkerKind::Discard, ""},
      {SyncModule::Product, "needs-reconcile", false, false, MarkerKind::Refetch, "products"},
      {SyncModule::Order, "e1", true, false, MarkerKind::Refetch, "orders"},
      {SyncModule::Supplier, std::nullopt, false, true, MarkerKind::Refetch, "suppliers"},
      {SyncModule::Expense, "e1", true, true, MarkerKind::Refetch, "expenses"},
      {SyncModule::Category, "e1", true, true, MarkerKind::ApplyStored, ""},
      {SyncModule::Category, std::nullopt, true, true, MarkerKind::ApplyStored, ""},
      {SyncModule::Category, "e1", true, false, MarkerKind::Discard, ""},
      {SyncModule::Category, "e1", false, true, MarkerKind::Discard, ""},
      {SyncModule::Zone, "needs-reconcile", true, true, MarkerKind::Discard, ""},
      {SyncModule::Customer, "needs-reconcile", true, false, MarkerKind::ApplyStored, "", true},
      {SyncModule::Customer, "needs-reconcile", false, false, MarkerKind::Discard, ""},
      {SyncModule::Customer, "needs-reconcile", true, true, MarkerKind::Discard, "", true},
      {SyncModule::Order, "needs-reconcile", true, false, MarkerKind::Refetch, "orders", true},
  };
  for (const auto& c : cases) {
    // The entity name "x" is the same in every case, so the expected kind can only come from the
    // module argument and the marker's other fields.
    OrphanMarker marker{"x", "1", c.event_id, std::nullopt, c.dead};
    if (c.payload) marker.payload = c.gone ? json("1") : json{{"id", "1"}};
    const MarkerAction action = reconcile_action_for(c.module, marker);
    EXPECT_EQ(action.kind, c.kind) << (c.module ? records::debug_name(*c.module) : "none") << " "
                                   << c.event_id.value_or("NULL") << " dead=" << c.dead;
    EXPECT_EQ(action.path, c.path);
  }
}

// The back-off memory outlives a single call and this test has no fixture to reset it, hence the
// reset at both ends. The wait for failure n is 60 * 2^(n-1) seconds: the sixth gives 1920, and
// the seventh would give 3840 but is capped at 3600.
TEST(RefetchBackoff, WaitsDoubleFromSixtySecondsUpToAnHour) {
  ::belmo::sync::testing::reset_refetch_backoff();
  // Time is passed in as a value, so about three hours of waiting are walked through without
  // sleeping.
  const auto t0 = RefetchClock::time_point{} + std::chrono::hours(1000);
  EXPECT_TRUE(refetch_is_due("supplier", "s1", t0));
  const std::vector<int> waits = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  auto now = t0;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    record_refetch_failure("supplier", "s1", now);
    const auto wait = std::chrono::seconds(waits[i]);
    // The limit is inclusive: after the first failure the key is still held at 59 seconds and due
    // at exactly 60.
    EXPECT_FALSE(refetch_is_due("supplier", "s1", now + wait - std::chrono::seconds(1))) << "failure " << i + 1;
    EXPECT_TRUE(refetch_is_due("supplier", "s1", now + wait)) << "failure " << i + 1;
    EXPECT_TRUE(refetch_is_due("supplier", "s2", now)) << "keys are apart";
    // The next failure is recorded at the moment the key falls due, so each wait counts from the
    // latest failure and not from t0.
    now += wait;
  }
  // Clearing forgets the failure count as well as the wait: the next failure holds the key for 60
  // seconds again, where a ninth in a row would hold it for 3600.
  clear_refetch_backoff("supplier", "s1");
  record_refetch_failure("supplier", "s1", now);
  EXPECT_TRUE(refetch_is_due("supplier", "s1", now + std::chrono::seconds(60)));
  ::belmo::sync::testing::reset_refetch_backoff();
}

class OrphanMarkerTest : public ReconcileTest {
 protected:
  // Returns "entity id" for each reconciling line, in the order logged, by cutting the text
  // between the fixed head and tail. If a tail is missing, end is npos: the rest of the output
  // becomes the last entry and the search stops.
  std::vector<std::string> reconciling_lines() {
    std::vector<std::string> out;
    const std::string all = output().out();
    std::size_t at = 0;
    const std::string head = "[sync] reconciliando ";
    while ((at = all.find(head, at)) != std::string::npos) {
      const std::size_t end = all.find(" (marca de diferido sin filas en la cola)", at);
      out.push_back(all.substr(at + head.size(), end - at - head.size()));
      at = end;
    }
    return out;
  }
};

TEST_F(OrphanMarkerTest, EachMarkerIsDiscardedAppliedOrRefetchedOldestFirst) {
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas'), ('c2', 'Postres'), ('c3', 'Sopas')");
  exec("INSERT INTO suppliers (id, name) VALUES ('s1', 'Lácteos')");
  mark_event("category", "c1", json{{"id", "c1"}, {"name", "Bebidas frías"}}, "2027-01-15T08:00:03+00:00");
  mark_event("category", "c2", json{{"id", "c2"}, {"name", "Postres caseros"}}, "2027-01-15T08:00:01+00:00");
  // The dead row is what separates c2 from c1: both hold an event payload, but only c2 has a
  // refused upload, so only its stored copy is applied.
  dead_row("category", "c2");
  mark_recheck("category", "c3", "2027-01-15T08:00:02+00:00");
  dead_row("category", "c3");
  mark_event("ingredient", "i1", json{{"id", "i1"}}, "2027-01-15T08:00:04+00:00");
  dead_row("ingredient", "i1");
  mark_event("station", "st1", json{{"id", "st1"}}, "2027-01-15T08:00:05+00:00");
  mark_recheck("product", "p1", "2027-01-15T08:00:06+00:00");  // not sequence-capable: stays
  // Inserted late but with the oldest time, so its first place in the log shows that deferred_at
  // sets the order, not insertion.
  mark_event("supplier", "s1", json{{"id", "s1"}}, "2027-01-15T08:00:00+00:00");
  seed("suppliers", "s1", {{"name", "Lácteos del Valle"}});
  mark_event("order", "o1", json{{"id", "o1"}}, "2027-01-15T08:00:07+00:00");
  store_local(remote_order("o1", {{"p1", 1}}));
  // Live local changes: not an orphan.
  mark_event("category", "c4", json{{"id", "c4"}, {"name", "Nueva"}});
  queue_row("category", "c4", "update", {{"id", "c4"}});

  settle_orphan_deferred_markers();

  // Discarded markers leave no such line, so c3, c1, i1 and st1 are absent although they fall
  // between c2 and o1 in time.
  EXPECT_THAT(reconciling_lines(), ::testing::ElementsAre("supplier s1", "category c2", "order o1"));
  EXPECT_EQ(text("SELECT name FROM suppliers WHERE id = 's1'"), "Lácteos del Valle");
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c2'"), "Postres caseros");
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas");  // discarded unapplied
  EXPECT_EQ(order_status("o1"), "<none>");                                    // 404 on the server
  for (const auto& [entity, id] : std::vector<std::pair<std::string, std::string>>{
           {"category", "c1"}, {"category", "c2"}, {"category", "c3"}, {"ingredient", "i1"}, {"station", "st1"},
           {"supplier", "s1"}, {"order", "o1"}}) {
    EXPECT_FALSE(has_marker(entity, id)) << entity << " " << id;
  }
  EXPECT_TRUE(has_marker("product", "p1"));
  EXPECT_TRUE(has_marker("category", "c4"));
  EXPECT_EQ(gets("products"), 0u);
  EXPECT_EQ(gets("orders"), 1u);

  // Once the server is known to speak the sequence protocol the product is
  // re-read as well.
  outbox::mark_sequence_supported();
  seed("products", "p1", {{"name", "Tinto servidor"}, {"price", 7000}});
  settle_orphan_deferred_markers();
  EXPECT_EQ(gets("products"), 1u);
  EXPECT_EQ(price("p1"), 7000);
  EXPECT_FALSE(has_marker("product", "p1"));
}

TEST_F(OrphanMarkerTest, TheLimitCountsOnlyMarkersWithoutALiveRow) {
  // Oldest first: a1 and a3 wait for their own live rows; a2's row is dead,
  // and a dead row next to a live one (a3) still makes no orphan.
  mark_event("category", "a1", json{{"id", "a1"}}, "2027-01-15T08:00:01+00:00");
  queue_row("category", "a1", "update", {{"id", "a1"}});
  mark_event("category", "a2", json{{"id", "a2"}}, "2027-01-15T08:00:02+00:00");
  dead_row("category", "a2");
  mark_event("category", "a3", json{{"id", "a3"}}, "2027-01-15T08:00:03+00:00");
  dead_row("category", "a3");
  queue_row("category", "a3", "update", {{"id", "a3"}});
  mark_recheck("supplier", "a4", "2027-01-15T08:00:04+00:00");
  mark_event("supplier", "a5", json{{"id", "a5"}}, "2027-01-15T08:00:05+00:00");
  mark_event("supplier", "a6", std::nullopt, "2027-01-15T08:00:00+00:00");

  const auto keys = [](const std::vector<OrphanMarker>& markers) {
    std::vector<std::string> out;
    // The suffix puts the dead-row flag into the compared key, so one comparison checks selection,
    // order and flag.
    for (const OrphanMarker& m : markers) out.push_back(m.entity_id + (m.has_dead_rows ? "+dead" : ""));
    return out;
  };
  struct Case {
    std::int64_t limit;
    std::vector<std::string> listed;
  };
  // Live rows must be filtered out before the limit applies. By time the order is a6, a1, a2, a3,
  // a4, a5; cutting at 3 first would leave only a6 and a2, while the expected list reaches a4. A
  // limit of -1 lists all orphans.
  const Case cases[] = {
      {0, {}},
      {3, {"a6", "a2+dead", "a4"}},
      {-1, {"a6", "a2+dead", "a4", "a5"}},
  };
  for (const Case& c : cases) {
    auto listed = list_orphan_markers(pool_, c.limit);
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(keys(*listed), c.listed) << "limit " << c.limit;
  }
  auto listed = list_orphan_markers(pool_, 2);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].event_id, "ev-deferred");
  EXPECT_EQ((*listed)[1].payload, json({{"id", "a2"}}));
  EXPECT_EQ((*listed)[0].payload, std::nullopt);
}

TEST_F(OrphanMarkerTest, AtMostTwentyRefetchesPerRunAndAFailedKeyWaits) {
  for (int i = 0; i < 25; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2027-01-15T08:00:%02d+00:00", i);
    mark_event("supplier", fmt::format("s{}", i), json{{"id", fmt::format("s{}", i)}}, at);
  }
  // A 500 is still an answer, so unlike a dropped connection it does not end the run: the other
  // keys are tried, and each failed one keeps its marker and starts its own wait.
  backend_.script("GET", "suppliers/{id}").status(500).body(R"({"message":"boom"})").persistent();

  settle_orphan_deferred_markers();
  EXPECT_EQ(gets("suppliers"), 20u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred"), 25);

  // The 20 wait for their back-off; the 5 left over are read now.
  settle_orphan_deferred_markers();
  // Keys on hold must not use up the limit of 20; otherwise the 20 oldest would fill this run too
  // and s20 to s24 would not be reached.
  EXPECT_EQ(gets("suppliers"), 25u);
  settle_orphan_deferred_markers();
  EXPECT_EQ(gets("suppliers"), 25u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred"), 25);
}

TEST_F(OrphanMarkerTest, ANetworkFailureStopsTheRefetchesWithoutABackoff) {
  mark_event("supplier", "s1", json{{"id", "s1"}}, "2027-01-15T08:00:00+00:00");
  mark_event("supplier", "s2", json{{"id", "s2"}}, "2027-01-15T08:00:01+00:00");
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas')");
  mark_event("category", "c1", json{{"id", "c1"}, {"name", "Bebidas frías"}}, "2027-01-15T08:00:02+00:00");
  dead_row("category", "c1");
  backend_.script("GET", "suppliers/{id}").drop_connection().persistent();

  settle_orphan_deferred_markers();
  // The number of requests made for one dropped read is not fixed here, so the later checks count
  // from this value.
  const std::size_t asked = gets("suppliers");
  EXPECT_GE(asked, 1u);
  EXPECT_EQ(backend_.count("GET", "suppliers/s2"), 0u);  // the first failure ended the re-fetches
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas frías");  // needs no fetch
  EXPECT_TRUE(has_marker("supplier", "s1"));

  // Offline at the start of a run: no re-fetch at all.
  settle_orphan_deferred_markers();
  EXPECT_EQ(gets("suppliers"), asked);

  // Back online: the failed key was not put on hold.
  backend_.clear_scripts();
  // Without this reset the runtime would still count as offline and the run would skip its
  // re-fetches, as the one before did.
  runtime::testing::reset_connectivity();
  seed("suppliers", "s1", {{"name", "Lácteos"}});
  settle_orphan_deferred_markers();
  // One read each for s1 and s2. Had the dropped connection put s1 on hold, only s2 would have
  // been asked; s2 is not seeded, but its read counts all the same.
  EXPECT_EQ(gets("suppliers"), asked + 2);
  EXPECT_FALSE(has_marker("supplier", "s1"));
}

TEST_F(OrphanMarkerTest, AnUnreadableMarkerTableIsLoggedAndNothingIsTouched) {
  // Renaming the table makes the listing query fail, which must end in a log line and a normal
  // return, not in an exception to the caller.
  exec("ALTER TABLE remote_deferred RENAME TO remote_deferred_old");
  settle_orphan_deferred_markers();
  EXPECT_THAT(output().err(), HasSubstr("[sync] no se pudieron leer las marcas huérfanas: "));
  exec("ALTER TABLE remote_deferred_old RENAME TO remote_deferred");
}

}  // namespace
}  // namespace belmo::sync::test
