/*
 * Tests the shell that records events instead of showing a window, and the process-wide app folder
 * and handle. Events are emitted both from the test's own thread and from a second one. The
 * globals outlive a single test, so the tests that read them begin with a reset, and their fatal
 * paths run as death tests, where a child process dies in place of this one.
 */
#include "shell/globals.hpp"
#include "shell/headless_shell.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace belmo::shell {
namespace {

TEST(HeadlessShell, RecordsEventsInOrderAndRefusesWhenTold) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.emit("a", nullptr));
  ASSERT_TRUE(shell.emit("b", nlohmann::json{{"x", 1}}));
  shell.refuse_events("cerrado");
  auto refused = shell.emit("c", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cerrado");
  shell.refuse_events(std::nullopt);
  ASSERT_TRUE(shell.emit("a", nullptr));

  auto events = shell.events();
  // The refused "c" leaves no record: "a", "b" and the second "a" make three.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "a");
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_EQ(events[1].payload["x"], 1);
  EXPECT_EQ(shell.count("a"), 2u);
  EXPECT_EQ(shell.count("c"), 0u);
}

TEST(HeadlessShell, WaitForSeesEventsFromAnotherThread) {
  HeadlessShell shell;
  std::thread t([&] { (void)shell.emit("late", nullptr); });
  // The event may arrive before or after the wait begins; ten seconds is only the upper limit.
  EXPECT_TRUE(shell.wait_for("late", 1, std::chrono::seconds(10)));
  t.join();
  EXPECT_FALSE(shell.wait_for("never", 1, std::chrono::milliseconds(1)));
}

TEST(Globals, UnsetCellsAreFatalAndTryFormsAreEmpty) {
  testing::reset_globals();
  EXPECT_EQ(try_app_dir(), nullptr);
  EXPECT_EQ(try_app_handle(), nullptr);
  EXPECT_DEATH(app_dir(), "App dir not set");
  EXPECT_DEATH(app_handle(), "App handle not set");
}

TEST(Globals, SetOnceAndSecondInitIsFatal) {
  testing::reset_globals();
  auto shell = std::make_shared<HeadlessShell>();
  init_globals(std::filesystem::path("/tmp/belmo-globals-test"), shell);
  EXPECT_EQ(app_dir(), std::filesystem::path("/tmp/belmo-globals-test"));
  EXPECT_EQ(app_handle().get(), shell.get());
  EXPECT_DEATH(init_globals(std::filesystem::path("/tmp/other"), shell), "Failed to set app dir");
  // A missing folder has its own message, even with the cells already filled.
  EXPECT_DEATH(init_globals(std::nullopt, shell), "Failed to get app data dir");
  testing::reset_globals();
}

TEST(Globals, AppDataDirFollowsXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv below may invalidate the pointer from getenv; old is later only
  // tested for null.
  const std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/srv/data", 1);
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path("/srv/data/com.belmo.dev"));
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
  EXPECT_EQ(resolve_app_data_dir(), std::filesystem::path(std::getenv("HOME")) / ".local/share/com.belmo.dev");
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace belmo::shell
