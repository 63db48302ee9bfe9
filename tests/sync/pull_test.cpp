// The pull pass: the rewind, the page loop and its stops, the lock.
#include "sync/pull.hpp"

#include "config/config_toml.hpp"
#include "config/store.hpp"
#include "sync/apply_lock.hpp"
#include "sync/pull_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace belmo::sync::test {
namespace {

class PullPassTest : public PullTest {
 protected:
  // Uses the shared runner, so a second call in one test meets what the first left there, the
  // anti-bounce window included.
  PullResult run_pull() { return pull(outbox::test::kBusiness, sync_runner()); }

  // Appends `n` server events e1..en (seq 1..n).
  void feed_events(int n) {
    // The missing seq leaves the numbering to the feed. The minute wraps at 60 to keep the
    // timestamp valid: e59 gets 10:59 and e60 gets 10:00 again.
    for (int i = 1; i <= n; ++i) feed().append(outbox::test::kBusiness, feed_json(feed_event(fmt::format("e{}", i), std::nullopt, i % 60)));
  }
  std::size_t sync_gets() { return feed().queries().size(); }

  // The settings as config.toml holds them, not as the process does.
  static config::Config settings_on_disk() {
    std::ifstream in(config::config_path().path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto read = config::config_from_toml(text.str());
    // A failed parse is recorded without ending the function, which must return a value. The
    // default Config below avoids dereferencing an empty result.
    EXPECT_TRUE(read.has_value());
    return read ? *read : config::Config{};
  }
};

TEST_F(PullPassTest, TheOneTimeRewindReachesBackToThePruningPoint) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> sync_seq;
    std::optional<nlohmann::json> health;
    std::optional<std::int64_t> cursor_after;
    std::optional<std::int64_t> ceiling_after;
  };
  // The expected cursors follow from a window of 2000, floored by the pruning point and by zero:
  // 5000 gives 3000, raised to 3500 when the server pruned that far, and 1200 gives 0 instead of a
  // negative number. The ceiling keeps the cursor's old value.
  const std::vector<Case> cases = {
      {"pruned at 3500", 5000, nlohmann::json{{"currentSeq", 5100}, {"prunedThroughSeq", 3500}}, 3500, 5000},
      {"health failing", 5000, std::nullopt, 3000, 5000},
      {"no pruning point", 1200, nlohmann::json{{"currentSeq", 1300}}, 0, 1200},
      {"no cursor", std::nullopt, nlohmann::json{{"currentSeq", 1}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one set of settings, so the done flag of the previous case must be cleared
    // or the rewind would not run again.
    change_settings([&](config::Config& s) {
      s.sync_seq = c.sync_seq;
      s.seq_rewind_done = false;
      s.seq_rewind_ceiling.reset();
    });
    server().set_health(c.health);
    backend_.clear_journal();
    output().clear();
    rewind_seq_once();
    EXPECT_EQ(settings().sync_seq, c.cursor_after);
    EXPECT_EQ(settings().seq_rewind_ceiling, c.ceiling_after);
    EXPECT_EQ(settings().seq_rewind_done, true);
    // Counted before the second call below, so the figure belongs to the first rewind alone.
    const auto health_requests = backend_.count("GET", "sync/health");
    if (c.sync_seq) {
      EXPECT_EQ(health_requests, 1u);
      EXPECT_TRUE(out_has(fmt::format("[sync] rebobinado único del cursor: {} → {} (sin re-aplicar inventario por debajo de {})",
                                      *c.sync_seq, *c.cursor_after, *c.sync_seq)));
    } else {
      // Without a cursor there is nothing to move: the server is not asked and nothing is logged,
      // yet the rewind still counts as done.
      EXPECT_EQ(health_requests, 0u);
      EXPECT_FALSE(out_has("rebobinado"));
    }
    // Done once: a second call changes nothing.
    rewind_seq_once();
    // The failing-health case is the telling one: a second rewind would take 3000 down to 1000.
    EXPECT_EQ(settings().sync_seq, c.cursor_after);
  }
}

TEST_F(PullPassTest, ARequestedRewindIsRepeatedOnlyForAReachableSequenceServer) {
  struct Case {
    const char* name;
    bool capable;
    bool offline;
    bool repeats;
  };
  const std::vector<Case> cases = {
      {"capability unknown", false, false, false},
      {"backend unreachable", true, true, false},
      {"capable and reachable", true, false, true},
  };
  server().set_health(nlohmann::json{{"currentSeq", 9000}, {"prunedThroughSeq", 4000}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capability and connectivity carry over from case to case, so both start afresh before the
    // case sets its own.
    outbox::testing::reset_capabilities();
    runtime::testing::reset_connectivity();
    if (c.capable) outbox::mark_sequence_supported();
    if (c.offline) runtime::mark_backend_unavailable();
    // With the done flag already set, only the retry flag can bring on another rewind.
    change_settings([](config::Config& s) {
      s.sync_seq = 7000;
      s.seq_rewind_done = true;
      s.seq_rewind_ceiling = 5000;
      s.seq_rewind_retry = true;
    });
    output().clear();
    rewind_seq_once();
    if (c.repeats) {
      // The ceiling rises to the cursor; the cursor goes back to the window
      // below the old ceiling, not under the pruning point.
      EXPECT_EQ(settings().seq_rewind_ceiling, 7000);
      // The window is taken from the old ceiling, not from the cursor: 5000 less 2000 is 3000,
      // raised to the pruning point 4000. Counting from 7000 would have given 5000.
      EXPECT_EQ(settings().sync_seq, 4000);
      EXPECT_EQ(settings().seq_rewind_retry, false);
      EXPECT_TRUE(out_has("[sync] se repite el rebobinado (el backend ya confirma por id): 7000 → 4000"));
    } else {
      EXPECT_EQ(settings().sync_seq, 7000);
      // The request stays pending, so a later call can still honour it once the server qualifies.
      EXPECT_EQ(settings().seq_rewind_retry, true);
      EXPECT_FALSE(out_has("rebobinado"));
    }
  }
  runtime::testing::reset_connectivity();
}

TEST_F(PullPassTest, TheLoopStopsAtFiftyPagesAndTheNextPassGoesOn) {
  set_cursor(0);
  // One event per page makes pages, requests and sequence numbers the same count, so 60 events
  // need 60 pages.
  feed().set_page_size(1);
  feed_events(60);
  ASSERT_TRUE(run_pull().has_value());
  EXPECT_EQ(sync_gets(), 50u);
  EXPECT_EQ(settings().sync_seq, 50);
  EXPECT_TRUE(out_has("Sync: tope de 50 páginas alcanzado, el resto baja en el próximo ciclo"));

  testing::reset_sync_runner();  // past the anti-bounce window
  ASSERT_TRUE(run_pull().has_value());
  EXPECT_EQ(settings().sync_seq, 60);
  // The list spans both passes, 50 and then 10; an event fetched again by the second pass would
  // push it past 60.
  EXPECT_EQ(handed().size(), 60u);
  EXPECT_EQ(settings().last_seq, 60);
  // Between saves the cursor and the acknowledged sequence move in memory;
  // the end of the pass writes them.
  const config::Config on_disk = settings_on_disk();
  EXPECT_EQ(on_disk.sync_seq, 60);
  EXPECT_EQ(on_disk.last_seq, 60);
}

// An acknowledged event need not be served again, so an acknowledgement sent before the save could
// lose events if the process stopped in between.
TEST_F(PullPassTest, EveryAcknowledgementFollowsASaveOfWhatItNames) {
  set_cursor(0);
  feed().set_page_size(1);
  feed_events(30);
  // What config.toml held when each acknowledgement arrived.
  struct Seen {
    std::int64_t acked;
    std::optional<std::int64_t> cursor, last_seq;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // Reading the file inside the handler catches its state at the moment the acknowledgement
  // arrives, before the pass gets its reply.
  backend_.route("POST", "sync/ack", [&](const support::Request& request, support::BusinessState&) {
    const config::Config on_disk = settings_on_disk();
    std::lock_guard lock(mutex);
    seen.push_back({request.json_body().value("ackedSeq", std::int64_t{-1}), on_disk.sync_seq, on_disk.last_seq});
    return support::Reply::json(nlohmann::json::object());
  });
  ASSERT_TRUE(run_pull().has_value());
  EXPECT_EQ(settings().sync_seq, 30);

  std::lock_guard lock(mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().acked, 30);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The saved cursor may be ahead of the acknowledgement but not behind it. A cursor missing
    // from the file counts as -1 and fails for any real sequence.
    EXPECT_LE(seen[i].acked, seen[i].cursor.value_or(-1)) << "ack " << seen[i].acked;
    EXPECT_EQ(seen[i].last_seq, seen[i].acked) << "ack " << seen[i].acked;
    if (i > 0) {
      // Strictly greater, so repeating an acknowledgement fails as well as going backwards.
      EXPECT_GT(seen[i].acked, seen[i - 1].acked);
    }
  }
  const config::Config on_disk = settings_on_disk();
  EXPECT_EQ(on_disk.sync_seq, 30);
  EXPECT_EQ(on_disk.last_seq, 30);
}

TEST_F(PullPassTest, AFailedThirdPageKeepsTheFirstTwo) {
  set_cursor(0);
  feed().set_page_size(1);
  feed_events(5);
  feed().fail_page(3);
  auto result = run_pull();
  ASSERT_FALSE(result.has_value());
  // Two good pages and the failed one: the pass neither retries the third nor skips to the fourth.
  EXPECT_EQ(sync_gets(), 3u);
  EXPECT_EQ(handed(), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(settings().sync_seq, 2);
  EXPECT_EQ(settings_on_disk().sync_seq, 2);  // a pass that fails saves what it took
}

TEST_F(PullPassTest, WithoutASequenceCursorAPassTakesOnePage) {
  set_cursor(std::nullopt);
  feed().set_page_size(2);
  feed_events(5);
  ASSERT_TRUE(run_pull().has_value());
  // With no sequence to ask from, the query falls back to the time cursor, and a single request is
  // made although three events remain.
  ASSERT_EQ(feed().queries(), std::vector<std::string>{"lastSync="});
  EXPECT_EQ(handed(), (std::vector<std::string>{"e1", "e2"}));
  EXPECT_EQ(settings().sync_seq, std::nullopt);
  // The time feed_events gave e2, the last event of the page.
  EXPECT_EQ(settings().last_sync, "2026-12-01T10:02:00+00:00");
}

TEST_F(PullPassTest, AWaitingSwitchCutsThePass) {
  set_cursor(0);
  feed_events(1);
  {
    EventLedger ledger;
    // The parked event is work a pass could do without asking the feed, so its surviving row shows
    // that the cut comes before that work too.
    ASSERT_TRUE(ledger_park(ledger, feed_event("parked", 1), "Conflict", true));
  }
  scope::switches_waiting().store(1);
  // A pass that is cut short still returns a value; a waiting switch is not an error.
  ASSERT_TRUE(run_pull().has_value());
  scope::switches_waiting().store(0);
  EXPECT_TRUE(out_has("[sync] pasada cortada: cambio de negocio en curso"));
  EXPECT_EQ(sync_gets(), 0u);
  EXPECT_TRUE(handed().empty());
  EXPECT_TRUE(parked_row("parked").has_value());
}

TEST_F(PullPassTest, ASwitchThatBeginsDuringAPageEndsTheLoopAfterIt) {
  set_cursor(0, /*bootstrapped=*/false);
  feed().set_page_size(1);
  feed_events(3);
  // The gate runs at the end of the first page; a switch starts meanwhile.
  hooks::set_full_resync_gate([] { scope::switches_waiting().store(1); });
  ASSERT_TRUE(run_pull().has_value());
  scope::switches_waiting().store(0);
  EXPECT_EQ(sync_gets(), 1u);
  // The page in progress is finished and its cursor kept, so the next pass would start after e1.
  EXPECT_EQ(settings().sync_seq, 1);
  EXPECT_TRUE(out_has("[sync] pasada cortada: cambio de negocio en curso"));
}

TEST_F(PullPassTest, ASecondPassInsideTheWindowSchedulesADelayedPull) {
  set_cursor(0);
  // The clock lambda shares ownership of the counter, so it stays valid even if it is called after
  // the test body ends.
  auto now = std::make_shared<std::atomic<std::int64_t>>(1'000'000);
  testing::set_runner_clock([now] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now->load())); });
  std::vector<std::chrono::milliseconds> scheduled;
  hooks::set_delayed_pull([&](std::chrono::milliseconds rest) { scheduled.push_back(rest); });
  ASSERT_TRUE(run_pull().has_value());
  now->fetch_add(300);
  ASSERT_TRUE(run_pull().has_value());
  EXPECT_EQ(sync_gets(), 1u);
  EXPECT_TRUE(out_has("[sync] omitido: ya se consultó hace 300 ms (ventana anti-rebote de 1 s)"));
  // The rest of the window: 1000 ms less the 300 already gone.
  EXPECT_EQ(scheduled, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(700)});
}

TEST_F(PullPassTest, InScopeTheMarkersAreSettledBeforeThePullTakesTheApplyLock) {
  set_cursor(0, /*bootstrapped=*/false);
  feed_events(1);
  std::vector<std::string> seen;
  // Each hook records whether the lock is held when it runs, so the order of the list and the
  // words in it are both checked.
  hooks::set_orphan_marker_settling([&] { seen.push_back(holds_apply_lock() ? "markers locked" : "markers free"); });
  hooks::set_full_resync_gate([&] {
    seen.push_back(holds_apply_lock() ? "gate locked" : "gate free");
    // Another task cannot take the lock while the pull holds it.
    std::atomic<bool> taken{true};
    // The try needs a thread of its own, because this one already holds the lock. Joining first
    // makes the result final before it is read.
    std::thread other([&] { taken = try_with_apply_lock([] {}); });
    other.join();
    seen.push_back(taken ? "other took it" : "other waited");
  });
  ASSERT_TRUE(pull_in_scope(outbox::test::kBusiness).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"markers free", "gate locked", "other waited"}));
  EXPECT_FALSE(holds_apply_lock());
}

}  // namespace
}  // namespace belmo::sync::test
