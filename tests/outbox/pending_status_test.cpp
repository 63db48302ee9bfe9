/*
 * Checks the status the till shows for uploads still waiting: how many rows wait in the two
 * queues, the oldest entry, dead creates, why uploads are paused and whether the first download
 * keeps failing. The fixture opens the sync database as well, and its helpers insert straight into
 * pending_sync and outbox, so a test controls ids, seq and times itself. The tests then change the
 * session or the settings and read the status again. A counter hooked into the business
 * confirmation request shows when such a read asks for one.
 */
#include "outbox/pending_status.hpp"

#include "outbox_fixture.hpp"

#include "db/sync_database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;

class PendingStatusTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto sync = db::init_sync_db();
    ASSERT_TRUE(sync.has_value()) << sync.error().text();
    hooks::set_request_business_confirmation([this] { ++confirmations_; });
  }

  // A failed ASSERT here leaves this helper only; the calling test is marked as failed but carries
  // on.
  void legacy_row(std::int64_t id, std::string created_at) {
    auto sync = db::open_sync_db();
    ASSERT_TRUE(sync.has_value());
    auto done = sync->execute_with(
        "INSERT INTO pending_sync (id, action, url, data, created_at) VALUES (?, 'create', 'sales', '{}', ?)", id,
        created_at);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // One created_at also serves as next_attempt_at and, for a dead row, as dead_at. Entity and id
  // are the same for all rows, so what tells them apart is seq, op, time and dead.
  void outbox_row(std::int64_t seq, std::string op, std::string created_at, bool dead = false) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO outbox (entity, entity_id, op, payload, seq, next_attempt_at, created_at, dead_at) "
        "VALUES ('sale', 's', ?, '{}', ?, ?, ?, ?)",
        op, seq, created_at, created_at, dead ? std::optional<std::string>(created_at) : std::nullopt);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // For tests where the read must succeed: an error is recorded as a failure and an empty status
  // returned, so there is no access to a missing value.
  records::PendingSyncStatus status() {
    auto s = pending_sync_status();
    EXPECT_TRUE(s.has_value());
    return s ? *s : records::PendingSyncStatus{};
  }

  // Atomic, so the hook may also run on a thread other than the test's.
  std::atomic<int> confirmations_{0};
};

TEST_F(PendingStatusTest, EmptyQueuesWaitForNothingWhateverTheSession) {
  // Logged out gives a paused reason as soon as one live row waits, as a later test shows; with
  // nothing queued there is none to give.
  http::clear_user();
  EXPECT_EQ(status(), (records::PendingSyncStatus{0, std::nullopt, std::nullopt, std::nullopt, 0}));
}

TEST_F(PendingStatusTest, CountsBothQueuesAndTakesTheOldestFromTheOutboxFirst) {
  legacy_row(2, "2026-01-02T00:00:00+00:00");
  legacy_row(1, "2026-01-03T00:00:00+00:00");
  auto only_legacy = status();
  EXPECT_EQ(only_legacy.count, 2);
  EXPECT_EQ(only_legacy.oldest_created_at, "2026-01-03T00:00:00+00:00");  // lowest id, not the oldest time

  // Seq runs against the times here: seq 4 is from March, seq 5 from February, so ordering by
  // created_at would give the wrong row. Two legacy rows and two live ones make 4. The dead pair
  // stays out of the count, and of it only the create shows up in dead_creates.
  outbox_row(5, "update", "2026-02-01T00:00:00+00:00");
  outbox_row(4, "create", "2026-03-01T00:00:00+00:00");
  outbox_row(1, "create", "2025-01-01T00:00:00+00:00", /*dead=*/true);
  outbox_row(2, "update", "2025-01-01T00:00:00+00:00", /*dead=*/true);
  const auto both = status();
  EXPECT_EQ(both.count, 4);
  EXPECT_EQ(both.oldest_created_at, "2026-03-01T00:00:00+00:00");  // first live row by seq
  EXPECT_EQ(both.dead_creates, 1);
  EXPECT_EQ(both.uploads_paused_reason, std::nullopt);

  // With both queues emptied of live rows, the dead create is still reported although nothing
  // counts as waiting.
  exec("DELETE FROM outbox WHERE dead_at IS NULL");
  auto sync = db::open_sync_db();
  ASSERT_TRUE(sync->execute("DELETE FROM pending_sync").has_value());
  const auto only_dead = status();
  EXPECT_EQ(only_dead.count, 0);
  EXPECT_EQ(only_dead.oldest_created_at, std::nullopt);
  EXPECT_EQ(only_dead.dead_creates, 1);
}

