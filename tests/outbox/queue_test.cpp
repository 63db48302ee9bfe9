/*
 * Checks how a change becomes an outbox row: its seq, when it is due, whether it is queued at all
 * and in which database. One form of enqueue writes on the caller's connection and so shares its
 * transaction; the other picks the open or the origin business's database and signals the drain.
 * Task-local scopes steer both: suppression, the command scope that collects row ids, and the
 * origin business. The fixture resets the process-wide state and opens a fresh database for
 * biz-new.
 */
#include "outbox/queue.hpp"

#include "config/store.hpp"
#include "db/business_folder.hpp"
#include "db/main_database.hpp"
#include "db/run_mode.hpp"
#include "db/transaction.hpp"
#include "http/business_identity.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/task_pool.hpp"
#include "shell/globals.hpp"
#include "shell/headless_shell.hpp"
#include "support/captured_output.hpp"
#include "support/settable_clock.hpp"
#include "support/temp_app_dir.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace belmo::outbox {
namespace {

using namespace std::chrono_literals;

// Unwraps the parse result unchecked, so the text must be valid RFC 3339.
util::Instant at(std::string_view text) { return *util::parse_rfc3339(text); }

// One outbox row as the tests compare it. The fields follow the order of the columns selected in
// rows(), which fills them by position; the two must change together.
struct Stored {
  std::int64_t seq;
  std::int64_t attempts;
  std::optional<std::string> last_error;
  std::string next_attempt_at;
  std::string created_at;
  bool dead;
};

class QueueTest : public ::testing::Test {
 protected:
  // The order counts: the globals, settings and signals of an earlier test are cleared before the
  // new app folder is set up, and the business is chosen before the database is opened, so db_ is
  // the file of biz-new.
  void SetUp() override {
    unsetenv(db::RUN_MODE_VARIABLE);
    shell::testing::reset_globals();
    config::testing::reset_config();
    runtime::testing::reset_signals();
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    config::update_config([](config::Config& c) {
      c.business_id = "biz-new";
      return true;
    });
    auto c = db::open_database();
    ASSERT_TRUE(c) << c.error().text();
    db_ = std::move(*c);
  }

  // Takes the connection as a parameter so that another business's file can be read the same way.
  static std::vector<Stored> rows(db::Connection& c) {
    return *c.query_all(
        "SELECT seq, attempts, last_error, next_attempt_at, created_at, dead_at IS NOT NULL FROM outbox "
        "ORDER BY seq, id",
        [](const db::Row& r) {
          return Stored{r.int64(0), r.int64(1), *r.get<std::optional<std::string>>(2), r.text(3), r.text(4),
                        r.int64(5) != 0};
        });
  }
  std::vector<Stored> rows() { return rows(db_); }

  // Members are destroyed in reverse order: the connection closes before the temporary app folder
  // goes, and output is captured until the end.
  support::CapturedOutput out_;
  std::optional<support::TempAppDir> app_;
  db::Connection db_;
};

TEST_F(QueueTest, SeqFollowsTheLargestIncludingDeadRowsAndTheRowWaitsTwentySeconds) {
  belmo::test::ScopedClock clock(at("2025-03-01T14:05:09.1234567+00:00"));
  {
    // Immediate takes SQLite's write lock at the start, so no other connection can add a row
    // between the read of the largest seq and the insert.
    auto tx = db::Transaction::begin(db_, db::TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    // Two layers to unwrap: the outer one holds an error on failure, the inner one is empty when
    // the change was skipped on purpose.
    EXPECT_EQ(**enqueue(db_, {"product", "p-1", "create", R"({"id":"p-1"})"}), 1);
    EXPECT_TRUE(enqueue(db_, {"product", "p-2", "create", R"({"id":"p-2"})"}));
    ASSERT_TRUE(tx->commit());
  }
  // Pushes the largest seq to 7 on a dead row. The next row must get 8; with dead rows left out,
  // the largest would be 1 and the next 2.
  ASSERT_TRUE(db_.execute("UPDATE outbox SET seq = 7, dead_at = '2025-03-01T00:00:00+00:00' WHERE entity_id = 'p-2'"));
  // An explicit next_attempt_at replaces the default wait and is stored as given, even though it
  // lies before the clock's time.
  ASSERT_TRUE(enqueue(db_, {"company", "company", "update", "{}"},
                      {.next_attempt_at = at("2025-03-01T14:00:00+00:00"), .failure_label = "insertar en outbox"}));

  const auto stored = rows();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].seq, 1);
  EXPECT_EQ(stored[0].attempts, 0);
  EXPECT_EQ(stored[0].last_error, std::nullopt);
  EXPECT_FALSE(stored[0].dead);
  // Seven fractional digits go in and nine come out. The default wait then moves 14:05:09 to
  // 14:05:29 with the fraction unchanged.
  EXPECT_EQ(stored[0].created_at, "2025-03-01T14:05:09.123456700+00:00");
  EXPECT_EQ(stored[0].next_attempt_at, "2025-03-01T14:05:29.123456700+00:00");
  EXPECT_EQ(stored[1].seq, 7);
  EXPECT_EQ(stored[2].seq, 8);  // above the dead row
  EXPECT_EQ(stored[2].next_attempt_at, "2025-03-01T14:00:00+00:00");
}

