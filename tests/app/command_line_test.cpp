// The belmo command line as a user meets it: options, a bad backend URL at
// start-up, and scripts/run in headless mode.
#include "headless_child.hpp"

#include "shell/app_identity.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// Every line the child wrote on standard output, once it has ended.
std::string all_output(HeadlessChild& child) {
  while (child.next_line(std::chrono::milliseconds(200))) {
  }
  std::string out;
  for (const json& line : child.lines()) out += (line.is_string() ? line.get<std::string>() : line.dump()) + "\n";
  return out;
}

class CommandLineTest : public ::testing::Test {
 protected:
  // No application folder yet: what the program creates can be seen.
  support::TempAppDir app_{support::TempAppDir::Options{.create_app_dir = false}};
  std::string data_home_ = app_.root().string();
};

TEST_F(CommandLineTest, HelpVersionAndUnknownOptionsAnswerWithoutTouchingTheDataFolder) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> on_stdout;
    std::vector<std::string> on_stderr;
  };
  const std::string version = std::string(shell::kProductName) + " " + std::string(shell::kVersion);
  const std::vector<Case> cases = {
      {{"--help"}, 0, {"--headless", "BELMO_API_BASE_URL", "/api/", "BELMO_ENV", "$XDG_DATA_HOME/com.belmo.dev"}, {}},
      {{"-h"}, 0, {"--version"}, {}},
      {{"--version"}, 0, {version}, {}},
      {{"--headless", "--version"}, 0, {version}, {}},
      {{"--bogus"}, 2, {}, {"--bogus", "uso: belmo"}},
      {{"--headless", "--bogus"}, 2, {}, {"--bogus", "uso: belmo"}},
      {{"--headless", "com.belmo.dev://x"}, 2, {}, {"com.belmo.dev://x", "uso: belmo"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {BELMO_EXE};
    command.insert(command.end(), c.args.begin(), c.args.end());
    const std::string label = c.args.size() == 1 ? c.args[0] : c.args[0] + " " + c.args[1];
    HeadlessChild child(data_home_, {}, command);
    ASSERT_EQ(child.wait_exit(), c.exit) << label;
    const std::string out = all_output(child);
    const std::string err = child.console();
    for (const auto& text : c.on_stdout) EXPECT_NE(out.find(text), std::string::npos) << label << ": " << out;
    for (const auto& text : c.on_stderr) EXPECT_NE(err.find(text), std::string::npos) << label << ": " << err;
    if (c.exit != 0) {
      EXPECT_EQ(out, "") << label;
    }
    EXPECT_FALSE(std::filesystem::exists(app_.app_dir())) << label;
  }
}

// A bad backend URL used to surface only when the first request was made,
// mid-session, as an abort that left the request unanswered.
TEST_F(CommandLineTest, ABadBackendUrlEndsStartUpAtOnceWithItsMessage) {
  struct Case {
    std::string url;
    std::vector<std::string> mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9", {"--headless"}, "Invalid BELMO_API_BASE_URL: the URL's path must end in /api/"},
      {"http://example.test/api/", {"--headless"},
       "Invalid BELMO_API_BASE_URL: http:// is allowed only for a loopback host"},
      {"http://127.0.0.1:9", {}, "Invalid BELMO_API_BASE_URL: the URL's path must end in /api/"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {BELMO_EXE};
    command.insert(command.end(), c.mode.begin(), c.mode.end());
    HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", c.url}}, command);
    child.send({{"id", "login"},
                {"cmd", "set_user_authenticated"},
                {"args", {{"user", {{"email", "ana@example.com"}, {"token", "t"}, {"refreshToken", "r"}}}}}});
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 1) << c.url;
    EXPECT_EQ(all_output(child), "") << c.url;
    const std::string err = child.console();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("Aplicación iniciada"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(app_.app_dir())) << c.url;
  }
}

// scripts/run --headless, from this build (nothing installed or built): the
// development backend is started and announced on standard error, and
// standard output carries protocol lines only.
TEST_F(CommandLineTest, RunScriptInHeadlessModeWritesOnlyProtocolLinesOnStandardOutput) {
  HeadlessChild child(data_home_, {{"BELMO_BUILD_DIR", BELMO_BINARY_DIR}, {"BELMO_API_BASE_URL", ""}},
                      {"/bin/bash", std::string(BELMO_SOURCE_DIR) + "/scripts/run", "--headless"});
  child.send({{"id", 1}, {"cmd", "get_config"}});
  child.send({{"id", 2}, {"cmd", "get_pending_sync_status"}});
  ASSERT_TRUE(child.answer_to(1)) << child.console();
  ASSERT_TRUE(child.answer_to(2)) << child.console();
  child.close_input();
  ASSERT_EQ(child.wait_exit(), 0) << child.console();
  all_output(child);
  ASSERT_FALSE(child.lines().empty());
  for (const json& line : child.lines()) {
    ASSERT_TRUE(line.is_object()) << line.dump();
    EXPECT_TRUE(line.contains("event") || line.contains("id")) << line.dump();
  }
  const std::string err = child.console();
  EXPECT_NE(err.find("Backend de desarrollo en http://127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("Aplicación iniciada correctamente"), std::string::npos) << err;
}

}  // namespace
}  // namespace belmo::app::test
