// The marks of work nobody awaits: nesting, and whether any thread runs it.
#include "runtime/background.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace belmo::runtime {
namespace {

TEST(WorkMarks, ScopesNestAndPutTheOuterMarkBack) {
  EXPECT_EQ(work_kind(), WorkKind::Command);
  EXPECT_FALSE(unawaited_work_running());
  {
    const JobWorkScope job;
    EXPECT_EQ(work_kind(), WorkKind::Job);
    EXPECT_FALSE(runs_background_work());
    EXPECT_TRUE(unawaited_work_running());
    {
      const BackgroundWorkScope drain;
      EXPECT_TRUE(runs_background_work());
      {
        const BackgroundWorkScope unmarked(false);
        EXPECT_EQ(work_kind(), WorkKind::Command);
        EXPECT_FALSE(unawaited_work_running());
      }
      EXPECT_TRUE(runs_background_work());
      EXPECT_TRUE(unawaited_work_running());
    }
    EXPECT_EQ(work_kind(), WorkKind::Job);
  }
  EXPECT_EQ(work_kind(), WorkKind::Command);
  EXPECT_FALSE(unawaited_work_running());
}

// The mark stays on its thread; whether any thread runs such work is seen
// from every thread.
TEST(WorkMarks, AnotherThreadsMarkIsSeenAsRunningButNotAsOwn) {
  std::promise<void> marked;
  std::promise<void> done;
  std::thread other([&] {
    const BackgroundWorkScope background;
    marked.set_value();
    done.get_future().wait();
  });
  marked.get_future().wait();
  EXPECT_TRUE(unawaited_work_running());
  EXPECT_EQ(work_kind(), WorkKind::Command);
  done.set_value();
  other.join();
  EXPECT_FALSE(unawaited_work_running());
}

}  // namespace
}  // namespace belmo::runtime