TEST_F(QueueTest, AFailedInsertLeavesNeitherTheChangeNorTheRow) {
  ASSERT_TRUE(db_.execute("CREATE TABLE thing (id TEXT PRIMARY KEY)"));
  // The trigger aborts each insert into outbox, while reading the table still works, so the
  // failure falls on the insert step.
  ASSERT_TRUE(db_.execute(
      "CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  {
    auto tx = db::Transaction::begin(db_, db::TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    // This write succeeds, so its absence afterwards proves the rollback: tx leaves its block
    // without a commit, and both changes go together.
    ASSERT_TRUE(db_.execute("INSERT INTO thing (id) VALUES ('t-1')"));
    auto id = enqueue(db_, {"product", "t-1", "create", "{}"});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), CommandError::unknown());
    // The caller abandons its transaction on failure.
  }
  EXPECT_EQ(*db_.query_one("SELECT COUNT(*) FROM thing", [](const db::Row& r) { return r.int64(0); }), 0);
  EXPECT_TRUE(rows().empty());
  EXPECT_NE(out_.err().find("No se pudo insertar en outbox (tx): disk says no"), std::string::npos);
}

// A caller that reports a failure in its own words gets the step and the
// database's error, and nothing is logged for it.
TEST_F(QueueTest, AFailureHandedToTheCallerNamesItsStepUnlogged) {
  ASSERT_TRUE(db_.execute(
      "CREATE TRIGGER refuse_outbox BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'disk says no'); END"));
  // Passing a failure object is what moves the report to the caller: the step and the database
  // error land in it and the log line is left out.
  EnqueueFailure failure;
  auto id = enqueue(db_, {"sale", "s-1", "create", "{}"}, {.failure = &failure});
  ASSERT_FALSE(id);
  EXPECT_EQ(failure.step, EnqueueFailure::Step::Insert);
  EXPECT_NE(failure.error.text().find("disk says no"), std::string::npos);

  // With the table gone, the read of the largest seq fails before any insert is tried, so the step
  // is now Seq.
  ASSERT_TRUE(db_.execute("DROP TABLE outbox"));
  EXPECT_FALSE(enqueue(db_, {"sale", "s-1", "create", "{}"}, {.failure = &failure}));
  EXPECT_EQ(failure.step, EnqueueFailure::Step::Seq);
  EXPECT_EQ(out_.err().find("No se pudo"), std::string::npos);
}

