/*
 * Runs the queue commands the way a caller reaches them: looked up by name, then run through a
 * body that takes no arguments and gives JSON or a command error. The tests seed outbox,
 * pending_sync or parked_events, run a command and check both its reply and what it leaves behind:
 * rows, the sync-queue-changed event, the pull request, printed output and what reached the
 * scripted backend. Failures are provoked by dropping the table a command needs.
 */
#include "outbox/queue_commands.hpp"

#include "outbox_fixture.hpp"

#include "db/sync_database.hpp"
#include "outbox/drain.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

namespace belmo::outbox::test {
namespace {

using namespace std::chrono_literals;

class QueueCommandsTest : public OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto sync = db::init_sync_db();
    ASSERT_TRUE(sync.has_value()) << sync.error().text();
  }

  // The url and data are left to the caller because the migration tests need one row that maps to
  // an entity and one that does not.
  void legacy_row(std::int64_t id, std::string url, std::string data) {
    auto sync = db::open_sync_db();
    ASSERT_TRUE(sync.has_value());
    auto done = sync->execute_with(
        "INSERT INTO pending_sync (id, action, url, data, created_at) VALUES (?, 'create', ?, ?, "
        "'2026-01-01T00:00:00+00:00')",
        id, url, data);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // The payload goes in unchecked, so a test can also park text that is no event at all.
  void parked(std::string event_id, std::string payload) {
    auto c = connect();
    auto done = c.execute_with(
        "INSERT INTO parked_events (event_id, module, type, payload, error, parked_at) "
        "VALUES (?, 'SALE', 'CREATE', ?, 'falla', '2026-01-01T00:00:00+00:00')",
        event_id, payload);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // For commands expected to succeed. An unknown name or an error is recorded as a failure and
  // gives JSON null, which then also fails the caller's comparison. Tests that expect an error
  // call the body themselves.
  static nlohmann::ordered_json reply_of(const char* name) {
    auto command = find_queue_command(name);
    EXPECT_TRUE(command.has_value()) << name;
    if (!command) return nullptr;
    auto reply = command->body();
    EXPECT_TRUE(reply.has_value()) << name << ": " << http::command_error_debug_fmt(reply.error());
    return reply ? *reply : nlohmann::ordered_json();
  }
};

TEST_F(QueueCommandsTest, EveryQueueCommandIsThereByItsName) {
  for (const char* name : {"sync", "probe_backend", "retry_dead_letters", "discard_failed_server_changes",
                           "enqueue_missing_references", "run_outbox_migration", "get_outbox_migration_dry_run",
                           "get_dead_letter_items", "get_dead_letter_summary", "get_pending_sync_status"}) {
    EXPECT_TRUE(find_queue_command(name).has_value()) << name;
  }
  // Together with the ten names above, the size shows that no further command is registered.
  EXPECT_EQ(queue_commands().size(), 10u);
  // Names are matched with their case: "sync" is found, "Sync" is not.
  EXPECT_FALSE(find_queue_command("Sync").has_value());
}

TEST_F(QueueCommandsTest, ProbeCountsAnyAnswerAndNothingElse) {
  // The 404 would answer again and again, so exactly one request below means the probe does not
  // retry. An error status still proves that the backend can be reached.
  backend_.script("GET", support::PathPattern::any()).status(404).persistent();
  EXPECT_EQ(reply_of("probe_backend"), true);
  const auto probes = backend_.requests("GET", support::PathPattern::any());
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].path, "/api/");
  // The probe carries no credentials, so its result does not depend on the session.
  EXPECT_FALSE(probes[0].header("Authorization").has_value());

  // The persistent 404 has to go first, so that the 500 is what answers the second probe.
  backend_.clear_scripts();
  backend_.script("GET", support::PathPattern::any()).status(500).once();
  EXPECT_EQ(reply_of("probe_backend"), true);

  go_offline();
  EXPECT_EQ(reply_of("probe_backend"), false);
}

