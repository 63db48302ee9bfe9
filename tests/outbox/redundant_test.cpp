/*
 * These tests cover the merging of queued updates to the same record into one, and the local
 * marking of a product that the server refuses as deleted. Most of them build runs of rows with
 * upd, call merge() over the whole queue, and compare the surviving ids and payloads. The survivor
 * of a run is its last row, which takes over the base of the first, so it spans the whole change.
 * One test calls collapse_update_run directly with a run read earlier, to check that stale rows
 * are noticed.
 */
#include "outbox/redundant.hpp"

#include "db/transaction.hpp"
#include "outbox/base.hpp"
#include "outbox/outbox_fixture.hpp"
#include "outbox/queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmo::outbox {
namespace {

using nlohmann::json;

class RedundantTest : public test::OutboxConnectionTest {
 protected:
  // A clean update whose payload has the given base (none: no marker).
  std::int64_t upd(const std::string& entity, const std::string& id, int n, std::optional<json> base,
                   const std::string& edited_at = "T") {
    json payload = {{"n", n}};
    if (base) {
      payload["base"] = *base;
      payload["editedAt"] = edited_at;
    }
    return queue_row(entity, id, "update", payload);
  }

  // Returns the number of rows removed. A failure is recorded with its text and becomes -1, which
  // no expected count equals, so the caller's check fails as well.
  std::int64_t merge() {
    auto merged = merge_redundant_updates(db_);
    if (!merged) {
      ADD_FAILURE() << merged.error().text();
      return -1;
    }
    return *merged;
  }

  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    for (const auto& r : outbox_rows()) out.push_back(r.row.id);
    return out;
  }

};

// The bases are n=0, 1 and 2 and the last value is 3. The survivor c keeps its own n=3 and
// editedAt T3 but takes base n=0 from a, and the count is 2 for the two rows removed.
TEST_F(RedundantTest, ThreeCleanUpdatesCollapseIntoTheLastWithTheFirstBase) {
  const auto a = upd("product", "p-1", 1, json{{"n", 0}}, "T1");
  const auto b = upd("product", "p-1", 2, json{{"n", 1}}, "T2");
  const auto c = upd("product", "p-1", 3, json{{"n", 2}}, "T3");
  EXPECT_EQ(merge(), 2);
  EXPECT_EQ(ids(), std::vector<std::int64_t>{c});
  const auto last = outbox_row(c);
  const json payload = json::parse(last->row.payload);
  EXPECT_EQ(payload["base"], json({{"n", 0}}));
  EXPECT_EQ(payload["editedAt"], "T3");
  EXPECT_EQ(payload["n"], 3);
  (void)a;
  (void)b;
  // A single update is left, and a run of one has nothing to merge, so running the pass again
  // changes nothing.
  EXPECT_EQ(merge(), 0);
}

// Both rows have base n=0, so the last already holds the right base: the earlier row goes, and the
// stored text of the survivor must not change at all.
TEST_F(RedundantTest, EqualBasesLeaveTheSurvivorByteForByte) {
  upd("category", "c-1", 1, json{{"n", 0}});
  const auto last = queue_row("category", "c-1", "update", json::parse(R"({"n":2,"base":{"n":0},"editedAt":"T"})"));
  const std::string before = outbox_row(last)->row.payload;
  EXPECT_EQ(merge(), 1);
  EXPECT_EQ(outbox_row(last)->row.payload, before);
}

