// The switch lock and its runners: nesting in one task, the refusal of a
// switch from a reader, fairness between a waiting switch and later readers,
// and the waiting count restored on every path.
#include "scope_fixture.hpp"

#include "http/business_identity.hpp"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace belmo::scope::test {
namespace {

// Runs `fn` on a thread of its own with a fresh task context.
std::thread as_task(std::function<void()> fn) {
  // The context is created inside the new thread, so markers set by one task are not seen by
  // another. The caller has to join the returned thread before it is destroyed, or the program
  // terminates.
  return std::thread([fn = std::move(fn)] {
    runtime::TaskContextScope fresh;
    fn();
  });
}

// These tests need only the lock and the console, so they do without the settings, session and
// backend of the larger fixture.
struct LockTest : ::testing::Test {
  void SetUp() override { support_out.emplace(); }
  void TearDown() override {
    // Each test ends by checking both counts: the runners' own count of waiting switches and the
    // lock's count of queued tasks, which includes readers. A path that forgets to lower one fails
    // here.
    EXPECT_EQ(switches_waiting().load(), 0u);
    EXPECT_EQ(business_switch_lock().waiting(), 0u);
  }
  std::optional<support::CapturedOutput> support_out;
};

TEST_F(LockTest, NestedReadersTakeTheLockOnceAndRunWhileASwitchWaits) {
  Gate release;
  std::promise<void> holding;
  std::atomic<bool> inner_ran{false};
  std::thread reader = as_task([&] {
    with_switch_read_lock([&] {
      EXPECT_EQ(local_value(kHoldsSwitchRead), false);
      // Set from inside the read side, so the writer below starts only once the lock is really
      // held.
      holding.set_value();
      release.wait();
      // A switch now waits: a second acquire would queue behind it for ever.
      run_in_business_scope("b1", [&] {
        // The task's marker tells this runner that the read side is already held, so it runs the
        // work without queueing.
        with_switch_read_lock([&] { inner_ran = true; });
        EXPECT_EQ(local_value(http::kScopeBusiness), "b1");
      });
      EXPECT_FALSE(http::kScopeBusiness.has_value());
    });
    EXPECT_FALSE(kHoldsSwitchRead.has_value());
  });
  holding.get_future().wait();
  std::atomic<bool> switched{false};
  std::thread writer = as_task([&] {
    auto done = with_switch_write_lock([&] {
      switched = true;
      return 1;
    });
    EXPECT_EQ(done, 1);
  });
  // The gate opens only after the switch is counted as waiting; otherwise the nested read might
  // run with no switch in the queue and prove nothing.
  ASSERT_TRUE(eventually([] { return switches_waiting().load() == 1; }));
  release.open();
  reader.join();
  writer.join();
  EXPECT_TRUE(inner_ran);
  EXPECT_TRUE(switched);
}

TEST_F(LockTest, RunnersInsideASwitchRunAtOnceAndQuietly) {
  std::thread task = as_task([] {
    // Inside a switch the marker is true, and both runners then call their work directly. Taking
    // either side again would make the task wait for itself.
    auto outer = with_switch_write_lock([] {
      EXPECT_EQ(local_value(kHoldsSwitchRead), true);
      const int read = with_switch_read_lock([] { return 7; });
      auto inner = with_switch_write_lock([] { return std::string("inner"); });
      EXPECT_EQ(inner, std::string("inner"));
      // The count covers switches that wait, not one that runs: the outer switch has already left
      // it and the inner one never joined.
      EXPECT_EQ(switches_waiting().load(), 0u);
      return read;
    });
    EXPECT_EQ(outer, 7);
    EXPECT_FALSE(kHoldsSwitchRead.has_value());
  });
  task.join();
  EXPECT_TRUE(support_out->err().empty());
}

TEST_F(LockTest, ASwitchAskedByAReaderIsRefusedWithoutWaiting) {
  std::thread task = as_task([] {
    // A reader that waited for the write side would wait for its own read hold to end, so the
    // runner refuses at once instead.
    with_switch_read_lock([] {
      bool ran = false;
      auto refused = with_switch_write_lock([&] { ran = true; });
      EXPECT_FALSE(ran);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error(), http::CommandError::business_changed());
      // The refusal must come before the count is raised, and the marker must still say that the
      // read side is held, as the reader carries on.
      EXPECT_EQ(switches_waiting().load(), 0u);
      EXPECT_EQ(local_value(kHoldsSwitchRead), false);
    });
  });
  task.join();
  EXPECT_EQ(support_out->plain_lines(support::CapturedOutput::Stream::Err),
            std::vector<std::string>{"[negocio] cambio de negocio pedido desde una tarea que ya tiene el candado de "
                                     "lectura; se rechaza el cambio"});
}

TEST_F(LockTest, TheWriteRunnerPassesTheWorksOwnErrorThrough) {
  std::thread task = as_task([] {
    // Work that itself returns an expected is not wrapped a second time: its network error comes
    // out as the runner's own error, the same way a refusal would.
    std::expected<void, http::CommandError> out =
        with_switch_write_lock([]() -> std::expected<void, http::CommandError> {
          return std::unexpected(http::CommandError::network());
        });
    EXPECT_EQ(out.error(), http::CommandError::network());
  });
  task.join();
}