TEST_F(PendingStatusTest, PausedReasonFollowsTheSessionAndTheBusiness) {
  // A live row has to wait, or the status would carry no reason whatever the session.
  outbox_row(1, "create", "2026-03-01T00:00:00+00:00");

  http::clear_user();
  EXPECT_EQ(status().uploads_paused_reason, "logged_out");
  // Still no user, but a rejected refresh token turns plain logged_out into session_expired.
  http::remember_rejected_refresh_token("refresh-0");
  EXPECT_EQ(status().uploads_paused_reason, "session_expired");
  http::testing::reset_refresh_state();

  // The spaces around the id do not make it another business.
  sign_in(std::string(" biz-1 "));
  EXPECT_EQ(status().uploads_paused_reason, std::nullopt);

  sign_in(std::string("biz-2"));
  EXPECT_EQ(status().uploads_paused_reason, "business_mismatch");
  EXPECT_EQ(confirmations_.load(), 0);

  // A session without a business is the case that asks for a confirmation; the mismatch above left
  // the counter at 0.
  sign_in(std::nullopt);
  EXPECT_EQ(status().uploads_paused_reason, "business_pending");
  EXPECT_EQ(confirmations_.load(), 1);

  // A recorded failure takes the place of business_pending, and the counter stays at 1: no second
  // request goes out.
  hooks::set_recorded_business_confirmation_failure([] { return std::optional<std::string>("session_expired"); });
  EXPECT_EQ(status().uploads_paused_reason, "session_expired");
  EXPECT_EQ(confirmations_.load(), 1);

  // No business open (its folder has no queues of its own to count).
  change_settings([](config::Config& c) { c.business_id = std::nullopt; });
  // The mismatch wins over the recorded failure, whose hook is still in place.
  EXPECT_EQ(uploads_paused_reason(), "business_mismatch");
}

TEST_F(PendingStatusTest, BootstrapIssueNamesTheFailingFirstDownloadOfTheOpenBusiness) {
  // The retry time is shown in local time, so the zone is pinned to make the expected hour hold on
  // any machine.
  belmo::test::ScopedTimeZone zone("UTC");
  auto backoff = [&](std::string business, std::uint32_t failures, std::string next) {
    change_settings([&](config::Config& c) {
      c.bootstrap_backoff = config::BootstrapBackoff{business, failures, next, "HTTP error 500"};
    });
  };
  EXPECT_EQ(bootstrap_issue_text(), std::nullopt);

  backoff("biz-1", 1, "2026-05-01T09:05:00+00:00");
  EXPECT_EQ(status().bootstrap_issue,
            "La descarga inicial de ventas está fallando (1 intento): HTTP error 500. Se reintenta a las 09:05.");
  // 23:59:30 at -05:00 is 04:59:30 UTC on the next day; the seconds are dropped, not rounded.
  backoff("biz-1", 3, "2026-05-01T23:59:30-05:00");
  EXPECT_EQ(bootstrap_issue_text(),
            "La descarga inicial de ventas está fallando (3 intentos): HTTP error 500. Se reintenta a las 04:59.");
  // A time that cannot be parsed leaves its place in the sentence empty; the issue itself is still
  // reported.
  backoff("biz-1", 2, "pronto");
  EXPECT_EQ(bootstrap_issue_text(),
            "La descarga inicial de ventas está fallando (2 intentos): HTTP error 500. Se reintenta a las .");
  backoff("biz-2", 3, "2026-05-01T09:05:00+00:00");
  EXPECT_EQ(bootstrap_issue_text(), std::nullopt);
  // Unlike the session's business above, this id is compared exactly: one leading space and the
  // backoff no longer belongs to the open business.
  backoff(" biz-1", 3, "2026-05-01T09:05:00+00:00");
  EXPECT_EQ(bootstrap_issue_text(), std::nullopt);
}

TEST_F(PendingStatusTest, AnUnreadableQueueFailsWithUnknown) {
  exec("DROP TABLE outbox");
  // Called directly, because status() would record the expected error as a test failure.
  auto s = pending_sync_status();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), http::CommandError::unknown());

  auto sync = db::open_sync_db();
  ASSERT_TRUE(sync->execute("DROP TABLE pending_sync").has_value());
  EXPECT_FALSE(pending_sync_status().has_value());
}

}  // namespace
}  // namespace belmo::outbox::test
