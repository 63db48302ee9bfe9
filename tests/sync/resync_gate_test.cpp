// The full resynchronisation gate: the server's cursor taken over before
// anything else, prune decided from the request or the pending flag, one run
// at a time, the skip after another run succeeded, the back-off wait, the
// outbox suppressed for the run, and the outcome recorded in the cursor.
// The run itself is replaced by a stand-in that records what it was given.

#include "config/store.hpp"
#include "outbox/outbox_fixture.hpp"
#include "outbox/queue.hpp"
#include "sync/resync/gate.hpp"
#include "sync/resync/run.hpp"
#include "sync/runner_state.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace belmo::sync::resync {
namespace {

using util::log::Color;
using util::log::Stream;

constexpr const char* kSkipped = "Full resync: omitido, otra corrida ya trajo el catálogo";
constexpr const char* kStart = "Full resync: trayendo catálogo completo por REST (D3.3)";
constexpr const char* kPruneTail = " con poda de lo que ya no existe en el servidor";
constexpr const char* kSalesFailed =
    "Full resync: no se pudieron traer las ventas; el bootstrap no se da por hecho y se rehace en la próxima pasada";
constexpr const char* kBusinessChanged =
    "Full resync: la sesión cambió de negocio a mitad del bootstrap; se retoma cuando vuelva a estar alineada";

// What the stand-in saw of one run.
struct SeenRun {
  std::string business;
  bool prune = false;
  bool suppressed = false;
  std::optional<std::int64_t> sync_seq;
  std::optional<bool> bootstrapped;
};

class ResyncGateTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    sales_bootstrap_failed().store(false);
    testing::replace_full_resync_run([this](const std::string& business, bool prune) {
      const config::Config c = config::config_snapshot();
      {
        std::lock_guard lock(mutex_);
        runs_.push_back({business, prune, outbox::outbox_suppressed(), c.sync_seq, c.bootstrapped});
      }
      return run_result_(business, prune);
    });
  }
  void TearDown() override {
    testing::replace_full_resync_run({});
    sales_bootstrap_failed().store(false);
    OutboxTest::TearDown();
  }

  void set_cursor(std::optional<std::int64_t> seq, bool bootstrapped, std::optional<bool> prune_pending = {}) {
    change_settings([&](config::Config& c) {
      c.sync_seq = seq;
      c.bootstrapped = bootstrapped;
      c.resync_prune_pending = prune_pending;
    });
  }
  static void gate(std::optional<std::int64_t> cursor, bool resync) {
    run_full_resync_if_due(FullResyncRequest{cursor, outbox::test::kBusiness, resync});
  }
  std::vector<SeenRun> runs() {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  // Whether the stream holds `text` as a whole line in `color`.
  bool has_line(Stream stream, Color color, const std::string& text) {
    const std::string rendered = util::log::render(color, text);
    const std::string wanted = rendered.substr(0, rendered.find_last_not_of("\r\n") + 1);
    for (const auto& line : output().lines(stream)) {
      if (line == wanted) return true;
    }
    return false;
  }

  std::function<bool(const std::string&, bool)> run_result_ = [](const std::string&, bool) { return true; };

 private:
  std::mutex mutex_;
  std::vector<SeenRun> runs_;
};

// A page's cursor is taken over (raised, never lowered) and bootstrapped
// reset before the run; a requested resync prunes and, once it succeeded,
// leaves nothing pending.
TEST_F(ResyncGateTest, TakesOverThePageCursorAndPrunesOnAResyncRequest) {
  struct Case {
    std::int64_t stored;
    std::int64_t page;
    std::int64_t expected;
  };
  for (const Case& c : {Case{400, 900, 900}, Case{1000, 900, 1000}}) {
    SCOPED_TRACE(c.stored);
    set_cursor(c.stored, true, true);
    const auto before = runs().size();
    gate(c.page, true);

    ASSERT_EQ(runs().size(), before + 1);
    const SeenRun seen = runs().back();
    EXPECT_EQ(seen.business, outbox::test::kBusiness);
    EXPECT_TRUE(seen.prune);
    EXPECT_TRUE(seen.suppressed);
    EXPECT_EQ(seen.sync_seq, c.expected);
    EXPECT_EQ(seen.bootstrapped, false);

    const config::Config after = config::config_snapshot();
    EXPECT_EQ(after.sync_seq, c.expected);
    EXPECT_EQ(after.bootstrapped, true);
    EXPECT_EQ(after.resync_prune_pending, false);
    EXPECT_TRUE(has_line(Stream::Out, Color::None, std::string(kStart) + kPruneTail));
  }
}

TEST_F(ResyncGateTest, ABootstrappedBusinessIsSkippedInGrey) {
  set_cursor(50, true);
  gate(std::nullopt, false);
  EXPECT_TRUE(runs().empty());
  EXPECT_TRUE(has_line(Stream::Out, Color::Grey, kSkipped));
}