TEST_F(QueueCommandsTest, ProbeGivesUpAfterThreeSeconds) {
  // The answer is due after 6 seconds, so a false before then comes from the probe's own limit.
  // The 5 second bound leaves two seconds of slack over the three and still ends before the answer
  // would arrive.
  backend_.script("GET", support::PathPattern::any()).delay(6s).persistent();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(reply_of("probe_backend"), false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(QueueCommandsTest, RetryDeadLettersAlwaysWakesTheDrainAndAsksForAPull) {
  // Nothing to revive, yet the event and the pull request follow all the same; the reply is the
  // number of rows revived.
  EXPECT_EQ(reply_of("retry_dead_letters"), 0);
  EXPECT_EQ(events("sync-queue-changed").size(), 1u);
  EXPECT_TRUE(take_pull_requested());

  const auto id = queue_row("category", "c1", "update", {{"name", "x"}});
  // Puts the queued row into the dead state directly, without running failing uploads for it.
  exec("UPDATE outbox SET dead_at = created_at, last_error = 'Conflict', attempts = 4");
  EXPECT_EQ(reply_of("retry_dead_letters"), 1);
  EXPECT_TRUE(take_pull_requested());
  const auto row = outbox_row(id);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->dead_at, std::nullopt);
}

TEST_F(QueueCommandsTest, RetryDeadLettersPassesTheRevivalErrorOnAndSignalsNothing) {
  // Without the table the revival itself fails, and the error comes back before the event or the
  // pull request is raised.
  exec("DROP TABLE outbox");
  auto reply = find_queue_command("retry_dead_letters")->body();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), http::CommandError::unknown());
  EXPECT_FALSE(take_pull_requested());
  EXPECT_TRUE(events("sync-queue-changed").empty());
}

TEST_F(QueueCommandsTest, DiscardRemovesEveryParkedChange) {
  // Unlike retry_dead_letters, discarding nothing raises no event.
  EXPECT_EQ(reply_of("discard_failed_server_changes"), 0);
  EXPECT_TRUE(events("sync-queue-changed").empty());

  parked("ev-1", R"({"id":"ev-1","module":"SALE","type":"CREATE","createdAt":"x","data":"s1"})");
  // Discarding must not depend on reading the payload, so a row that does not parse is removed and
  // counted like the other.
  parked("ev-2", "not an event");
  EXPECT_EQ(reply_of("discard_failed_server_changes"), 2);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parked_events"), 0);
  // One event for the whole command, not one for each removed row.
  EXPECT_EQ(events("sync-queue-changed").size(), 1u);
}

TEST_F(QueueCommandsTest, DiscardFailureIsUnknownWithTheReason) {
  exec("DROP TABLE parked_events");
  auto reply = find_queue_command("discard_failed_server_changes")->body();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), http::CommandError::unknown());
  // The caller gets the general unknown error; the reason is found only in the error output.
  EXPECT_NE(output().err().find("No se pudieron descartar los aparcados: "), std::string::npos) << output().err();
}

