/*
 * Exercises the process-wide signals that background loops sleep on: the drain signal, the session
 * signal and the end of the outbox migration. Giving the drain signal stores one wake for the loop
 * and also sends the queue-changed event to the UI, if the shell handle is set. The session wait
 * repeats its test of the business hook after each wake, while the migration wait stays open for
 * good once marked done. Timed variants return false when their deadline passes first.
 */
#include "runtime/drain_signal.hpp"

#include "runtime/hooks.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include "eventually.hpp"
#include "signals_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace belmo::runtime {
namespace {

using runtime_tests::eventually;
using runtime_tests::kLong;
using runtime_tests::kQuiet;

class DrainSignalTest : public runtime_tests::ProcessStateTest {};

TEST_F(DrainSignalTest, SignalsGivenWhileNobodyWaitsAmountToOneWake) {
  support::TempAppDir app({.init_globals = true});
  // Three signals send three events but leave a single stored wake: events are not merged, wakes
  // are.
  signal_drain();
  signal_drain();
  signal_drain();
  EXPECT_EQ(app.shell()->count("sync-queue-changed"), 3u);
  // The loop's next wait ends at once, once; the wait after it sleeps as usual.
  EXPECT_TRUE(drain_signal()->ticket().wait_for(std::chrono::nanoseconds(0)));
  EXPECT_FALSE(drain_signal()->ticket().wait_for(kQuiet));
}

TEST_F(DrainSignalTest, SignalGivenBeforeTheLoopWaitsEndsItsFirstWait) {
  signal_drain();
  std::atomic<bool> woke{false};
  std::thread loop([&] {
    auto signal = drain_signal();
    // kLong is only an upper bound: a stored wake ends the wait at once, and a lost one fails the
    // test instead of hanging it.
    woke = signal->ticket().wait_for(kLong);
  });
  loop.join();
  EXPECT_TRUE(woke.load());
}

TEST_F(DrainSignalTest, EmitBeforeTheShellHandleIsSetDoesNothingAndPrintsNothing) {
  // No TempAppDir exists here, so there is no shell to send to; that must not be reported as a
  // failed event.
  support::CapturedOutput output;
  emit_sync_queue_changed();
  signal_drain();
  EXPECT_EQ(output.out(), "");
  EXPECT_EQ(output.err(), "");
  // The drain signal itself was still given.
  EXPECT_TRUE(drain_signal()->ticket().wait_for(std::chrono::nanoseconds(0)));
}

TEST_F(DrainSignalTest, EmitSendsTheEventWithANullPayload) {
  support::TempAppDir app({.init_globals = true});
  emit_sync_queue_changed();
  const auto events = app.shell()->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "sync-queue-changed");
  EXPECT_TRUE(events[0].payload.is_null());
}

TEST_F(DrainSignalTest, ARefusedEventIsAYellowWarning) {
  support::TempAppDir app({.init_globals = true});
  support::CapturedOutput output;
  app.shell()->refuse_events("ventana cerrada");
  emit_sync_queue_changed();
  // The shell's reason is appended to the message, and the line goes to standard error alone.
  EXPECT_EQ(output.err(),
            util::log::render(util::log::Color::Yellow, "No se pudo avisar a la UI del cambio en la cola: ventana cerrada"));
  EXPECT_EQ(output.out(), "");
}

// A settable answer for session_business_for_open, counting its calls.
class SessionBusiness {
 public:
  SessionBusiness() {
    hooks::set_session_business_for_open([this] {
      // A unique_lock, so that it can be released before the test's callback runs. The callback
      // may call set(), which takes the same mutex; holding it here would deadlock.
      std::unique_lock lock(mutex_);
      const int call = ++calls_;
      std::optional<std::string> answer = business_;
      // Copied under the lock, since on_call() may replace the function once the lock is released.
      auto hook = on_call_;
      lock.unlock();
      if (hook) hook(call);  // runs after the answer was read, before it is returned
      return answer;
    });
  }
  void set(std::optional<std::string> business) {
    std::lock_guard lock(mutex_);
    business_ = std::move(business);
  }
  void on_call(std::function<void(int)> f) {
    std::lock_guard lock(mutex_);
    on_call_ = std::move(f);
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> business_;
  std::function<void(int)> on_call_;
  int calls_ = 0;
};

TEST_F(DrainSignalTest, SessionStoredBetweenTheTestAndTheAwaitEndsTheWait) {
  SessionBusiness session;
  // Right after the first test fails, the session arrives and the signal is
  // given, before the waiter awaits its ticket.
  session.on_call([&](int call) {
    // Acts on the first test only, so the second one cannot be helped by another signal.
    if (call == 1) {
      // Joining the thread makes sure that the session is stored and the signal given before the
      // hook returns its old, empty answer to the waiter.
      std::thread([&] {
        session.set("negocio-1");
        signal_session();
      }).join();
    }
  });
  EXPECT_TRUE(wait_for_business_session_until(std::chrono::steady_clock::now() + kLong));
  // Exactly two tests: the first got the empty answer, and the second, made because the early wake
  // was kept, found the session.
  EXPECT_EQ(session.calls(), 2);
}

TEST_F(DrainSignalTest, AWakeWithoutASessionOfTheOpenBusinessOnlyRepeatsTheTest) {
  SessionBusiness session;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    wait_for_business_session();
    done = true;
  });
  // Waits until the first test has been made, so the signal that follows must cause the second
  // one.
  ASSERT_TRUE(eventually([&] { return session.calls() == 1; }));
  // A session of another business: the hook still yields nothing.
  signal_session();
  ASSERT_TRUE(eventually([&] { return session.calls() == 2; }));
  // Gives a waiter that wrongly took the wake for a session the time to finish and be noticed.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(done.load());
  // The session must be stored before the signal: the other way round, the waiter could test too
  // early and go back to sleep with no further wake coming.
  session.set("negocio-1");
  signal_session();
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(DrainSignalTest, WithoutTheBusinessHookThereIsNoSession) {
  // With no hook set each test counts as no session, so the wait runs to its deadline and returns
  // false.
  EXPECT_FALSE(wait_for_business_session_until(std::chrono::steady_clock::now() + kQuiet));
}

TEST_F(DrainSignalTest, MigrationWaitReturnsAtOnceOnceDoneAndOtherwiseWhenTheJobEnds) {
  EXPECT_FALSE(outbox_migration_done());
  // Before the mark, the timed wait has to end by its deadline with false.
  EXPECT_FALSE(wait_for_outbox_migration_until(std::chrono::steady_clock::now() + kQuiet));
  std::atomic<int> waited{0};
  // One mark must release both waiters, the untimed and the timed one. Either thread may start
  // waiting before or after the mark, and both orders have to work.
  std::thread a([&] {
    wait_for_outbox_migration();
    ++waited;
  });
  std::thread b([&] {
    if (wait_for_outbox_migration_until(std::chrono::steady_clock::now() + kLong)) ++waited;
  });
  mark_outbox_migration_done();
  a.join();
  b.join();
  EXPECT_EQ(waited.load(), 2);
  EXPECT_TRUE(outbox_migration_done());
  wait_for_outbox_migration();  // returns at once
}

}  // namespace
}  // namespace belmo::runtime
