// "start_google_oauth" in `belmo --headless`: the browser is the program
// BELMO_BROWSER names (tools/belmo-fake-browser), the provider the fake one
// on a backend of the test's own.
#include "headless_child.hpp"

#include "support/fake_backend.hpp"
#include "support/fake_oauth.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;

class GoogleSignInHeadlessTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env(std::string browser) {
    return {{"BELMO_API_BASE_URL", backend_.base_url()},
            {"BELMO_BROWSER", std::move(browser)},
            {"BELMO_GOOGLE_CLIENT_ID", oauth_.client_id()},
            {"BELMO_GOOGLE_CLIENT_SECRET", oauth_.client_secret()},
            {"BELMO_GOOGLE_AUTH_URL", oauth_.authorize_url()},
            {"BELMO_GOOGLE_TOKEN_URL", oauth_.token_url()}};
  }

  support::TempAppDir app_;
  support::FakeBackend backend_;
  support::FakeOAuth oauth_{backend_};
};

TEST_F(GoogleSignInHeadlessTest, SignsInThroughTheBrowserProgramAndKeepsTheProtocolClean) {
  HeadlessChild child(app_.root().string(), env(BELMO_FAKE_BROWSER_EXE));
  child.send({{"id", 1}, {"cmd", "start_google_oauth"}});
  const auto answer = child.answer_to(1);
  ASSERT_TRUE(answer) << child.console();
  ASSERT_EQ(oauth_.id_tokens_issued().size(), 1u) << child.console();
  EXPECT_EQ(*answer, (json{{"id", 1}, {"ok", oauth_.id_tokens_issued()[0]}}));

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  while (child.next_line(std::chrono::milliseconds(200))) {
  }
  // The browser's own lines went to the console, not to the protocol.
  for (const json& line : child.lines()) EXPECT_TRUE(line.is_object()) << line.dump();
  const std::string console = child.console();
  EXPECT_NE(console.find("belmo-fake-browser: GET http://127.0.0.1:"), std::string::npos) << console;
  const auto form = oauth_.last_token_form();
  ASSERT_TRUE(form);
  for (const auto& [key, value] : *form) {
    if (key == "code" || key == "code_verifier" || key == "client_secret") {
      EXPECT_EQ(console.find(value), std::string::npos) << key << " reached the console";
    }
  }
  EXPECT_EQ(console.find(oauth_.authorizations().front().state), std::string::npos);
  EXPECT_EQ(console.find(oauth_.id_tokens_issued()[0]), std::string::npos);
}

TEST_F(GoogleSignInHeadlessTest, TheBrowserGetsNoneOfTheTillsDescriptorsOrSecrets) {
  // The browser program notes its descriptors and its environment, then
  // does its work. It is started after the till has talked to the backend,
  // so the till holds a connection and its socket pairs by then.
  const std::filesystem::path dir = app_.root();
  const std::filesystem::path script = dir / "browser.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "ls -l /proc/$$/fd > '" << (dir / "fds.txt").string() << "'\n"
                        << "env > '" << (dir / "env.txt").string() << "'\n"
                        << "exec '" << BELMO_FAKE_BROWSER_EXE << "' \"$1\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  HeadlessChild child(app_.root().string(), env(script.string()));
  child.send({{"id", 1}, {"cmd", "get_config"}});
  ASSERT_TRUE(child.answer_to(1)) << child.console();
  child.send({{"id", 2}, {"cmd", "start_google_oauth"}});
  const auto answer = child.answer_to(2);
  ASSERT_TRUE(answer) << child.console();
  ASSERT_EQ(oauth_.id_tokens_issued().size(), 1u) << child.console();

  // "lrwx------ 1 user group 64 date 2 -> pipe:[…]", one line a descriptor.
  std::ifstream fds(dir / "fds.txt");
  std::map<int, std::string> open;
  for (std::string line; std::getline(fds, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto start = line.rfind(' ', arrow - 1) + 1;
    open[std::stoi(line.substr(start, arrow - start))] = line.substr(arrow + 4);
  }
  ASSERT_TRUE(open.contains(0) && open.contains(1) && open.contains(2));
  for (const auto& [fd, target] : open) {
    // 0–2, and the shell's own copies of them and of its script.
    if (fd <= 2 || target.find("browser.sh") != std::string::npos || target == open[0] || target == open[1] ||
        target == open[2]) {
      continue;
    }
    ADD_FAILURE() << "the browser got the till's descriptor " << fd << " -> " << target;
  }
  std::ifstream environment(dir / "env.txt");
  std::ostringstream environment_text;
  environment_text << environment.rdbuf();
  const std::string variables = std::move(environment_text).str();
  EXPECT_NE(variables.find("BELMO_GOOGLE_CLIENT_ID="), std::string::npos);
  EXPECT_EQ(variables.find("BELMO_GOOGLE_CLIENT_SECRET"), std::string::npos);
  EXPECT_EQ(variables.find(oauth_.client_secret()), std::string::npos);
}

TEST_F(GoogleSignInHeadlessTest, WithoutABrowserProgramTheCommandAnswersUnknown) {
  HeadlessChild child(app_.root().string(), env(""));
  child.send({{"id", 1}, {"cmd", "start_google_oauth"}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"error", "Unknown"}}));
  EXPECT_TRUE(oauth_.authorizations().empty());
}

}  // namespace
}  // namespace belmo::app::test
