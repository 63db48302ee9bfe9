// One `belmo --headless` process per data folder: a second one on the
// folder is refused before it touches anything of it, and the first goes on.
#include "headless_child.hpp"

#include "shell/folder_lock.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRefusal = "ya está en uso por otro proceso de belmo";

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.insert(fs::relative(entry.path(), folder).string());
  }
  return names;
}

TEST(DataFolderLockTest, ASecondProcessOnTheFolderIsRefusedAndTouchesNothing) {
  support::FakeBackend backend;
  const std::map<std::string, std::string> env = {{"BELMO_API_BASE_URL", backend.base_url()}};
  {
    // The lock is held by another process (this one): the till leaves the
    // folder as it found it, with nothing but the LOCK file in it.
    support::TempAppDir app;
    auto held = shell::FolderLock::take(app.app_dir());
    ASSERT_TRUE(held);
    HeadlessChild refused(app.root().string(), env);
    EXPECT_EQ(refused.wait_exit(), 1) << refused.console();
    EXPECT_NE(refused.console().find(kRefusal), std::string::npos) << refused.console();
    EXPECT_FALSE(refused.next_line(100ms));
    EXPECT_EQ(names_in(app.app_dir()), std::set<std::string>{"LOCK"});
  }
  // Two tills on one folder: the second is refused and the first goes on.
  support::TempAppDir app;
  HeadlessChild first(app.root().string(), env);
  ASSERT_EQ(ask_command(first, "get_config", json::object()).count("ok"), 1u) << first.console();
  const std::set<std::string> before = names_in(app.app_dir());
  HeadlessChild second(app.root().string(), env);
  EXPECT_EQ(second.wait_exit(), 1) << second.console();
  const std::string console = second.console();
  EXPECT_NE(console.find(kRefusal), std::string::npos) << console;
  EXPECT_EQ(std::count(console.begin(), console.end(), '\n'), 1) << console;
  EXPECT_EQ(console.find("Aplicación iniciada"), std::string::npos) << console;
  EXPECT_EQ(names_in(app.app_dir()), before);
  EXPECT_EQ(ask_command(first, "get_config", json::object()).count("ok"), 1u) << first.console();
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0) << first.console();
  // Once the first has ended the folder is free again.
  HeadlessChild next(app.root().string(), env);
  EXPECT_EQ(ask_command(next, "get_config", json::object()).count("ok"), 1u) << next.console();
}

}  // namespace
}  // namespace belmo::app::test