TEST_F(RedundantTest, BarriersSplitRunsAndGroupsNeverMix) {
  // create, update, update: the updates collapse, the create stays.
  const auto create = queue_row("zone", "z-1", "create", {{"id", "z-1"}});
  upd("zone", "z-1", 1, std::nullopt);
  const auto z_last = upd("zone", "z-1", 2, std::nullopt);
  // update, delete, update: no collapse.
  const auto t1 = upd("table", "t-1", 1, std::nullopt);
  // The delete stands between the two updates, so each of them is a run of one and all three rows
  // stay.
  const auto t_del = queue_row("table", "t-1", "delete", "t-1");
  const auto t2 = upd("table", "t-1", 2, std::nullopt);
  // update (sent), update, update: the last two collapse.
  const auto p_sent = upd("product", "p-1", 1, json{{"n", 0}});
  // One attempt is enough to make the row unclean, since the server may already have seen it. It
  // stays in the queue and the run starts again after it.
  set_row(p_sent, 1, std::nullopt);
  upd("product", "p-1", 2, json{{"n", 1}});
  const auto p_last = upd("product", "p-1", 3, json{{"n", 1}});
  // a clean update followed by a failed one: nothing.
  const auto s1 = upd("supplier", "s-1", 1, std::nullopt);
  const auto s2 = upd("supplier", "s-1", 2, std::nullopt);
  // Zero attempts but a stored error: that alone keeps s2 out of a merge, and s1 is then left with
  // no partner.
  set_row(s2, 0, "Network");
  // finishes neither join nor end a run.
  upd("order", "o-1", 1, json{{"n", 0}});
  // The finish keeps its place while the update before it is merged into the one after it.
  const auto finish = queue_row("order", "o-1", "finish", {{"paymentMethod", 1}});
  const auto o_last = upd("order", "o-1", 2, json{{"n", 0}});
  // two ids of one entity, interleaved in seq order, and an in-flight row.
  const auto e1 = upd("expense", "e-1", 1, std::nullopt);
  const auto e2 = upd("expense", "e-2", 1, std::nullopt);
  const auto f1 = upd("customer", "k-1", 1, std::nullopt);
  const auto f2 = upd("customer", "k-1", 2, std::nullopt);
  // With f1 in flight, f2 has no clean partner. The two expense rows stay as well, because runs
  // are built per id and not just per entity.
  mark_row_in_flight(f1);

  // One row is removed for each of z-1, p-1 and o-1; the other groups lose nothing.
  EXPECT_EQ(merge(), 3);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{create, z_last, t1, t_del, t2, p_sent, p_last, s1, s2, finish, o_last,
                                              e1, e2, f1, f2}));
}

// When the first update has no base, the state before the run is unknown, so the survivor loses
// both base and editedAt and ends as just n=2. The order survivor gets base n=0 from the first row
// and keeps its own T2, but its editId must change because its content is no longer that of edit
// e-2.
TEST_F(RedundantTest, ACollapseDropsTheMarkerWhenTheFirstHadNoneAndRenewsAnOrdersEditId) {
  upd("product", "p-1", 1, std::nullopt);
  const auto last = upd("product", "p-1", 2, json{{"n", 1}});
  upd("order", "o-1", 1, json{{"n", 0}});
  const auto order_last = queue_row("order", "o-1", "update",
                                    {{"n", 2}, {"base", {{"n", 1}}}, {"editedAt", "T2"}, {"editId", "e-2"}});
  EXPECT_EQ(merge(), 2);
  EXPECT_EQ(json::parse(outbox_row(last)->row.payload), json({{"n", 2}}));
  const json order = json::parse(outbox_row(order_last)->row.payload);
  EXPECT_EQ(order["base"], json({{"n", 0}}));
  EXPECT_EQ(order["editedAt"], "T2");
  EXPECT_NE(order["editId"], "e-2");
}

TEST_F(RedundantTest, ARunWhoseRowWasSentMeanwhileIsLeftAlone) {
  const auto a = upd("product", "p-1", 1, json{{"n", 0}});
  const auto b = upd("product", "p-1", 2, json{{"n", 1}});
  const auto c = upd("product", "p-1", 3, json{{"n", 2}});
  // Built by hand to play the part of what a pass has read. Each entry pairs an id with the
  // payload text at that time, and the collapse has to check the rows again before it writes.
  std::vector<MergeRunRow> run = {{a, outbox_row(a)->row.payload}, {b, outbox_row(b)->row.payload},
                                  {c, outbox_row(c)->row.payload}};
  // Saved beforehand because the call empties run, even when it merges nothing.
  const std::string c_before = run.back().payload;
  // A direct push marked the middle row after the pass read the queue.
  set_row(b, 1, std::nullopt);
  std::int64_t count = 0;
  ASSERT_TRUE(collapse_update_run(db_, "product", run, count).has_value());
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(outbox_row(c)->row.payload, c_before);

  // ... or registered it in flight.
  set_row(b, 0, std::nullopt);
  // Row b is clean again and c still has its old text, so the in-flight mark on a is now the one
  // thing that can stop the merge.
  run = {{a, outbox_row(a)->row.payload}, {b, outbox_row(b)->row.payload}, {c, c_before}};
  mark_row_in_flight(a);
  ASSERT_TRUE(collapse_update_run(db_, "product", run, count).has_value());
  EXPECT_EQ(count, 0);
  EXPECT_EQ(outbox_count(), 3);
}