// A pruning asked for by an earlier, failed resync is carried out by the
// next run even when its page asks for nothing; it stays pending while runs
// fail.
TEST_F(ResyncGateTest, APendingPruneIsCarriedUntilARunSucceeds) {
  set_cursor(10, false, true);
  run_result_ = [](const std::string&, bool) { return false; };
  gate(std::nullopt, false);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_TRUE(runs()[0].prune);
  EXPECT_EQ(config::config_snapshot().resync_prune_pending, true);
  EXPECT_EQ(config::config_snapshot().bootstrapped, false);

  run_result_ = [](const std::string&, bool) { return true; };
  output().clear();
  gate(std::nullopt, false);
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_TRUE(runs()[1].prune);
  EXPECT_TRUE(has_line(Stream::Out, Color::None, std::string(kStart) + kPruneTail));
  EXPECT_EQ(config::config_snapshot().resync_prune_pending, false);
  EXPECT_EQ(config::config_snapshot().bootstrapped, true);
}

TEST_F(ResyncGateTest, WithoutPruneTheRunOnlyCreatesAndLeavesThePendingFlagAlone) {
  set_cursor(10, false);
  gate(std::nullopt, false);
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_FALSE(runs()[0].prune);
  EXPECT_TRUE(has_line(Stream::Out, Color::None, kStart));
  EXPECT_FALSE(config::config_snapshot().resync_prune_pending.has_value());
}

// A failed run is reported by what failed: the sales step (the flag is swapped
// back) or the business check. Nothing is recorded as done.
TEST_F(ResyncGateTest, AFailedRunIsReportedByItsCause) {
  struct Case {
    bool sales_failed;
    const char* line;
  };
  for (const Case& c : {Case{true, kSalesFailed}, Case{false, kBusinessChanged}}) {
    SCOPED_TRACE(c.line);
    set_cursor(10, false);
    output().clear();
    run_result_ = [&c](const std::string&, bool) {
      if (c.sales_failed) sales_bootstrap_failed().store(true);
      return false;
    };
    gate(std::nullopt, false);
    EXPECT_TRUE(has_line(Stream::Out, Color::Yellow, c.line));
    EXPECT_FALSE(sales_bootstrap_failed().load());
    EXPECT_EQ(config::config_snapshot().bootstrapped, false);
  }
}

TEST_F(ResyncGateTest, ASuccessClearsTheBackOff) {
  set_cursor(10, false);
  change_settings([](config::Config& c) {
    c.bootstrap_backoff = config::BootstrapBackoff{outbox::test::kBusiness, 3, "2020-01-01T00:00:00+00:00", "x"};
  });
  gate(std::nullopt, false);
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(config::config_snapshot().bootstrap_backoff.has_value());
}

// The back-off holds the run only for the open business and only while its
// time lies ahead; the wait line gives the time in UTC with "+00:00".
TEST_F(ResyncGateTest, TheBackOffHoldsOnlyTheOpenBusinessUntilItsTime) {
  clock(util::Instant(std::chrono::seconds(1'800'000'000)));  // 2027-01-15T08:00:00Z
  struct Case {
    const char* business;
    const char* next;
    bool runs;
  };
  const Case cases[] = {
      {outbox::test::kBusiness, "2027-01-15T08:01:00Z", false},
      {outbox::test::kBusiness, "2027-01-15T07:59:00+00:00", true},
      {"biz-2", "2027-01-15T08:01:00+00:00", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.business) + " " + c.next);
    set_cursor(10, false);
    change_settings([&](config::Config& s) { s.bootstrap_backoff = config::BootstrapBackoff{c.business, 1, c.next, "x"}; });
    output().clear();
    const auto before = runs().size();
    gate(std::nullopt, false);
    EXPECT_EQ(runs().size(), before + (c.runs ? 1 : 0));
    if (!c.runs) {
      EXPECT_TRUE(has_line(Stream::Out, Color::Grey,
                           "Full resync: en espera hasta 2027-01-15T08:01:00+00:00 (la descarga de ventas viene "
                           "fallando)"));
      EXPECT_EQ(config::config_snapshot().bootstrapped, false);
    }
  }
}

// Two passes reach the gate together: the second waits for the first run;
// after its success it skips, after its failure it runs itself. Runs never
// overlap.
TEST_F(ResyncGateTest, TwoPassesAtOnceRunOneAfterTheOther) {
  for (const bool first_succeeds : {true, false}) {
    SCOPED_TRACE(first_succeeds);
    set_cursor(10, false);
    output().clear();
    const auto before = runs().size();

    std::mutex m;
    std::condition_variable cv;
    bool first_inside = false;
    bool release = false;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<int> calls{0};
    run_result_ = [&](const std::string&, bool) {
      const int now_inside = ++inside;
      int seen = most_inside.load();
      while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
      }
      const bool first = calls++ == 0;
      if (first) {
        std::unique_lock lock(m);
        first_inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
      }
      --inside;
      return first ? first_succeeds : true;
    };

    std::thread a([] { gate(std::nullopt, false); });
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return first_inside; });
    }
    std::thread b([] { gate(std::nullopt, false); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the second pass reach the lock
    {
      std::lock_guard lock(m);
      release = true;
    }
    cv.notify_all();
    a.join();
    b.join();

    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(runs().size(), before + (first_succeeds ? 1 : 2));
    EXPECT_EQ(has_line(Stream::Out, Color::Grey, kSkipped), first_succeeds);
    EXPECT_EQ(config::config_snapshot().bootstrapped, true);
  }
}

}  // namespace
}  // namespace belmo::sync::resync