TEST_F(LockTest, AWaitingSwitchHoldsBackALaterReader) {
  // The readers and the switch append from different threads, so the list has its own mutex, apart
  // from the lock under test.
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  Gate release_first;
  std::promise<void> holding;
  std::thread first = as_task([&] {
    with_switch_read_lock([&] {
      holding.set_value();
      release_first.wait();
      // Noted before the read side is given back, so the switch cannot get in ahead of it.
      note("first reader");
    });
  });
  holding.get_future().wait();
  std::thread writer = as_task([&] { (void)with_switch_write_lock([&] { note("switch"); }); });
  // The switch must be in the queue before the second reader starts, or that reader could rightly
  // share the read side with the first.
  ASSERT_TRUE(eventually([] { return business_switch_lock().waiting() == 1; }));
  std::thread second = as_task([&] { with_switch_read_lock([&] { note("second reader"); }); });
  // Waiting readers count too: the switch is one and the second reader makes two.
  ASSERT_TRUE(eventually([] { return business_switch_lock().waiting() == 2; }));
  // Gives the second reader time to run wrongly before the list is checked for being empty.
  std::this_thread::sleep_for(kQuiet);
  {
    std::lock_guard lock(order_mutex);
    EXPECT_TRUE(order.empty());  // the read side is held, yet the second reader waits
  }
  release_first.open();
  first.join();
  writer.join();
  second.join();
  // The queue is served in order of arrival: the switch goes before the reader that came after it.
  EXPECT_EQ(order, (std::vector<std::string>{"first reader", "switch", "second reader"}));
}

TEST_F(LockTest, MarkersAndCountsAreRestoredWhenTheWorkThrows) {
  std::thread task = as_task([] {
    // This runner sets the origin, the scope and the read marker; the exception has to undo all
    // three on its way out.
    EXPECT_THROW(run_with_origin_business(std::string(" b1 "),
                                          []() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(kHoldsSwitchRead.has_value());
    EXPECT_FALSE(http::kScopeBusiness.has_value());
    EXPECT_FALSE(http::kOriginBusiness.has_value());
    EXPECT_THROW((void)with_switch_write_lock([]() -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    EXPECT_FALSE(kHoldsSwitchRead.has_value());
  });
  task.join();
  // The lock was given back both times: a switch is granted at once.
  EXPECT_TRUE(business_switch_lock().try_write_for(std::chrono::seconds(5)).has_value());
}

TEST_F(LockTest, ASwitchThatGivesUpWaitingLeavesNoTrace) {
  Gate release;
  std::promise<void> holding;
  std::thread reader = as_task([&] {
    with_switch_read_lock([&] {
      holding.set_value();
      release.wait();
    });
  });
  holding.get_future().wait();
  // The waiting count is raised for as long as `waiting` lives. The attempt gives up after 40 ms
  // because the reader still holds the lock, and leaving the function lowers the count.
  std::thread quitter = as_task([] {
    detail::WaitingSwitch waiting;
    EXPECT_EQ(switches_waiting().load(), 1u);
    EXPECT_FALSE(business_switch_lock().try_write_for(kQuiet).has_value());
  });
  quitter.join();
  // Checked while the reader still holds the lock, so the count fell because the switch gave up
  // and not because it was granted.
  EXPECT_EQ(switches_waiting().load(), 0u);
  release.open();
  reader.join();
  EXPECT_TRUE(business_switch_lock().try_write_for(std::chrono::seconds(5)).has_value());
}

// `scope_set` says whether the origin must also become the scope business. Only a missing origin
// leaves it unset; a blank one still counts as given.
struct OriginCase {
  const char* name;
  std::optional<std::string> origin;
  bool scope_set;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

// Inherits the checks on the waiting counts, so they run after each origin case as well.
class OriginTest : public LockTest, public ::testing::WithParamInterface<OriginCase> {};

TEST_P(OriginTest, TheOriginDecidesTheScopeBusiness) {
  const OriginCase c = GetParam();
  std::thread task = as_task([&] {
    run_with_origin_business(c.origin, [&] {
      // The marker's value is itself optional. In the "none" case the outer layer is present and
      // the inner one is empty: an origin was recorded, and it is no business.
      EXPECT_EQ(local_value(http::kOriginBusiness), std::optional<std::optional<std::string>>(c.origin));
      EXPECT_EQ(local_value(kHoldsSwitchRead), false);
      EXPECT_EQ(http::kScopeBusiness.has_value(), c.scope_set);
      EXPECT_EQ(local_value(http::kScopeBusiness), c.scope_set ? c.origin : std::nullopt);  // untrimmed
      // Without a scope business every token passes; with one only its own.
      EXPECT_EQ(http::token_matches_scope(std::nullopt), !c.scope_set);
      // With the scope " b1 " the token's "b1" matches, so the comparison ignores the padding;
      // with the scope "  " it does not match.
      EXPECT_EQ(http::token_matches_scope(std::string("b1")), !c.scope_set || c.origin == " b1 ");
    });
  });
  task.join();
}

INSTANTIATE_TEST_SUITE_P(Origins, OriginTest,
                         ::testing::Values(OriginCase{"none", std::nullopt, false},
                                           OriginCase{"padded", std::string(" b1 "), true},
                                           OriginCase{"blank", std::string("  "), true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace belmo::scope::test
