/*
 * Checks how the sync code reacts to sequence numbers and events that come back with replies. A
 * number either moves the stored cursor, is ignored, or asks for a pull, which shows as three
 * effects together: the pull request, a wake-up on the drain signal and a sync-queue-changed
 * event. Some tests call note_write_seq directly, while others install it as the listener and send
 * scripted backend replies through the HTTP client. Reading the pull request or the wake-up
 * consumes it, so the table loops empty both before each row. The rest covers the delayed pull and
 * the events attached to a write reply.
 */
#include "sync/sequence_observation.hpp"

#include "outbox/outbox_fixture.hpp"

#include "config/config_toml.hpp"
#include "config/store.hpp"
#include "http/reply_reader.hpp"
#include "http/typed_requests.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "records/sync_reply.hpp"
#include "runtime/drain_signal.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace belmo::sync::test {
namespace {

using namespace std::chrono_literals;
using Range = std::optional<std::pair<std::int64_t, std::int64_t>>;
using Cap = outbox::SequenceCapability;
using Stream = util::log::Stream;

// The two extremes build the row whose distance from cursor to seq does not fit: kMax - (kMin + 1)
// is 2^64 - 2, so a plain signed subtraction would overflow. The range there starts right after
// the cursor but ends at kMin + 4, far from seq, so a pull is expected.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

class SequenceObservationTest : public outbox::test::OutboxTest {
 protected:
  // The resets come after the base setup, so a test starts with capability Unknown and with no
  // earlier run of cursor moves to influence when the settings are saved.
  void SetUp() override {
    OutboxTest::SetUp();
    outbox::testing::reset_capabilities();
    testing::reset_sequence_observation();
  }
  // Background work is settled first, while the fixture it may use still exists. The empty
  // listener then keeps whatever a test hooked into the HTTP layer from being called by a later
  // one.
  void TearDown() override {
    settle_background_work();
    http::set_write_seq_listener({});
    testing::reset_sequence_observation();
    outbox::testing::reset_capabilities();
    OutboxTest::TearDown();
  }

