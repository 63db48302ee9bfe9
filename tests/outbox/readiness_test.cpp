/*
 * These tests cover the queries that decide which outbox rows can be sent now, when the next one
 * falls due, and how a row is read again or deleted. Rows go in through the fixture's queue_row,
 * are bent into the wanted state with raw SQL through exec, and are then read back by the
 * functions under test. Time stands still unless a test moves the clock, so stored times can be
 * compared with util::now() for exact equality.
 */
#include "outbox/readiness.hpp"

#include "outbox_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;

class ReadinessTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    clock();  // every test of the suite runs on the fixture's settable clock
  }
  void advance(std::chrono::seconds by) { clock().advance(by); }
  // Keeps the order of the rows, so comparing the result with a vector checks the sort order as
  // well as the selection.
  std::vector<std::int64_t> ids(const std::vector<OutboxRow>& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(ReadinessTest, AnEmptyQueueHasNothingReadyAndNoNextRetry) {
  auto conn = connect();
  EXPECT_TRUE(read_ready_rows(conn)->empty());
  EXPECT_FALSE(*has_ready_rows(conn));
  // The result has two layers: the outer one tells whether the queue could be read, the inner one
  // whether any live row has a time to wait for.
  auto next = next_retry_at();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
}

TEST_F(ReadinessTest, ReadyRowsComeInQueueOrderAndLeaveOutDeadAndLaterRows) {
  const auto a = queue_row("product", "p1", "create", {{"name", "a"}});
  const auto b = queue_row("product", "p2", "create", {{"name", "b"}});
  const auto later = queue_row("product", "p3", "create", {{"name", "c"}}, util::now() + 30s);
  const auto dead = queue_row("product", "p4", "create", {{"name", "d"}});
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00', last_error = 'Forbidden' WHERE id = " +
       std::to_string(dead));
  // Same seq: the id breaks the tie; a smaller seq comes first.
  exec("UPDATE outbox SET seq = 7 WHERE id IN (" + std::to_string(a) + ", " + std::to_string(b) + ")");
  // Queued last, so it has the highest id; with seq 1 it must still come before a and b, which
  // share seq 7 and fall back to id order.
  const auto first = queue_row("sale", "s1", "create", sale_payload("s1"));
  exec("UPDATE outbox SET seq = 1 WHERE id = " + std::to_string(first));

  auto conn = connect();
  auto ready = read_ready_rows(conn);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ids(*ready), (std::vector<std::int64_t>{first, a, b}));
  EXPECT_EQ((*ready)[1].payload, R"({"name":"a"})");
  EXPECT_FALSE((*ready)[1].dead);
  EXPECT_TRUE((*ready)[1].created_at.has_value());
  EXPECT_TRUE(*has_ready_rows(conn));

  auto all = read_all_rows(conn);
  ASSERT_TRUE(all.has_value());
  // Unlike the ready list, this one keeps the dead row and the one due in 30 s: a, b, later, dead
  // and first make five.
  ASSERT_EQ(all->size(), 5u);
  EXPECT_EQ(all->front().id, first);
  const auto dead_row = std::find_if(all->begin(), all->end(), [&](const OutboxRow& r) { return r.id == dead; });
  EXPECT_TRUE(dead_row->dead);
  EXPECT_EQ(dead_row->last_error, "Forbidden");
  (void)later;
}

// A wait of 300 s is still accepted and returned as it is, and the reset leaves it alone. Waits of
// 1 h and 2 h are both too long, so the next retry becomes now instead of the earlier of the two,
// and the reset pulls both rows back to now and returns 2.
TEST_F(ReadinessTest, NextRetryIsTheEarliestLiveTimeAndNowBeyondAnyWait) {
  const auto soon = queue_row("product", "p1", "update", {{"x", 1}}, util::now() + 300s);
  auto next = next_retry_at();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, util::now() + 300s);
  auto conn = connect();
  EXPECT_EQ(*reset_far_future_retries(conn, util::now()), 0);

  const auto far = queue_row("product", "p2", "update", {{"x", 1}}, util::now() + 1h);
  exec("UPDATE outbox SET next_attempt_at = '" + util::to_rfc3339(util::now() + 2h) + "' WHERE id = " +
       std::to_string(soon));
  EXPECT_EQ(*next_retry_at(), util::now());
  EXPECT_EQ(*reset_far_future_retries(conn, util::now()), 2);
  EXPECT_EQ(outbox_row(far)->next_attempt_at, util::to_rfc3339(util::now()));
  // Both rows now carry exactly the current time, which shows that a row due at this very instant
  // counts as ready.
  EXPECT_EQ(ids(*read_ready_rows(conn)).size(), 2u);
}

