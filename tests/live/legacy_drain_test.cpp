// The legacy sync queue drain: replay by action, deletion of what the backend
// has, back-off of passing failures on a settable monotonic clock, refusals
// kept for the rest of the process, and the checks on the stored path.
#include "live/legacy_drain.hpp"

#include "db/sync_database.hpp"
#include "live_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace belmo::live::test {
namespace {

using std::chrono::seconds;

// Tests drive the drain through three things: rows put straight into the table, a backend scripted
// to fail or accept, and a monotonic clock moved by hand. The retry memory lives in the process
// and not in the fixture, so it is reset on both sides of a test; otherwise a row id reused by the
// next test would inherit its wait.
class LegacyDrainTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    ASSERT_TRUE(db::init_sync_db().has_value());
    testing::reset_pending_sync_retries();
    // The hook captures this, so TearDown has to replace it with an empty one before the fixture
    // is destroyed.
    testing::set_pending_sync_clock([this] { return MonotonicTime(seconds(now_.load())); });
    output().clear();
  }
  void TearDown() override {
    testing::set_pending_sync_clock({});
    testing::reset_pending_sync_retries();
    LiveTest::TearDown();
  }

  // The test picks the id because the log messages and the back-off memory identify a row by it. A
  // failed assertion in here leaves just this helper; the test goes on.
  void pending(std::int64_t id, const std::string& action, const std::string& url, const std::string& data) {
    auto c = db::open_sync_db();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute_with("INSERT INTO pending_sync (id, action, url, data, created_at) VALUES (?, ?, ?, ?, "
                                "'2024-01-01T00:00:00Z')",
                                id, action, url, data));
  }
  std::vector<std::int64_t> pending_ids() {
    std::vector<std::int64_t> ids;
    for (const auto& row : read_pending_sync_rows()) ids.push_back(row.id);
    return ids;
  }
  // The pass returns a value even when rows fail or are refused, so this assertion says nothing
  // about a row's fate; tests read that from the table and the backend's journal.
  void drain() { ASSERT_TRUE(drain_pending_sync(outbox::test::kBusiness, base()).has_value()) << output().err(); }
  void advance(seconds by) { now_ += by.count(); }

  std::atomic<std::int64_t> now_{1'000};
};

TEST_F(LegacyDrainTest, APassingFailureWaitsItsBackOffWhileTheOtherRowsGoOn) {
  pending(1, "create", "zones", R"({"id":"z1"})");
  pending(2, "create", "tables", R"({"id":"t1"})");
  pending(3, "update", "customers/c1", R"({"id":"c1","name":"Ana"})");
  backend_.with_state(outbox::test::kBusiness,
                      [](support::BusinessState& s) { s.upsert("customers", "c1", {{"id", "c1"}}); });
  backend_.script("POST", "tables").drop_connection().persistent();

  drain();
  // From here the backend would accept the row, so its absence ten seconds later can come from
  // nothing but the back-off.
  backend_.clear_scripts();
  // Row 3 comes after the failing row 2 and is gone too: a passing failure does not stop the pass.
  EXPECT_EQ(pending_ids(), std::vector<std::int64_t>{2});
  EXPECT_EQ(backend_.count("PUT", "customers/{id}"), 1u);
  EXPECT_NE(output().err().find("pending_sync #2 (create) falló, se reintenta con backoff: Network"), std::string::npos)
      << output().err();

  // Ten seconds later the row is skipped without a word.
  advance(seconds(10));
  output().clear();
  drain();
  EXPECT_EQ(output().out().find("Sync action"), std::string::npos);
  const std::size_t sent = backend_.count("POST", "tables");

  // 10 + 20 = 30 seconds since the failure, exactly the first wait; the row is due at that
  // instant, not after it.
  advance(seconds(20));
  drain();
  EXPECT_EQ(backend_.count("POST", "tables"), sent + 1);
  EXPECT_TRUE(pending_ids().empty());
}

// A pass that found the table empty does not read it again while the file
// is unchanged; a row that reaches the file afterwards is still replayed.
TEST_F(LegacyDrainTest, ARowWrittenAfterAnEmptyPassIsReplayedByTheNext) {
  drain();
  drain();
  EXPECT_EQ(backend_.count("POST", "zones"), 0u);
  // The row goes into the database without passing through the drain's code, so the drain has to
  // notice it from the file.
  pending(1, "create", "zones", R"({"id":"z1"})");
  drain();
  EXPECT_EQ(backend_.count("POST", "zones"), 1u);
  EXPECT_TRUE(pending_ids().empty());
}