TEST_F(QueueCommandsTest, MigrationDryRunThenRun) {
  // An empty queue still gives the full shape, with zeros and an empty list, not null.
  EXPECT_EQ(reply_of("get_outbox_migration_dry_run").dump(),
            R"({"total":0,"mappable":0,"unmappable":0,"items":[]})");

  // The url decides: "sales" maps to the entity sale, "printers" to nothing. That makes 2 in
  // total, 1 mappable, and the second item carries the reason.
  legacy_row(1, "sales", R"({"id":"s1"})");
  legacy_row(2, "printers", R"({"id":"x"})");
  const auto preview = reply_of("get_outbox_migration_dry_run");
  EXPECT_EQ(preview["total"], 2);
  EXPECT_EQ(preview["mappable"], 1);
  EXPECT_EQ(preview["items"][1]["reason"], "url sin mapeo conocido: printers");
  // The dry run has only read; no row may have reached the outbox yet.
  EXPECT_EQ(outbox_count(), 0);

  // The real run reports the same counts as the preview, and now the sale is in the outbox under
  // its own id.
  const auto moved = reply_of("run_outbox_migration");
  EXPECT_EQ(moved["mappable"], 1);
  EXPECT_EQ(moved["unmappable"], 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM outbox WHERE entity = 'sale' AND entity_id = 's1'"), 1);
}

TEST_F(QueueCommandsTest, MigrationFailureIsUnknown) {
  // Both commands read the legacy table, so dropping it makes the preview fail as well as the run.
  auto sync = db::open_sync_db();
  ASSERT_TRUE(sync->execute("DROP TABLE pending_sync").has_value());
  for (const char* name : {"get_outbox_migration_dry_run", "run_outbox_migration"}) {
    auto reply = find_queue_command(name)->body();
    ASSERT_FALSE(reply.has_value()) << name;
    EXPECT_EQ(reply.error(), http::CommandError::unknown()) << name;
  }
}

TEST_F(QueueCommandsTest, ReadingCommandsReplyWithTheirKeysInOrder) {
  // Dead from the start, as dead_at is set. The same row feeds all three reads below: one item, a
  // summary of 1, and a status with count 0 but deadCreates 1.
  exec("INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, created_at, "
       "dead_at) VALUES ('product', 'p1', 'create', '{}', 1, 2, 'NotFound', 'x', 'x', '2026-01-01T00:00:00+00:00')");
  const auto items = reply_of("get_dead_letter_items");
  ASSERT_EQ(items.size(), 1u);
  // The order matters as well as the names; ordered_json keeps keys as they were inserted, where
  // plain json would sort them.
  std::vector<std::string> keys;
  for (const auto& entry : items[0].items()) keys.push_back(entry.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "entity", "entityId", "op", "deadAt", "attempts", "lastError",
                                            "diagnosis", "kind"}));
  EXPECT_EQ(items[0]["kind"], "missing_reference");
  EXPECT_EQ(reply_of("get_dead_letter_summary").dump(), R"({"count":1,"lastError":"NotFound"})");
  EXPECT_EQ(reply_of("get_pending_sync_status").dump(),
            R"({"count":0,"oldestCreatedAt":null,"bootstrapIssue":null,"uploadsPausedReason":null,"deadCreates":1})");
}

TEST_F(QueueCommandsTest, SyncRepliesTrueWhateverTheDrainsDo) {
  // The legacy drain is made to fail and the user is signed out, so the true reply says that the
  // command ran, not that anything was uploaded. The failure is printed instead.
  hooks::testing::replace_legacy_drain(
      [](const std::string&) -> std::expected<void, std::string> { return std::unexpected("sin red"); });
  http::clear_user();
  EXPECT_EQ(reply_of("sync"), true);
  EXPECT_NE(output().out().find("Syncing with server..."), std::string::npos);
  EXPECT_NE(output().err().find("sync_with_server falló: sin red"), std::string::npos) << output().err();
}

TEST_F(QueueCommandsTest, SyncUploadsTheQueuedRows) {
  // The sale exists locally as well as in the queue. After the sync the backend has recorded it
  // once and its outbox row is gone.
  insert_sale("s1");
  queue_row("sale", "s1", "create", sale_payload("s1"));
  EXPECT_EQ(reply_of("sync"), true);
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s1"), 1);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(QueueCommandsTest, SyncDoesNotWaitForARunningDrainPass) {
  insert_sale("s1");
  queue_row("sale", "s1", "create", sale_payload("s1"));
  // Holding the guard here plays the part of a pass under way. The command runs on another thread
  // and must return while the guard is still held.
  std::unique_lock running(drain_guard());
  auto reply = std::async(std::launch::async, [] { return sync_command(); });
  ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(reply.get(), true);
  running.unlock();
  // The reply was true although the pass was skipped: the sale was not sent and stays queued for a
  // later one.
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s1"), 0);
  EXPECT_EQ(outbox_count(), 1);
}

}  // namespace
}  // namespace belmo::outbox::test
