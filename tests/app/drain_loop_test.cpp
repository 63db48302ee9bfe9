/*
 * Drives single drain passes, and the loop around them, with scripted steps in place of the real
 * queues. The fixture's lambdas log the order of the work steps and return whatever result the
 * test has stored, so a scenario is set through fields and read back from the order, the console
 * and the front-end events. The first three tests call a pass directly on their own thread. The
 * others run the loop on a second thread and wake it through process-wide signals, after marking
 * the outbox migration done and installing a session hook.
 */
#include "app/drain_loop.hpp"

#include "outbox/neighbours.hpp"
#include "runtime/drain_signal.hpp"
#include "runtime/hooks.hpp"
#include "shell/globals.hpp"
#include "shell/headless_shell.hpp"
#include "support/captured_output.hpp"
#include "support/eventually.hpp"
#include "support/settable_clock.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

namespace belmo::app {
namespace {

using namespace std::chrono_literals;

util::Instant at(std::string_view text) { return *util::parse_rfc3339(text); }

class DrainLoopTest : public ::testing::Test {
 protected:
  // Globals, signals, hooks and the pull flag outlive a test, so they are cleared first; app_ then
  // sets the globals up anew. The lambdas read the result fields when called, so a test may change
  // a result between two passes.
  void SetUp() override {
    shell::testing::reset_globals();
    runtime::testing::reset_signals();
    runtime::hooks::testing::reset_hooks();
    outbox::pull_requested().store(false);
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    steps_.drain_pending_sync = [this](const std::string&) -> std::expected<void, std::string> {
      order_ += "p";
      return pending_result_;
    };
    steps_.drain_outbox = [this]() -> std::expected<outbox::DrainPass, http::CommandError> {
      order_ += "o";
      ++passes_;
      // Runs after the count goes up, so the hook sees 1 during the first pass, and a pass that
      // throws here is still counted.
      if (on_drain_) on_drain_();
      return outbox_result_;
    };
    steps_.sync_now = [this]() -> std::expected<void, std::string> {
      order_ += "s";
      return {};
    };
    steps_.next_retry_at = [this] { return next_; };
  }
  // The session hook may refer to a local of the test body, so it must not stay installed once the
  // test is over.
  void TearDown() override { runtime::hooks::testing::reset_hooks(); }

