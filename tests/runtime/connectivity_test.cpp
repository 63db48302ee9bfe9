/*
 * Drives the process-wide connectivity state with replies, failures and unavailable marks, and
 * checks what the first reply after a bad or untested spell sets off. That catch-up clears the
 * refresh attempt, resets the channel failure counter, wakes the connectivity signal and, once the
 * shell handle is set, launches two more hooks. ReachableProbe stands in for the hooks and logs
 * their calls, so a full catch-up adds three entries and one without the shell handle adds one.
 */
#include "runtime/connectivity.hpp"

#include "runtime/hooks.hpp"
#include "support/temp_app_dir.hpp"

#include "eventually.hpp"
#include "signals_fixture.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace belmo::runtime {
namespace {

using runtime_tests::eventually;
using runtime_tests::kQuiet;

// Registers every hook that mark_backend_reachable calls and records, in
// order, what each saw.
class ReachableProbe {
 public:
  // The hooks keep a pointer to this object, so it must stay alive for as long as one of them can
  // still be called.
  ReachableProbe() {
    hooks::set_clear_refresh_attempt([this] {
      // The counter is read at the moment of the call, so the logged number shows whether this
      // step ran before or after the reset.
      add("clear_refresh_attempt (channel failures " + std::to_string(notice_channel_failures().load()) + ")");
    });
    hooks::set_request_session_confirmation([this](bool force) {
      add(std::string("request_session_confirmation force=") + (force ? "true" : "false"));
    });
    hooks::set_network_recovery_job([this](const std::string& label) { add("network_recovery_job " + label); });
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  void add(std::string call) {
    // Hooks may be called from launched jobs and from racing reply threads while the test polls
    // count().
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class ConnectivityTest : public runtime_tests::ProcessStateTest {};

TEST_F(ConnectivityTest, AtStartNothingHasEndedAndNothingIsOffline) {
  // Untested is a state of its own: no reply has come yet, but it does not count as offline.
  EXPECT_EQ(connectivity_state(), ConnectivityState::Untested);
  EXPECT_FALSE(is_offline());
  EXPECT_EQ(network_failure_count(), 0u);
}

TEST_F(ConnectivityTest, FirstReplyAfterStartRunsEveryStepInOrder) {
  support::TempAppDir app({.init_globals = true});
  ReachableProbe probe;
  notice_channel_failures() = 4;
  // The ticket is taken before the reply, so the zero-length wait further down succeeds only if
  // the wake was given by the time note_backend_answer returned.
  auto channel_wait = connectivity_signal()->ticket();

  note_backend_answer(kReplyReachableLabel);

  EXPECT_EQ(connectivity_state(), ConnectivityState::Online);
  EXPECT_EQ(notice_channel_failures().load(), 0u);
  EXPECT_TRUE(channel_wait.wait_for(std::chrono::nanoseconds(0)));
  // The last two hooks may still be running after the call returns, so the test polls for the
  // third entry before it compares the order.
  ASSERT_TRUE(eventually([&] { return probe.count() == 3; }));
  // The logged 4 proves that the refresh attempt is cleared while the old counter still stands;
  // the reset to 0 comes after it.
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{
                               "clear_refresh_attempt (channel failures 4)",
                               "request_session_confirmation force=true",
                               "network_recovery_job primera respuesta del servidor tras fallos de red",
                           }));
}

TEST_F(ConnectivityTest, ReplyBeforeTheShellHandleIsSetRunsOnlyTheFirstThreeSteps) {
  // No TempAppDir is created here, so the shell handle stays unset.
  ReachableProbe probe;
  notice_channel_failures() = 2;
  auto channel_wait = connectivity_signal()->ticket();

  note_backend_answer(kNoticeChannelReachableLabel);

  EXPECT_EQ(notice_channel_failures().load(), 0u);
  EXPECT_TRUE(channel_wait.wait_for(std::chrono::nanoseconds(0)));
  std::this_thread::sleep_for(kQuiet);  // a launched job would have run by now
  EXPECT_EQ(probe.calls(), (std::vector<std::string>{"clear_refresh_attempt (channel failures 2)"}));
}

TEST_F(ConnectivityTest, OnlyTheFirstOfManyRepliesAfterAFailureCatchesUp) {
  support::TempAppDir app({.init_globals = true});
  ReachableProbe probe;
  note_backend_answer(kReplyReachableLabel);
  ASSERT_TRUE(eventually([&] { return probe.count() == 3; }));

  // record_network_failure returns the count before this failure: 0 here, 1 for the next one, and
  // network_failure_count() ends at 2.
  EXPECT_EQ(record_network_failure(), 0u);
  EXPECT_TRUE(is_offline());
  // The first of these ten replies turns the state online again and catches up; the other nine
  // find it online already, so the total goes from 3 to 6.
  for (int i = 0; i < 10; ++i) note_backend_answer(kReplyReachableLabel);
  ASSERT_TRUE(eventually([&] { return probe.count() == 6; }));

  // Replies racing from many threads after a new failure: still once.
  EXPECT_EQ(record_network_failure(), 1u);
  // Eight threads send 50 replies each. Of these 400 only one may win the change to online, which
  // makes the total 9.
  std::vector<std::thread> replies;
  for (int i = 0; i < 8; ++i) {
    replies.emplace_back([] {
      for (int j = 0; j < 50; ++j) note_backend_answer(kReplyReachableLabel);
    });
  }
  for (auto& t : replies) t.join();
  ASSERT_TRUE(eventually([&] { return probe.count() == 9; }));
  // A second catch-up could still be on its way when the count reaches 9, so the test waits and
  // counts again.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(probe.count(), 9u);
  EXPECT_EQ(network_failure_count(), 2u);
}

TEST_F(ConnectivityTest, UnavailableRepliesGoOfflineWithoutCountingAFailure) {
  ReachableProbe probe;
  note_backend_answer(kReplyReachableLabel);
  // Without the shell handle a catch-up is the single direct hook call, so the count can be read
  // at once without polling.
  ASSERT_EQ(probe.count(), 1u);
  mark_backend_unavailable();
  mark_backend_unavailable();
  EXPECT_TRUE(is_offline());
  EXPECT_EQ(network_failure_count(), 0u);
  // Being unavailable leaves the failure count at 0, yet the next reply must still catch up, so
  // the catch-up cannot depend on that count.
  note_backend_answer(kReplyReachableLabel);
  EXPECT_EQ(probe.count(), 2u);
  EXPECT_FALSE(is_offline());
}

TEST_F(ConnectivityTest, AReplyAndAChannelConnectionAfterOneFailureCatchUpOnce) {
  ReachableProbe probe;
  record_network_failure();
  note_backend_answer(kReplyReachableLabel);
  // The two labels share one state: the reply has already brought it online, so the channel's
  // answer finds nothing left to do.
  note_backend_answer(kNoticeChannelReachableLabel);
  EXPECT_EQ(probe.count(), 1u);
}

TEST_F(ConnectivityTest, EveryStepIsSkippedQuietlyWhileItsHookIsUnset) {
  support::TempAppDir app({.init_globals = true});
  // No probe is registered, yet the wake and the change to Online must happen all the same.
  auto channel_wait = connectivity_signal()->ticket();
  note_backend_answer(kReplyReachableLabel);
  EXPECT_TRUE(channel_wait.wait_for(std::chrono::nanoseconds(0)));
  EXPECT_EQ(connectivity_state(), ConnectivityState::Online);
}

}  // namespace
}  // namespace belmo::runtime