TEST_F(ReadinessTest, OnlyDeadRowsGiveNoNextRetryButStillListTheirIds) {
  const auto id = queue_row("sale", "s1", "create", sale_payload("s1"));
  queue_row("sale", "s1", "delete", "s1");
  queue_row("product", "p1", "create", {{"name", "a"}});
  // There is no WHERE, so all three rows die. The retry time ignores them, but the id list still
  // counts dead rows, and the two sale rows for s1 give one entry.
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00'");
  EXPECT_FALSE(next_retry_at()->has_value());
  auto sales = queued_entity_ids("sale");
  ASSERT_TRUE(sales.has_value());
  EXPECT_EQ(*sales, (std::vector<std::string>{"s1"}));
  (void)id;
}

TEST_F(ReadinessTest, AnUnreadableStoredTimeDrainsAtOnce) {
  const auto id = queue_row("product", "p1", "update", {{"x", 1}});
  // The text cannot be parsed as a time. The row must not block the queue or fail the read: the
  // answer is now, and the bad value is reported on the error stream.
  exec("UPDATE outbox SET next_attempt_at = 'mañana' WHERE id = " + std::to_string(id));
  auto next = next_retry_at();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, util::now());
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Err,
                                     "Fecha de reintento ilegible en outbox (mañana): "));
}

TEST_F(ReadinessTest, ARowPayloadIsReadAgainOnlyWhileItIsTheSameLiveChange) {
  const auto id = queue_row("product", "p1", "update", {{"name", "a"}});
  auto conn = connect();
  // This copy stays as it was first read while the stored row changes beneath it; read_row_payload
  // has to return the stored text, not the copy's.
  auto row = read_ready_rows(conn)->front();
  exec("UPDATE outbox SET payload = '{\"name\":\"b\"}' WHERE id = " + std::to_string(id));
  EXPECT_EQ(*read_row_payload(conn, row), R"({"name":"b"})");
  auto other = row;
  other.op = "delete";
  // A mismatch is not an error: the outer result succeeds and the inner optional is empty. The
  // same holds below for a row that has died and for one that is gone.
  EXPECT_EQ(*read_row_payload(conn, other), std::nullopt);
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00' WHERE id = " + std::to_string(id));
  EXPECT_EQ(*read_row_payload(conn, row), std::nullopt);
  exec("DELETE FROM outbox");
  EXPECT_EQ(*read_row_payload(conn, row), std::nullopt);
}

TEST_F(ReadinessTest, DeletingRowsCountsWhatWasThereAndSparesANewerRowUnderAReusedId) {
  queue_row("product", "p1", "update", {{"x", 1}});
  queue_row("product", "p2", "update", {{"x", 1}});
  const auto c = queue_row("product", "p3", "update", {{"x", 1}});
  auto conn = connect();
  auto rows = read_all_rows(conn);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(*delete_rows(conn, {}), 0);
  // The newest row goes and its id is taken by the next change queued.
  exec("DELETE FROM outbox WHERE id = " + std::to_string(c));
  // SQLite can hand out the highest id again once its row is deleted, unless the table uses
  // AUTOINCREMENT. The assertion below makes sure that this happened, as the test proves nothing
  // otherwise.
  const auto reused = queue_row("sale", "s1", "create", {{"id", "s1"}});
  ASSERT_EQ(reused, c);
  auto gone = (*rows)[0];
  gone.id = 9999;
  // The first and third entries are deleted, giving 2. Id 9999 matches no row, and the last entry
  // has the id of the new sale but describes the old product update, so the sale survives as the
  // one row left.
  EXPECT_EQ(*delete_rows(conn, {(*rows)[0], gone, (*rows)[1], (*rows)[2]}), 2);
  EXPECT_EQ(outbox_count(), 1);
}

}  // namespace
}  // namespace belmo::outbox::test