TEST_F(QueueTest, SuppressionSkipsEveryCheckingVariantWithoutWakingTheDrain) {
  with_outbox_suppressed([&] {
    // Both scopes are active at once. The command scope alone would let these changes through, so
    // the empty table shows that suppression wins.
    track_command_changes([&] {
      EXPECT_TRUE(enqueue(db_, {"product", "p", "create", "{}"}, {.gate = QueueGate::UnlessApplying}));
      EXPECT_TRUE(enqueue(db_, {"product", "p", "delete", "p"}, {.gate = QueueGate::CommandScope}));
      // A skipped change is a success without an id, so callers must not take the empty inner
      // value for an error.
      auto local = enqueue({"product", "p", "update", "{}"}, QueueDatabase::Open);
      EXPECT_TRUE(local && *local == std::nullopt);
      auto origin = enqueue({"product", "p", "update", "{}"}, QueueDatabase::Origin);
      EXPECT_TRUE(origin && *origin == std::nullopt);
      // The list of collected ids exists because the scope is open, but skipped changes add
      // nothing to it.
      const auto* ids = kCommandChanges.get();
      EXPECT_TRUE(ids != nullptr && ids->empty());
      return 0;
    });
  });
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 0u);

  // The unchecked variant still writes.
  with_outbox_suppressed([&] { EXPECT_TRUE(enqueue(db_, {"product", "p", "create", "{}"})); });
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(QueueTest, UpdatesAndDeletesQueueOnlyInsideACommandScopeWhichHandsOnTheLastRow) {
  // Outside a command scope this gate skips the change and still reports success.
  EXPECT_TRUE(enqueue(db_, {"customer", "c-1", "update", "{}"}, {.gate = QueueGate::CommandScope}));
  EXPECT_TRUE(rows().empty());

  // A scope that queues nothing hands back its result with no id.
  auto [none, no_id] = track_command_changes([] { return 1; });
  EXPECT_EQ(no_id, std::nullopt);

  // The pair holds the function's own result and the id of the last row queued in the scope, here
  // that of the delete.
  auto [result, last] = track_command_changes([&] {
    EXPECT_TRUE(enqueue(db_, {"customer", "c-1", "update", "{}"}, {.gate = QueueGate::CommandScope}));
    EXPECT_TRUE(enqueue(db_, {"customer", "c-1", "delete", "c-1"}, {.gate = QueueGate::CommandScope}));
    // A task spawned from inside the scope does not inherit it.
    std::promise<bool> inherited;
    // Work handed to the pool sees neither scope, so a change queued there under the CommandScope
    // gate would be skipped. get() waits until the task has answered.
    runtime::pool().spawn([&] { inherited.set_value(kCommandChanges.has_value() || kOutboxSuppressed.has_value()); });
    EXPECT_FALSE(inherited.get_future().get());
    return 2;
  });
  EXPECT_EQ(result, 2);
  const auto last_id = *db_.query_one("SELECT MAX(id) FROM outbox", [](const db::Row& r) { return r.int64(0); });
  EXPECT_EQ(last, last_id);
  EXPECT_EQ(rows().size(), 2u);
}

TEST_F(QueueTest, LocalChangeGetsItsOwnConnectionAndWakesTheDrain) {
  // No connection is passed: enqueue opens the database itself, and db_ sees the row because both
  // use the same file. This form also raises the event.
  auto id = enqueue({"company", "company", "update", R"({"name":"Bar"})"}, QueueDatabase::Open);
  ASSERT_TRUE(id);
  ASSERT_TRUE(*id);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 1u);
}

TEST_F(QueueTest, AfterASwitchTheRowGoesToTheOriginBusinessReadyAtOnce) {
  // A fixed clock makes the comparison exact: next_attempt_at equals created_at only if no wait
  // was added.
  belmo::test::ScopedClock clock(at("2025-03-01T10:00:00+00:00"));
  {
    // The guard sets the origin business until the end of this block, standing for a command
    // launched before the switch.
    runtime::TaskLocal<std::optional<std::string>>::Guard origin(http::kOriginBusiness, "biz-old");
    ASSERT_TRUE(enqueue({"expense", "e-1", "create", "{}"}, QueueDatabase::Origin));
  }
  EXPECT_TRUE(rows().empty());  // nothing in the open business
  const auto old_file = db::business_dir(std::string_view("biz-old")) / "database.sqlite";
  // The test never made a database for biz-old, so enqueue must have created it.
  ASSERT_TRUE(std::filesystem::exists(old_file));
  auto old_db = db::Connection::open(old_file.string());
  ASSERT_TRUE(old_db);
  const auto stored = rows(*old_db);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].next_attempt_at, stored[0].created_at);
  EXPECT_NE(out_.err().find("se encola en su negocio de origen (biz-old)"), std::string::npos);

  // Launched for the business that is still open: the open database, also ready at once.
  runtime::TaskLocal<std::optional<std::string>>::Guard origin(http::kOriginBusiness, " biz-new ");
  // The spaces around " biz-new " are ignored, so it counts as the open business and the row lands
  // in db_. It skips the twenty second wait too: what matters is QueueDatabase::Origin, not
  // whether a switch took place.
  ASSERT_TRUE(enqueue({"expense", "e-2", "create", "{}"}, QueueDatabase::Origin));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].next_attempt_at, rows()[0].created_at);
}

}  // namespace
}  // namespace belmo::outbox
