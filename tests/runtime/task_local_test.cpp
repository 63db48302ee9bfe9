/*
 * Checks how long a task-local value lives and who can see it: a guard sets it until its block
 * ends, then puts back what it replaced. The tests share two file-wide slots, a string and an
 * integer, and read them through helpers that turn the pointer from get() into an optional. Later
 * tests check that another thread, a pool task and a fresh context scope begin with no value.
 */
#include "runtime/task_local.hpp"

#include "runtime/task_pool.hpp"

#include "eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace belmo::runtime {
namespace {

inline TaskLocal<std::string> kName;
inline TaskLocal<int> kDepth;

// Returns a copy, not the pointer, so the result can outlive the guard and cross threads through a
// promise.
std::optional<std::string> name() {
  const std::string* v = kName.get();
  return v ? std::optional(*v) : std::nullopt;
}

std::optional<int> depth() {
  const int* v = kDepth.get();
  return v ? std::optional(*v) : std::nullopt;
}

TEST(TaskLocal, GuardsNestAndRestoreWhatTheyReplaced) {
  EXPECT_EQ(kName.get(), nullptr);
  {
    TaskLocal<std::string>::Guard outer(kName, "outer");
    EXPECT_EQ(name(), "outer");
    {
      TaskLocal<std::string>::Guard inner(kName, "inner");
      TaskLocal<int>::Guard depth_guard(kDepth, 2);
      EXPECT_EQ(name(), "inner");
      EXPECT_EQ(depth(), 2);
      {
        // A guard holding nullopt hides the outer value: get() is null here, and "inner" returns
        // when the block closes.
        TaskLocal<std::string>::Guard cleared(kName, std::nullopt);
        EXPECT_EQ(kName.get(), nullptr);
      }
      EXPECT_EQ(name(), "inner");
    }
    EXPECT_EQ(name(), "outer");
    EXPECT_EQ(depth(), std::nullopt);
  }
  EXPECT_EQ(kName.get(), nullptr);
}

TEST(TaskLocal, OtherThreadsDoNotSeeTheValue) {
  TaskLocal<std::string>::Guard g(kName, "here");
  // Starts non-empty, so the nullopt expected below proves that the thread ran and wrote it.
  std::optional<std::string> seen = "unset";
  std::thread([&] { seen = name(); }).join();
  EXPECT_EQ(seen, std::nullopt);
}

TEST(TaskLocal, SpawnedTasksStartEmptyEvenOnAReusedWorker) {
  // With one worker, both plain tasks share a thread, so the second could see what the first left.
  auto pool = TaskPool::create({.workers = 1});
  ASSERT_TRUE(pool.has_value());
  TaskLocal<std::string>::Guard g(kName, "launcher");

  std::promise<std::optional<std::string>> first;
  // Never destroyed, but held here so that no leak checker counts it.
  static std::atomic<TaskLocal<std::string>::Guard*> unended{nullptr};
  (*pool)->spawn([&] {
    first.set_value(name());
    // A task that never ends its guard must not leak the value into the next task.
    unended.store(new TaskLocal<std::string>::Guard(kName, "leaked"));  // NOLINT: never ended on purpose
  });
  std::promise<std::optional<std::string>> second;
  (*pool)->spawn([&] { second.set_value(name()); });
  std::promise<std::optional<std::string>> blocking;
  (*pool)->spawn_blocking([&] { blocking.set_value(name()); });

  EXPECT_EQ(first.get_future().get(), std::nullopt);
  EXPECT_EQ(second.get_future().get(), std::nullopt);
  EXPECT_EQ(blocking.get_future().get(), std::nullopt);
  EXPECT_EQ(name(), "launcher");
}

TEST(TaskContextScope, RunsWithEmptyValuesAndPutsThePreviousOnesBack) {
  TaskLocal<std::string>::Guard g(kName, "caller");
  {
    TaskContextScope scope;
    EXPECT_EQ(kName.get(), nullptr);
    // Declared after the scope, so it ends first, before the caller's values are put back.
    TaskLocal<std::string>::Guard inner(kName, "inner");
    EXPECT_EQ(name(), "inner");
  }
  EXPECT_EQ(name(), "caller");
}

}  // namespace
}  // namespace belmo::runtime