TEST_F(RedundantTest, AFailedRewriteUndoesTheDeletesOfItsRun) {
  const auto a = upd("product", "p-1", 1, json{{"n", 0}});
  const auto b = upd("product", "p-1", 2, json{{"n", 1}});
  // The bases differ, so the survivor has to be rewritten, and the trigger refuses exactly that.
  // RAISE(ABORT) undoes just its own statement; for row a to be still there, the collapse itself
  // must roll back the deletes of the run.
  ASSERT_TRUE(db_.execute("CREATE TRIGGER no_rewrite BEFORE UPDATE OF payload ON outbox "
                          "BEGIN SELECT RAISE(ABORT, 'rewrite refused'); END"));
  auto merged = merge_redundant_updates(db_);
  ASSERT_FALSE(merged.has_value());
  EXPECT_NE(merged.error().text().find("rewrite refused"), std::string::npos);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{a, b}));
}

TEST_F(RedundantTest, ThreeOfflineEditsLeaveOneUpdateWithTheFirstEditsBase) {
  // Makes one edit as a command would: inside an immediate transaction it queues the new state
  // with the previous one as base. track_command_changes hands back the lambda's result together
  // with the id of the row queued during it.
  auto edit = [&](const std::string& name, const std::string& previous) {
    auto [done, row] = track_command_changes([&] {
      auto tx = db::Transaction::begin(db_, db::TransactionKind::Immediate);
      auto queued = enqueue_update_with_base(db_, "product", "p-1", json({{"id", "p-1"}, {"name", name}}).dump(),
                                             json({{"id", "p-1"}, {"name", previous}}).dump());
      EXPECT_TRUE(tx->commit().has_value());
      return queued;
    });
    EXPECT_TRUE(done.has_value());
    return row;
  };
  // The chain runs A to B, B to C, C to D. After the merge one row is left, with name D and base
  // A, as if there had been a single edit.
  edit("B", "A");
  edit("C", "B");
  const auto last = edit("D", "C");
  ASSERT_TRUE(last);
  EXPECT_EQ(merge(), 2);
  ASSERT_EQ(outbox_count(), 1);
  const json payload = json::parse(outbox_row(*last)->row.payload);
  EXPECT_EQ(payload["name"], "D");
  EXPECT_EQ(payload["base"], json({{"id", "p-1"}, {"name", "A"}}));
}

TEST_F(RedundantTest, OnlyAProductRefusedAsDeletedIsMarkedDeleted) {
  clock(*util::parse_rfc3339("2026-03-01T08:00:00+00:00"));
  insert_product("p-1");
  insert_product("p-2");
  const auto deleted = http::CommandError::http_status(409, "{\"code\":\"PRODUCT_DELETED\"}");
  struct Case {
    std::string entity;
    std::string id;
    http::CommandError error;
  };
  // Each case breaks one condition: the entity is not a product, the 409 has another body, the
  // status is 404, or the error carries no HTTP status. The category case uses the id of an
  // existing product, so ignoring the entity would show in the count.
  for (const Case& c : std::vector<Case>{{"category", "p-2", deleted},
                                         {"product", "p-2", http::CommandError::http_status(409, "OTHER")},
                                         {"product", "p-2", http::CommandError::http_status(404, "PRODUCT_DELETED")},
                                         {"product", "p-2", http::CommandError::api_error("PRODUCT_DELETED")}}) {
    mark_product_deleted_on_server(db_, c.entity, c.id, c.error);
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM products WHERE deleted_at IS NOT NULL"), 0);

  mark_product_deleted_on_server(db_, "product", "p-1", deleted);
  // The second mark comes at 09:00, yet the stored time must stay 08:00: a product that is already
  // marked keeps its first deletion time.
  clock().advance(std::chrono::hours(1));
  mark_product_deleted_on_server(db_, "product", "p-1", deleted);
  auto at = db_.query_one("SELECT deleted_at FROM products WHERE id = 'p-1'",
                          [](const db::Row& r) { return r.text(0); });
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, "2026-03-01T08:00:00+00:00");
}

}  // namespace
}  // namespace belmo::outbox
