/*
 * Checks the edit marker a queued update carries in its payload (the state it was edited from, the
 * edit time and, on orders, an edit id) and the queue operations that depend on it. The plain
 * tests pass text and hand-built rows straight to the functions, with no outbox table involved.
 * The BaseTest cases queue rows in a test database, mostly through update(), and read them back
 * with payload_of(). The two layers meet in the set of in-flight row ids, which is held outside
 * the database: marking a row there changes which base a later update gets and whether a rebase
 * touches it.
 */
#include "outbox/base.hpp"

#include "db/transaction.hpp"
#include "outbox/outbox_fixture.hpp"
#include "outbox/queue.hpp"
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::outbox {
namespace {

using nlohmann::json;

// Comparing parsed values leaves key order and spacing out of it; text that must survive byte for
// byte is compared as a string instead. Broken JSON throws here and fails the test.
json parsed(const std::string& text) { return json::parse(text); }

// ---- marker operations on payload text ----

TEST(EditMarker, StripRemovesAllThreeKeysAndLeavesOtherTextByteForByte) {
  EXPECT_EQ(strip_edit_marker(R"({"editedAt":"t","name":"a"})"), R"({"name":"a"})");
  EXPECT_EQ(parsed(strip_edit_marker(R"({"base":{"n":1},"editId":"x","editedAt":"t","n":2})")), json({{"n", 2}}));
  // The first text is an object with uneven spacing, so a parse and dump would change its bytes
  // even with no marker key to remove. The others are a bare id, an array, broken JSON and empty
  // text, none of which is an object with keys to strip.
  for (const std::string text : {R"({ "name" : "a",  "z":1 })", "p-1", "[1,2]", "{broken", ""}) {
    EXPECT_EQ(strip_edit_marker(text), text) << text;
  }
}

TEST(EditMarker, AttachAddsTheMarkerOnlyWithABaseAndAnEditIdOnlyForOrders) {
  const json base = {{"name", "old"}};
  // The payload already holds an editId: attaching a marker to a product adds base and editedAt
  // and leaves that key as it found it.
  const json product = parsed(attach_edit_marker("product", R"({"name":"new","editId":"stale"})", base, "T1"));
  EXPECT_EQ(product["base"], base);
  EXPECT_EQ(product["editedAt"], "T1");
  EXPECT_EQ(product["editId"], "stale");  // only orders get one

  const json order = parsed(attach_edit_marker("order", R"({"items":[]})", base, "T1"));
  ASSERT_TRUE(order.contains("editId"));
  const std::string edit_id = order["editId"];
  // A UUID's text form has 36 characters, and its version digit sits at index 14, after 8 digits,
  // a hyphen, 4 digits and another hyphen. A '4' there means a random UUID.
  EXPECT_EQ(edit_id.size(), 36u);
  EXPECT_TRUE(util::is_uuid(edit_id));
  EXPECT_EQ(edit_id[14], '4');

  // Without a base an order gets no marker at all, not even an edit id. Payloads that are not JSON
  // objects have nowhere to put the keys, so they come back as they were.
  EXPECT_EQ(parsed(attach_edit_marker("order", R"({"items":[]})", std::nullopt, "T1")), json({{"items", json::array()}}));
  EXPECT_EQ(attach_edit_marker("product", "p-1", base, "T1"), "p-1");
  EXPECT_EQ(attach_edit_marker("product", "[1]", base, "T1"), "[1]");
}

TEST(EditMarker, SetEditBaseKeepsTheFirstEditTimeAndRenewsAnOrdersEditId) {
  // The fixed clock lets the edit time given to a payload that has none be compared exactly.
  belmo::test::ScopedClock clock(*util::parse_rfc3339("2026-01-02T03:04:05+00:00"));
  const json base = {{"n", 0}};
  // Base n 9 gives way to n 0 while T0 stays, so the payload still tells when the edit was made;
  // the edit id changes because the order's content to send is now a different one.
  const json kept = parsed(set_edit_base("order", R"({"base":{"n":9},"editedAt":"T0","editId":"e-old","n":2})", base));
  EXPECT_EQ(kept["base"], base);
  EXPECT_EQ(kept["editedAt"], "T0");
  EXPECT_NE(kept["editId"], "e-old");

  const json added = parsed(set_edit_base("product", R"({"n":2})", base));
  EXPECT_EQ(added["editedAt"], "2026-01-02T03:04:05+00:00");
  EXPECT_FALSE(added.contains("editId"));

  // Setting no base removes the whole marker, leaving just n 2, and does so even though the old
  // base is a number and not an object.
  EXPECT_EQ(parsed(set_edit_base("order", R"({"base":1,"editedAt":"T0","editId":"e","n":2})", std::nullopt)),
            json({{"n", 2}}));
  EXPECT_EQ(set_edit_base("product", "not json", base), "not json");
}

TEST(EditMarker, PayloadHasBaseAndEditBaseOf) {
  // What counts is that the key is present, not its value: a null base is still a base.
  EXPECT_TRUE(payload_has_base(R"({"base":null})"));
  EXPECT_FALSE(payload_has_base(R"({"editedAt":"t"})"));
  EXPECT_FALSE(payload_has_base("p-1"));
  EXPECT_EQ(edit_base_of(R"({"base":{"a":1}})"), std::optional<json>(json({{"a", 1}})));
  EXPECT_EQ(edit_base_of(R"({"x":1})"), std::nullopt);
}

// ---- the base choice ----

TEST(QueuedUpdateBase, ChoosesTheEarliestUnsentEditsBase) {
  const std::string previous = R"({"state":"previous"})";
  const json prev = parsed(previous);
  struct Case {
    const char* name;
    std::vector<QueuedEntityRow> rows;
    std::string previous;
    std::optional<json> expected;
  };
  // The last field of a row says whether it is in flight. The first readable update not in flight
  // settles the answer: with b 1 in flight and b 2 waiting, the base is b 2. If that update has no
  // base the search stops there and the previous state is used, though a later row offers b 2. A
  // create overrides all this wherever it stands, even second and in flight.
  const std::vector<Case> cases = {
      {"no rows: the previous state", {}, previous, prev},
      {"a queued update's base wins", {{"update", R"({"base":{"b":1}})", 1, false}}, previous, json({{"b", 1}})},
      {"an in-flight update is passed over",
       {{"update", R"({"base":{"b":1}})", 1, true}, {"update", R"({"base":{"b":2}})", 2, false}},
       previous,
       json({{"b", 2}})},
      {"all in flight: the previous state", {{"update", R"({"base":{"b":1}})", 1, true}}, previous, prev},
      {"a first update without base: the previous state",
       {{"update", R"({"n":1})", 1, false}, {"update", R"({"base":{"b":2}})", 2, false}},
       previous,
       prev},
      {"unreadable rows are passed over",
       {{"update", "{oops", 1, false}, {"update", R"({"base":{"b":2}})", 2, false}},
       previous,
       json({{"b", 2}})},
      {"deletes and finishes are passed over",
       {{"delete", "x", 1, false}, {"finish", R"({"base":{"no":1}})", 2, false}},
       previous,
       prev},
      {"a queued create means no base", {{"update", R"({"base":{"b":1}})", 1, false}, {"create", "{}", 2, true}},
       previous, std::nullopt},
      {"an unreadable previous state means no base", {}, "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(queued_update_base(c.rows, c.previous), c.expected) << c.name;
}

// ---- the in-flight set ----

TEST(InFlightRows, TheGuardReleasesOnEveryPathAndOnlyOnce) {
  // The set is shared by the whole process, so ids left by another test would break the check for
  // an empty set at the end.
  testing::clear_in_flight_rows();
  {
    InFlightRow guard(41);
    EXPECT_TRUE(in_flight_outbox_ids().contains(41));
    // Moving hands over the duty to release 41. If the moved-from guard still released it, the row
    // would look idle while its new owner was working on it.
    InFlightRow moved(std::move(guard));
    guard.release();  // the moved-from guard owns nothing
    EXPECT_TRUE(in_flight_outbox_ids().contains(41));
    moved.release();
    EXPECT_FALSE(in_flight_outbox_ids().contains(41));
    mark_row_in_flight(41);  // someone else's registration of the same id
    moved.release();
    EXPECT_TRUE(in_flight_outbox_ids().contains(41));
    release_in_flight_row(41);
  }
  {
    // Nothing releases 42 by hand; leaving the scope has to do it, as the empty set afterwards
    // shows.
    InFlightRow guard(42);
  }
  EXPECT_TRUE(in_flight_outbox_ids().empty());
}

// ---- on the database ----

class BaseTest : public test::OutboxConnectionTest {
 protected:
  // An update as a repository queues it inside a command.
  std::optional<std::int64_t> update(const std::string& entity, const std::string& id, const json& state,
                                     const std::string& previous) {
    // Tracking stands in for a running command: without it enqueue_update_with_base succeeds but
    // queues nothing. It also hands back the id of the row queued inside, which is how the tests
    // get hold of it.
    auto [done, row] = track_command_changes([&] {
      auto tx = db::Transaction::begin(db_, db::TransactionKind::Immediate);
      EXPECT_TRUE(tx.has_value());
      auto queued = enqueue_update_with_base(db_, entity, id, state.dump(), previous);
      // A failed enqueue is not committed; its error travels out through done and fails the
      // expectation below.
      if (queued) {
        EXPECT_TRUE(tx->commit().has_value());
      }
      return queued;
    });
    EXPECT_TRUE(done.has_value());
    return row;
  }

  json payload_of(std::int64_t id) {
    auto row = outbox_row(id);
    // A missing row is reported as a failure and yields null JSON, instead of dereferencing an
    // empty optional.
    if (!row) {
      ADD_FAILURE() << "no row " << id;
      return nullptr;
    }
    return json::parse(row->row.payload);
  }

};

TEST_F(BaseTest, AnUpdateTakesThePreviousStateThenLaterOnesKeepTheFirstBase) {
  clock(*util::parse_rfc3339("2026-05-01T10:00:00+00:00"));
  const auto first = update("product", "p-1", {{"name", "B"}}, R"({"name":"A"})");
  ASSERT_TRUE(first);
  const json p1 = payload_of(*first);
  EXPECT_EQ(p1["base"], json({{"name", "A"}}));
  EXPECT_EQ(p1["editedAt"], "2026-05-01T10:00:00+00:00");
  EXPECT_FALSE(p1.contains("editId"));

  clock().advance(std::chrono::seconds(5));
  // The previous state passed here is B, but the first update is still unsent, so its base A is
  // kept: B is a state that exists locally and has not been uploaded.
  const auto second = update("product", "p-1", {{"name", "C"}}, R"({"name":"B"})");
  const json p2 = payload_of(*second);
  EXPECT_EQ(p2["base"], json({{"name", "A"}}));
  EXPECT_EQ(p2["editedAt"], "2026-05-01T10:00:05+00:00");

  // The first on its way to the server: the next takes the state before it.
  mark_row_in_flight(*first);
  // The first row is passed over as in flight, so the second decides. Its own base is A, which is
  // why the previous state C is not used.
  const auto third = update("product", "p-1", {{"name", "D"}}, R"({"name":"C"})");
  EXPECT_EQ(payload_of(*third)["base"], json({{"name", "A"}}));  // the second is still unsent
  release_in_flight_row(*first);

  // Another entity is not affected by p-1's rows.
  const auto other = update("product", "p-2", {{"name", "y"}}, R"({"name":"x"})");
  EXPECT_EQ(payload_of(*other)["base"], json({{"name", "x"}}));
}

TEST_F(BaseTest, InFlightEarlierEditsGiveThePreviousStateAndAQueuedCreateGivesNoMarker) {
  const auto first = update("order", "o-1", {{"n", 1}}, R"({"n":0})");
  const json p1 = payload_of(*first);
  EXPECT_TRUE(util::is_uuid(p1["editId"].get<std::string>()));
  mark_row_in_flight(*first);
  // The one earlier edit is in flight, so no unsent base is left to inherit and the previous state
  // n 1 is taken. Each order update gets its own edit id.
  const auto second = update("order", "o-1", {{"n", 2}}, R"({"n":1})");
  EXPECT_EQ(payload_of(*second)["base"], json({{"n", 1}}));
  EXPECT_NE(payload_of(*second)["editId"], p1["editId"]);

  const auto create = queue_row("zone", "z-1", "create", {{"id", "z-1"}});
  // An in-flight update is merely passed over, but an in-flight create still suppresses the
  // marker.
  mark_row_in_flight(create);
  const json z = payload_of(*update("zone", "z-1", {{"id", "z-1"}, {"name", "n"}}, R"({"id":"z-1"})"));
  EXPECT_FALSE(z.contains("base") || z.contains("editedAt") || z.contains("editId"));

  // An unreadable previous state does not stop the update: it is queued with no marker.
  const json none = payload_of(*update("table", "t-1", {{"id", "t-1"}}, "not json"));
  EXPECT_EQ(none, json({{"id", "t-1"}}));
}

TEST_F(BaseTest, OutsideACommandNothingIsQueuedAndAnUnreadableQueueFails) {
  auto done = enqueue_update_with_base(db_, "product", "p-1", R"({"n":1})", R"({"n":0})");
  EXPECT_TRUE(done.has_value());
  EXPECT_EQ(outbox_count(), 0);

  // Renaming the table makes reading the queue fail. The command then gets the generic error, no
  // row is recorded, and the detail goes to the error output.
  ASSERT_TRUE(db_.execute("ALTER TABLE outbox RENAME TO outbox_gone"));
  auto [failed, row] = track_command_changes(
      [&] { return enqueue_update_with_base(db_, "product", "p-1", R"({"n":1})", R"({"n":0})"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), http::CommandError::unknown());
  EXPECT_FALSE(row);
  EXPECT_NE(output().err().find("No se pudo leer la cola para el base del update: "), std::string::npos);
}

TEST_F(BaseTest, TheSentMarkCountsOnlyMarkedPayloadsOfLiveRowsAndNeverGoesNegative) {
  const auto marked = update("product", "p-1", {{"n", 1}}, R"({"n":0})");
  const std::string payload = outbox_row(*marked)->row.payload;
  const auto bare = queue_row("product", "p-2", "update", {{"n", 1}});

  // A payload without a base is not counted, so the answer is false and attempts stays at 0.
  EXPECT_FALSE(mark_outbox_row_sent(db_, bare, R"({"n":1})"));
  EXPECT_EQ(outbox_row(bare)->row.attempts, 0);
  EXPECT_TRUE(mark_outbox_row_sent(db_, *marked, payload));
  EXPECT_EQ(outbox_row(*marked)->row.attempts, 1);
  unmark_outbox_row_sent(db_, *marked);
  // The second unmark finds attempts already at 0 and must leave it there: 1, 0, 0.
  unmark_outbox_row_sent(db_, *marked);
  EXPECT_EQ(outbox_row(*marked)->row.attempts, 0);

  ASSERT_TRUE(db_.execute_with("UPDATE outbox SET dead_at = ? WHERE id = ?", "2026-01-01T00:00:00+00:00", *marked));
  EXPECT_FALSE(mark_outbox_row_sent(db_, *marked, payload));
  EXPECT_FALSE(mark_outbox_row_sent(db_, 9999, payload));
}

TEST_F(BaseTest, AnUploadedUpdateRebasesOnlyTheCleanQueuedUpdates) {
  const std::string uploaded = R"({"base":{"name":"A"},"editedAt":"T0","name":"B"})";
  // Six rows that differ in one respect each: this one qualifies, and the others are in flight,
  // already attempted, carrying an error, without a base, or for another product.
  const auto clean = queue_row("product", "p-1", "update", {{"base", {{"name", "A"}}}, {"editedAt", "T1"}, {"name", "C"}});
  const auto in_flight = queue_row("product", "p-1", "update", {{"base", {{"name", "A"}}}, {"name", "D"}});
  const auto attempted = queue_row("product", "p-1", "update", {{"base", {{"name", "A"}}}, {"name", "E"}});
  const auto failed = queue_row("product", "p-1", "update", {{"base", {{"name", "A"}}}, {"name", "F"}});
  const auto unmarked = queue_row("product", "p-1", "update", {{"name", "G"}});
  const auto other = queue_row("product", "p-2", "update", {{"base", {{"name", "A"}}}, {"name", "H"}});
  set_row(attempted, 1, std::nullopt);
  set_row(failed, 0, "Network");
  std::vector<std::string> before;
  for (auto id : {in_flight, attempted, failed, unmarked, other}) before.push_back(outbox_row(id)->row.payload);

  mark_row_in_flight(in_flight);
  auto count = rebase_queued_updates(db_, "product", "p-1", uploaded);
  release_in_flight_row(in_flight);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
  const json rebased = payload_of(clean);
  // The new base is the uploaded payload without its marker, so A becomes B, while the row keeps
  // its own edit time and its edited name.
  EXPECT_EQ(rebased["base"], json({{"name", "B"}}));
  EXPECT_EQ(rebased["editedAt"], "T1");
  std::size_t i = 0;
  for (auto id : {in_flight, attempted, failed, unmarked, other}) EXPECT_EQ(outbox_row(id)->row.payload, before[i++]);

  // Sent without a marker: nothing to rebase onto.
  EXPECT_EQ(*rebase_queued_updates(db_, "product", "p-1", R"({"name":"Z"})"), 0);
  EXPECT_EQ(payload_of(clean)["base"], json({{"name", "B"}}));
}

TEST_F(BaseTest, AnOrderIsRebasedOntoItsUpdateFormWithANewEditId) {
  const json order = {{"id", "o-1"},
                      {"createdAt", "2026-01-01T00:00:00Z"},
                      {"orderNumber", "7"},
                      {"items", json::array({{{"productId", "p-1"}, {"quantity", 2}, {"destination", "Mesa"},
                                              {"productName", "Café"}, {"productPrice", 3500}}})},
                      {"destination", "Llevar"},
                      {"details", {{"tableId", "t-1"}}},
                      {"note", nullptr},
                      {"customerId", nullptr},
                      {"kitchenNote", "sin azúcar"},
                      {"payments", nullptr}};
  json uploaded = order;
  uploaded["base"] = {{"old", true}};
  uploaded["editedAt"] = "T0";
  uploaded["editId"] = "e-0";
  const auto queued = queue_row("order", "o-1", "update", {{"base", {{"old", true}}}, {"editedAt", "T1"}, {"editId", "e-1"}});

  ASSERT_EQ(*rebase_queued_updates(db_, "order", "o-1", uploaded.dump()), 1);
  const json rebased = payload_of(queued);
  // The base keeps just the fields an order update holds: id, createdAt and details go, and so do
  // productName and productPrice inside each item. Null fields stay as explicit nulls.
  const json expected_base = {{"customerId", nullptr},
                              {"destination", "Llevar"},
                              {"items", json::array({{{"destination", "Mesa"}, {"productId", "p-1"}, {"quantity", 2}}})},
                              {"kitchenNote", "sin azúcar"},
                              {"note", nullptr},
                              {"orderNumber", "7"},
                              {"payments", nullptr}};
  EXPECT_EQ(rebased["base"], expected_base);
  EXPECT_EQ(rebased["editedAt"], "T1");
  EXPECT_NE(rebased["editId"], "e-1");
}

TEST_F(BaseTest, RemovingAnUploadedUpdateLeavesTheNoteDeletesAndRebasesTogether) {
  const auto sent = update("category", "c-1", {{"name", "B"}}, R"({"name":"A"})");
  const std::string sent_payload = outbox_row(*sent)->row.payload;
  // Queued while the earlier update is unsent, this row starts with base A; removing that update
  // once uploaded must move it to B.
  const auto next = update("category", "c-1", {{"name", "C"}}, R"({"name":"B"})");
  // An event already deferred for another entity stays as it was.
  ASSERT_TRUE(db_.execute("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
                          "VALUES ('category', 'c-2', 'ev-9', '{\"x\":1}', '2026-01-01T00:00:00+00:00')"));
  const auto next2 = update("category", "c-2", {{"name", "y"}}, R"({"name":"x"})");
  const std::string sent2 = outbox_row(*next2)->row.payload;

  remove_uploaded_update(db_, *sent, "category", "c-1", "update", "subió directo", sent_payload);
  remove_uploaded_update(db_, *next2, "category", "c-2", "update", "subió directo", sent2);

  EXPECT_FALSE(outbox_row(*sent));
  EXPECT_FALSE(outbox_row(*next2));
  EXPECT_EQ(payload_of(*next)["base"], json({{"name", "B"}}));
  // The note is a deferred event with a fixed event id and no payload. For c-2 a real event is
  // already deferred, and the note must not replace its id or payload.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = 'category' AND entity_id = 'c-1' "
                   "AND event_id = 'needs-reconcile' AND payload IS NULL"),
            1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity_id = 'c-2' AND event_id = 'ev-9' "
                   "AND payload = '{\"x\":1}'"),
            1);
}

TEST_F(BaseTest, PendingLocalChangesCountLiveRowsAndAnswerTrueWhenUnsure) {
  queue_row("product", "p-1", "create", {{"id", "p-1"}});
  const auto dead = queue_row("product", "p-2", "update", {{"n", 1}});
  ASSERT_TRUE(db_.execute_with("UPDATE outbox SET dead_at = ? WHERE id = ?", "2026-01-01T00:00:00+00:00", dead));
  queue_row("order", "o-1", "finish", {{"paymentMethod", 1}});

  // The last argument leaves creates out of the count: p-1 has just a create, so the answer turns
  // from true to false. The order's finish row still counts with it set, and p-2's dead row does
  // not count.
  EXPECT_TRUE(pending_local_changes_in(db_, "product", "p-1", false));
  EXPECT_FALSE(pending_local_changes_in(db_, "product", "p-1", true));
  EXPECT_FALSE(pending_local_changes_in(db_, "product", "p-2", false));
  EXPECT_TRUE(pending_local_changes_in(db_, "order", "o-1", true));
  EXPECT_FALSE(pending_local_changes_in(db_, "product", "p-3", false));
  EXPECT_TRUE(has_pending_local_changes("product", "p-1"));
  EXPECT_FALSE(has_pending_local_changes("product", "p-3"));

  ASSERT_TRUE(db_.execute("ALTER TABLE outbox RENAME TO outbox_gone"));
  // p-3 has no rows, yet an unreadable queue answers true: a caller is told there may be local
  // changes rather than that there are none.
  EXPECT_TRUE(pending_local_changes_in(db_, "product", "p-3", false));
}

}  // namespace
}  // namespace belmo::outbox