  // An empty optional stands for a business that has no cursor yet, a case in which note_write_seq
  // must neither create one nor ask for a pull.
  void set_cursor(std::optional<std::int64_t> cursor) {
    change_settings([&](config::Config& c) { c.sync_seq = cursor; });
  }
  static std::optional<std::int64_t> cursor() { return config::config_snapshot().sync_seq; }
  // Whether the drain signal holds a wake-up (consumes it).
  static bool drain_woken() { return runtime::drain_signal()->ticket().wait_for(0ms); }
  // Counts from the start of the test, so callers that loop compare it with a value taken before
  // the step.
  std::size_t queue_changed() { return events("sync-queue-changed").size(); }
};

// ---- note_write_seq ----

struct SeqCase {
  const char* name;
  std::optional<std::int64_t> cursor;
  std::int64_t seq;
  // First sequence number and count: {101, 3} covers 101, 102 and 103.
  Range written;
  std::optional<std::int64_t> cursor_after;
  // Stands for all three effects of a pull request at once: the flag, the wake-up and one more
  // event.
  bool pull;
};

// The cursor moves only if the range starts at cursor + 1 and its last number, first + count - 1,
// equals seq. With cursor 100 and seq 103, {101, 3} ends at 103 and moves it, while {102, 2}
// leaves 101 to another writer and asks for a pull. A seq at or below the cursor, or a missing
// cursor, changes nothing.
TEST_F(SequenceObservationTest, TheCursorMovesOverOwnEventsAndAnythingElseBeyondItAsksForAPull) {
  const std::vector<SeqCase> cases = {
      {"own events right after the cursor", 100, 103, Range{{101, 3}}, 103, false},
      {"a single own event", 100, 101, Range{{101, 1}}, 101, false},
      {"another writer before ours", 100, 103, Range{{102, 2}}, 100, true},
      {"range that ends before seq", 100, 103, Range{{101, 2}}, 100, true},
      {"range that overshoots seq", 100, 103, Range{{101, 4}}, 100, true},
      {"no range", 100, 103, std::nullopt, 100, true},
      {"count zero", 100, 103, Range{{101, 0}}, 100, true},
      {"negative count", 100, 103, Range{{101, -1}}, 100, true},
      {"seq equal to the cursor", 100, 100, Range{{100, 1}}, 100, false},
      {"seq below the cursor", 100, 90, std::nullopt, 100, false},
      {"no cursor, high seq", std::nullopt, 5000, Range{{1, 5000}}, std::nullopt, false},
      {"no cursor, no range", std::nullopt, 5000, std::nullopt, std::nullopt, false},
      {"span beyond 64 bits", kMin + 1, kMax, Range{{kMin + 2, 3}}, kMin + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_cursor(c.cursor);
    // Without this reset, a row with a range would leave Supported behind and the next row without
    // one could not show Unknown.
    outbox::testing::reset_capabilities();
    (void)outbox::take_pull_requested();
    (void)drain_woken();
    const std::size_t events_before = queue_changed();

    note_write_seq(c.seq, c.written);

    EXPECT_EQ(cursor(), c.cursor_after);
    EXPECT_EQ(outbox::take_pull_requested(), c.pull);
    EXPECT_EQ(drain_woken(), c.pull);
    EXPECT_EQ(queue_changed() - events_before, c.pull ? 1u : 0u);
    // Only a range says the server speaks the sequence protocol here.
    EXPECT_EQ(outbox::sequence_capability(), c.written ? Cap::Supported : Cap::Unknown);
  }
}

// The scripted triple is seq, first and count, so (103, 101, 3) continues a cursor of 100 exactly.
TEST_F(SequenceObservationTest, RepliesOfTheBackendReachTheCursorThroughTheInstalledListener) {
  outbox::install_sequence_capability_listener(&note_write_seq);
  set_cursor(100);
  auto get = [&] { return http::api_get<nlohmann::json>(base(), "probe", std::nullopt, true); };

  backend_.script("GET", "probe").status(200).body("{}").sequence(103, 101, 3).once();
  ASSERT_TRUE(get());
  EXPECT_EQ(cursor(), 103);
  EXPECT_FALSE(outbox::take_pull_requested());
  EXPECT_EQ(queue_changed(), 0u);

  // An error status is observed too; another till's write asks for a pull.
  backend_.script("GET", "probe").status(500).body("{}").sequence(110, 108, 3).once();
  // The range 108 to 110 leaves 104 to 107 unexplained after cursor 103, so the cursor stays and a
  // pull is asked for.
  EXPECT_FALSE(get());
  EXPECT_EQ(cursor(), 103);
  EXPECT_TRUE(outbox::take_pull_requested());
  EXPECT_EQ(queue_changed(), 1u);

  // A reply with no range at all still marks the backend sequence-capable.
  outbox::testing::reset_capabilities();
  backend_.script("GET", "probe").status(200).body("{}").sequence(103).once();
  ASSERT_TRUE(get());
  // The capability was reset just before, so Supported can only come from this reply. Its seq
  // equals the cursor, which is why no pull follows.
  EXPECT_EQ(outbox::sequence_capability(), Cap::Supported);
  EXPECT_FALSE(outbox::take_pull_requested());
}

// A reply read while a holder is open marks the capability at once but
// reaches the cursor only when told: with the notes' answer the holder read
// (which stands for the table), or without one, the notes read then.
TEST_F(SequenceObservationTest, AHeldReplyReachesTheCursorWhenToldWithItsHoldersAnswer) {
  outbox::install_sequence_capability_listener(&note_write_seq);
  struct Case {
    const char* name;
    bool note_stored;
    std::optional<bool> told;  // none: the holder ends untold
    // True means the cursor ends at 101 without a pull; false means it stays at 100 and a pull is
    // requested.
    bool moves;
  };
  // Rows two and three set the told answer against the table to show that the answer wins. Only
  // the untold rows let the stored note decide.
  const std::vector<Case> cases = {
      {"told none", false, false, true},
      {"told some, whatever the table holds", false, true, false},
      {"told none, whatever the table holds", true, false, true},
      {"untold, a note stored", true, std::nullopt, false},
      {"untold, no note", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty table, since a note left by an earlier row would change the
    // untold outcome.
    exec("DELETE FROM remote_change_notes");
    if (c.note_stored) exec("INSERT INTO remote_change_notes (entity, seq) VALUES ('product:p1', 50)");
    set_cursor(100);
    outbox::testing::reset_capabilities();
    (void)outbox::take_pull_requested();
    {
      // The inner block ends the holder's life before the final checks; for the untold rows that
      // end is what releases the held number.
      outbox::HeldWriteSeq held;
      // Sequence 101 follows cursor 100 directly, so without noted changes it would move the
      // cursor. Only the notes can hold it back here.
      backend_.script("GET", "probe").status(200).body("{}").sequence(101, 101, 1).once();
      ASSERT_TRUE(http::api_get<nlohmann::json>(base(), "probe", std::nullopt, true));
      EXPECT_EQ(outbox::sequence_capability(), Cap::Supported);
      EXPECT_EQ(cursor(), 100);
      EXPECT_FALSE(outbox::take_pull_requested());
      if (c.told) held.tell(*c.told);
      EXPECT_EQ(outbox::remote_changes_noted_told(), std::nullopt) << "the answer lives only while it is told";
    }
    EXPECT_EQ(cursor(), c.moves ? 101 : 100);
    EXPECT_EQ(outbox::take_pull_requested(), !c.moves);
  }
}

TEST_F(SequenceObservationTest, ARunOfOwnWritesSavesTheSettingsOnceAndLeavesTheRestForTheNextSave) {
  set_cursor(100);
  // Reads and parses the settings file again on each call, so it shows what is on disk and not the
  // settings in memory. Text that does not parse gives no cursor.
  auto stored = [] {
    std::ifstream in(config::config_path().path);
    std::stringstream text;
    text << in.rdbuf();
    auto read = config::config_from_toml(text.str());
    return read ? read->sync_seq : std::nullopt;
  };

  note_write_seq(101, Range{{101, 1}});
  EXPECT_EQ(stored(), 101);  // the first move of a run is saved at once
  note_write_seq(103, Range{{102, 2}});
  note_write_seq(104, Range{{104, 1}});
  // Memory and disk differ here on purpose: the snapshot already says 104 while the file still
  // holds 101.
  EXPECT_EQ(cursor(), 104);
  EXPECT_EQ(stored(), 101);  // the next ones wait for a save
  config::save_unsaved_changes();
  EXPECT_EQ(stored(), 104);
}

// ---- the delayed pull ----

TEST_F(SequenceObservationTest, OneDelayedPullIsPendingAtATimeAndItClearsTheFlagBeforePulling) {
  // Atomics, because the pass writes them in the background while the test polls. The flag starts
  // true and the time at -1, so the expected values can only come from a pass that ran.
  std::atomic<int> runs{0};
  std::atomic<bool> flag_during_pass{true};
  const auto started = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> ran_after_ms{-1};
  PullPass pass = [&]() -> std::expected<void, std::string> {
    ran_after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                       .count();
    flag_during_pass = pull_scheduled().load();
    ++runs;
    return {};
  };

  schedule_pull_after_window(30ms, pass);
  EXPECT_TRUE(pull_scheduled().load());
  // While one pull is pending, further calls add no run and do not bring it forward, not even with
  // a zero window.
  schedule_pull_after_window(30ms, pass);
  schedule_pull_after_window(0ms, pass);
  ASSERT_TRUE(support::eventually([&] { return runs.load() > 0; }, 5s));
  // Settling before counting gives a wrongly scheduled second or third run the chance to show up.
  settle_background_work();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(flag_during_pass.load());
  // The first window of 30 ms leaves 50 ms of this bound for the margin, so a pull rescheduled by
  // the 0 ms call could fall short of it.
  EXPECT_GE(ran_after_ms.load(), 80);  // the rest of the window plus the margin
  EXPECT_FALSE(pull_scheduled().load());

  // Once it has started, a new window schedules the next one.
  schedule_pull_after_window(0ms, pass);
  ASSERT_TRUE(support::eventually([&] { return runs.load() == 2; }, 5s));
}

TEST_F(SequenceObservationTest, AFailedDelayedPullIsReportedOnTheErrorStream) {
  std::atomic<bool> ran{false};
  schedule_pull_after_window(0ms, [&]() -> std::expected<void, std::string> {
    ran = true;
    return std::unexpected(std::string("Network"));
  });
  // Waiting for the line also orders the checks, since the pass sets ran before it returns the
  // error that gets reported.
  ASSERT_TRUE(output().wait_for_line(Stream::Err, "[sync] bajada agendada tras la ventana anti-rebote falló: Network"));
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(output().out().find("anti-rebote") == std::string::npos);
}

// ---- write-reply piggy-back ----

records::SyncResponse page(std::optional<std::size_t> events, bool is_synced) {
  records::SyncResponse sync;
  sync.is_synced = is_synced;
  // No value leaves the list absent, while 0 makes it present but empty; the cases need both
  // shapes.
  if (events) {
    sync.data.emplace();
    for (std::size_t i = 0; i < *events; ++i) {
      records::Event e;
      e.id = "ev-" + std::to_string(i);
      sync.data->push_back(std::move(e));
    }
  }
  return sync;
}

struct PiggybackCase {
  const char* name;
  std::optional<records::SyncResponse> sync;
  const char* line;  // none: nothing happens
};

// Only a non-empty event list counts. The isSynced value is copied into the console line but does
// not decide: one event with isSynced=true still asks for a pull, and an empty list with false
// does not.
TEST_F(SequenceObservationTest, OnlyEventsInTheSyncMemberOfAWriteReplyAskForAPull) {
  const std::vector<PiggybackCase> cases = {
      {"no sync member", std::nullopt, nullptr},
      {"no event list, synced", page(std::nullopt, true), nullptr},
      {"empty event list, synced", page(0, true), nullptr},
      {"empty event list, not synced", page(0, false), nullptr},
      {"three events",
       page(3, false),
       "[sync] piggyback: 3 evento(s) / isSynced=false pegados a una escritura propia; se pide una bajada"},
      {"one event, synced",
       page(1, true),
       "[sync] piggyback: 1 evento(s) / isSynced=true pegados a una escritura propia; se pide una bajada"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks below compare the whole output, so lines from the previous row must be gone.
    output().clear();
    (void)outbox::take_pull_requested();
    (void)drain_woken();
    const std::size_t events_before = queue_changed();

    outbox::handle_write_piggyback(c.sync);

    const bool pull = c.line != nullptr;
    EXPECT_EQ(outbox::take_pull_requested(), pull);
    EXPECT_EQ(drain_woken(), pull);
    EXPECT_EQ(queue_changed() - events_before, pull ? 1u : 0u);
    if (pull) {
      // The plain lines carry no colour codes, so the colour is looked up separately in the raw
      // output.
      EXPECT_EQ(output().plain_lines(Stream::Out), std::vector<std::string>{c.line});
      EXPECT_NE(output().out().find("\x1b[35m"), std::string::npos) << "the line is magenta";
    } else {
      EXPECT_EQ(output().out(), "");
    }
  }
}

// Each reply prints its own line and emits its own event, but the request is a flag and not a
// counter: the first take clears it and the second finds nothing.
TEST_F(SequenceObservationTest, TwoWriteRepliesWithEventsBeforeTheDrainLoopRunsGiveOnePull) {
  outbox::handle_write_piggyback(page(2, false));
  outbox::handle_write_piggyback(page(1, false));
  EXPECT_EQ(output().plain_lines(Stream::Out).size(), 2u);
  EXPECT_EQ(queue_changed(), 2u);
  EXPECT_TRUE(outbox::take_pull_requested());
  EXPECT_FALSE(outbox::take_pull_requested());
}

}  // namespace
}  // namespace belmo::sync::test