TEST_F(LegacyDrainTest, TransientFailuresWaitThirtySecondsDoubledUpToFiveMinutes) {
  // The nth failure waits 30 · 2^(n-1) seconds, held at 300: the fourth gives 240, the fifth would
  // give 480 and gets 300.
  const std::vector<std::int64_t> waits = {30, 60, 120, 240, 300, 300, 300};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(pending_sync_retry_delay(static_cast<std::uint32_t>(i + 1)), seconds(waits[i])) << i + 1;
  }
  const MonotonicTime start(seconds(5'000));
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // Failures lie 10,000 seconds apart, so the previous wait is long over, yet the count keeps
    // growing: time alone does not reset it. The third falls at 25,000 and its row is ready at
    // 25,120, not at 25,119.
    const MonotonicTime failed_at = start + seconds(10'000 * static_cast<std::int64_t>(i));
    record_pending_sync_outcome(7, PendingSyncOutcome::Transient, failed_at);
    EXPECT_FALSE(pending_sync_row_ready(7, failed_at + seconds(waits[i] - 1))) << i + 1;
    EXPECT_TRUE(pending_sync_row_ready(7, failed_at + seconds(waits[i]))) << i + 1;
  }
  record_pending_sync_outcome(7, PendingSyncOutcome::Session, start);
  EXPECT_FALSE(pending_sync_row_ready(7, start));
  // A sent outcome clears the wait at once: the row is ready at the same instant at which it was
  // held.
  record_pending_sync_outcome(7, PendingSyncOutcome::Sent, start);
  EXPECT_TRUE(pending_sync_row_ready(7, start));
}

TEST_F(LegacyDrainTest, ARefusedRowIsLoggedAndNotReplayedUntilARestart) {
  pending(4, "create", "zones", R"({"id":"z4"})");
  backend_.script("POST", "zones").status(403).json({{"message", "no"}}).persistent();

  drain();
  const auto logged = error_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].severity, "critical");
  EXPECT_EQ(logged[0].message,
            "pending_sync #4 (create zones) rechazado por el servidor; queda en la tabla y no se reintenta hasta "
            "reiniciar");
  EXPECT_EQ(logged[0].http_status, 403);
  EXPECT_EQ(pending_ids(), std::vector<std::int64_t>{4});

  // Far beyond the 300-second ceiling of the back-off, so a refusal is not just a longer wait.
  advance(seconds(100'000));
  drain();
  EXPECT_EQ(backend_.count("POST", "zones"), 1u);

  // The refusal is held in memory while the row stays in the table, which is why clearing the
  // memory is enough to have it sent again.
  testing::reset_pending_sync_retries();  // a restart
  drain();
  EXPECT_EQ(backend_.count("POST", "zones"), 2u);
}

TEST_F(LegacyDrainTest, EachActionIsReplayedAsRecorded) {
  // For a delete the data column holds the bare id, which becomes the last part of the path; for a
  // create it holds the JSON body.
  pending(1, "delete", "zones", "gone");
  pending(2, "create", "sales", R"({"id":"order-77","items":[]})");
  pending(3, "delete", "tables", "a/b");
  pending(4, "archive", "zones", "x");
  // A 404 on a delete means the zone is already gone, so the row counts as done and leaves the
  // table.
  backend_.script("DELETE", "zones/{id}").status(404).json({{"message", "no existe"}}).once();

  drain();
  EXPECT_TRUE(pending_ids().empty()) << output().err();
  const auto sales = backend_.requests("POST", "sales");
  ASSERT_EQ(sales.size(), 1u);
  EXPECT_EQ(sales[0].json_body()["orderId"], "77");
  std::vector<std::string> delete_targets;
  for (const auto& r : backend_.journal()) {
    if (r.method == "DELETE") delete_targets.push_back(r.target);
  }
  // The slash inside the id travels as %2F, so "a/b" stays one path segment.
  EXPECT_EQ(delete_targets, (std::vector<std::string>{"/api/zones/gone", "/api/tables/a%2Fb"}));
  EXPECT_NE(output().err().find("pending_sync #4: acción desconocida 'archive', se descarta"), std::string::npos);
  // Four rows give three requests: the unknown action is dropped from the table without reaching
  // the backend.
  EXPECT_EQ(backend_.journal().size(), 3u);
}

TEST_F(LegacyDrainTest, APathThatLeavesTheApiIsRefusedUnsent) {
  pending(1, "update", "zones/../../admin", "{}");
  // The id can lead out of the path as well as the url column, so both are checked before sending.
  pending(2, "delete", "zones", "..");
  drain();
  EXPECT_TRUE(backend_.journal().empty());
  EXPECT_EQ(error_log().size(), 2u);
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1, 2}));
}

TEST_F(LegacyDrainTest, ASessionTheRefreshCannotCureEndsThePass) {
  pending(1, "create", "zones", R"({"id":"z1"})");
  pending(2, "create", "tables", R"({"id":"t1"})");
  session_api().reject_refresh();
  // Just the first request gets the 401 and tables has no script, so the second row would have
  // gone through had the pass continued.
  backend_.script("POST", "zones").status(401).json({{"message", "expired"}}).once();
  drain();
  EXPECT_NE(output().err().find("pending_sync #1: sesión rechazada (Unauthorized), se espera al próximo inicio de "
                                "sesión"),
            std::string::npos)
      << output().err();
  EXPECT_EQ(backend_.count("POST", "tables"), 0u);
  EXPECT_EQ(pending_ids(), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace belmo::live::test