  support::CapturedOutput out_;
  std::optional<support::TempAppDir> app_;
  DrainLoopSteps steps_;
  std::string order_;
  // Atomic because the loop's thread writes it while the test's thread reads it. order_ is plain:
  // it is compared only where the passes run on the test's own thread.
  std::atomic<int> passes_{0};
  std::function<void()> on_drain_;
  std::expected<void, std::string> pending_result_;
  std::expected<outbox::DrainPass, http::CommandError> outbox_result_;
  std::expected<std::optional<util::Instant>, http::CommandError> next_;
};

TEST_F(DrainLoopTest, ThePassChoosesItsSleepFromTheNextRetry) {
  belmo::test::ScopedClock clock(at("2025-06-01T12:00:00+00:00"));
  struct Case {
    std::expected<std::optional<util::Instant>, http::CommandError> next;
    std::optional<std::chrono::nanoseconds> timer;
    std::string line;
  };
  // The sleep is the next retry minus the fixed clock, with a floor of one second: 12:00:02.5
  // gives 2.5s, while 0.2s ahead and an hour overdue both give 1s. No retry at all means no timer,
  // and a failed lookup falls back to 60s.
  const std::vector<Case> cases = {
      {std::optional<util::Instant>{}, std::nullopt, "[ciclo] colas vacías; durmiendo hasta que haya trabajo"},
      {at("2025-06-01T12:00:45+00:00"), 45s, "[ciclo] nada listo; próximo reintento en 45s"},
      {at("2025-06-01T12:00:02.5+00:00"), 2500ms, "[ciclo] nada listo; próximo reintento en 2.5s"},
      {at("2025-06-01T12:00:00.2+00:00"), 1s, "[ciclo] nada listo; próximo reintento en 1s"},
      {at("2025-06-01T11:00:00+00:00"), 1s, "[ciclo] nada listo; próximo reintento en 1s"},
      {std::unexpected(http::CommandError::unknown()), 60s, "[ciclo] nada listo; próximo reintento en 60s"},
  };
  for (const Case& c : cases) {
    out_.clear();
    next_ = c.next;
    const DrainWait wait = run_drain_pass(steps_);
    EXPECT_EQ(wait.timer, c.timer) << c.line;
    EXPECT_NE(out_.out().find(c.line), std::string::npos) << out_.out();
  }
  // The failing lookup is the last case, so no later clear() can remove its message.
  EXPECT_NE(out_.err().find("No se pudo calcular el próximo reintento (Unknown), se revisa en 60s"), std::string::npos);
  // 299,998,765,000 ns is 299.998765000 s; the trailing zeros are dropped.
  EXPECT_EQ(wait_debug_text(std::chrono::nanoseconds(299'998'765'000)), "299.998765s");
}

TEST_F(DrainLoopTest, AFailingStepDoesNotStopTheOthersAndARequestedPullRunsOnce) {
  pending_result_ = std::unexpected(std::string("sync.sqlite no abre"));
  outbox_result_ = std::unexpected(http::CommandError::network());
  outbox::pull_requested().store(true);
  run_drain_pass(steps_);
  // Both drains failed, yet the pull still came after them.
  EXPECT_EQ(order_, "pos");
  EXPECT_NE(out_.err().find("Drenaje de pending_sync falló: sync.sqlite no abre"), std::string::npos);
  EXPECT_NE(out_.err().find("Drenaje de outbox falló: Network"), std::string::npos);
  EXPECT_NE(out_.out().find("[sync] disparado por: x-sync-seq detectó que otra caja escribió"), std::string::npos);
  // Two failed steps and a pull still add up to one event for the pass.
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 1u);
  run_drain_pass(steps_);
  EXPECT_EQ(order_, "pospo");  // the flag was taken: no second pull
}

// The front end hears of a pass only when the queue it shows may have
// changed: a pass that found nothing ready for it says nothing.
TEST_F(DrainLoopTest, OnlyAPassThatChangedTheQueueOrFailedTellsTheFrontEnd) {
  next_ = std::optional<util::Instant>{};
  outbox_result_ = outbox::DrainPass{.queue_changed = false};
  run_drain_pass(steps_);
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 0u);
  outbox_result_ = outbox::DrainPass{.queue_changed = true};
  run_drain_pass(steps_);
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 1u);
  // A failed drain carries no queue_changed to read, so it is announced as well. The counts add up
  // over the test: 0, 1, then 2.
  outbox_result_ = std::unexpected(http::CommandError::unknown());
  run_drain_pass(steps_);
  EXPECT_EQ(app_->shell()->count("sync-queue-changed"), 2u);
}

TEST_F(DrainLoopTest, WaitsSilentlyForASessionAndSignalsDuringAPassGiveExactlyOneMorePass) {
  std::atomic<bool> session{false};
  runtime::hooks::set_session_business_for_open([&]() -> std::optional<std::string> {
    if (session.load()) return std::string("biz-1");
    return std::nullopt;
  });
  runtime::mark_outbox_migration_done();
  next_ = std::optional<util::Instant>{};  // empty queue: sleep without a timer
  on_drain_ = [this] {
    if (passes_.load() == 1) {
      // Sent while the first pass is still running, before the loop sleeps. With no timer set, the
      // second pass can start only if a signal given during a pass is remembered.
      for (int i = 0; i < 3; ++i) runtime::signal_drain();
    }
  };
  std::thread loop([&] { run_drain_loop_passes(steps_, 2); });
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(passes_.load(), 0);
  EXPECT_EQ(out_.out(), "");  // nothing printed while there is no session

  session.store(true);
  // The session is stored before the signal, so the woken loop finds it when it asks the hook.
  runtime::signal_session();
  EXPECT_TRUE(support::eventually([&] { return passes_.load() >= 2; })) << "the woken pass never ran";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes_.load(), 2);  // three signals, one more pass, then asleep

  runtime::signal_drain();  // ends the second pass's sleep
  loop.join();
  EXPECT_EQ(passes_.load(), 2);
}

// A pass that throws (no memory for it) ends; the loop goes on with the next.
TEST_F(DrainLoopTest, APassThatThrowsIsReportedAndTheLoopGoesOn) {
  runtime::hooks::set_session_business_for_open([]() -> std::optional<std::string> { return std::string("biz-1"); });
  runtime::mark_outbox_migration_done();
  // The overdue retry also makes the sleep after the second pass a short timed one, so join()
  // returns without any signal.
  next_ = std::optional<util::Instant>{at("2000-01-01T00:00:00+00:00")};  // due: the next pass comes soon
  on_drain_ = [this] {
    if (passes_.load() == 1) throw std::bad_alloc();
  };
  std::thread loop([&] { run_drain_loop_passes(steps_, 2); });
  loop.join();
  // The pass that threw counts towards the limit of two; otherwise there would be three.
  EXPECT_EQ(passes_.load(), 2);
  EXPECT_TRUE(out_.wait_for_line(support::CapturedOutput::Stream::Err,
                                 "Una pasada del drenaje terminó con una excepción: std::bad_alloc"));
}

TEST_F(DrainLoopTest, ASleepWithoutATimerAlsoEndsWhenTheSessionChanges) {
  runtime::hooks::set_session_business_for_open([]() -> std::optional<std::string> { return std::string("biz-2"); });
  runtime::mark_outbox_migration_done();
  next_ = std::optional<util::Instant>{};
  std::thread loop([&] { run_drain_loop_passes(steps_, 1); });
  ASSERT_TRUE(support::eventually([&] { return passes_.load() == 1; }));
  // A business switch gives the session signal, not the drain signal: the
  // loop must still wake to serve the new business's queue.
  std::this_thread::sleep_for(100ms);
  // There is no timer and no drain signal here, so join() returns only because the session signal
  // ended the sleep.
  runtime::signal_session();
  loop.join();
  EXPECT_EQ(passes_.load(), 1);
}

}  // namespace
}  // namespace belmo::app
