// "start_google_oauth" in `belmo --headless`: the browser is the program
// BELMO_BROWSER names (tools/belmo-fake-browser), the provider the fake one
// on a backend of the test's own.
#include "headless_child.hpp"

#include "support/fake_backend.hpp"
#include "support/fake_oauth.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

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

TEST_F(GoogleSignInHeadlessTest, WithoutABrowserProgramTheCommandAnswersUnknown) {
  HeadlessChild child(app_.root().string(), env(""));
  child.send({{"id", 1}, {"cmd", "start_google_oauth"}});
  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"error", "Unknown"}}));
  EXPECT_TRUE(oauth_.authorizations().empty());
}

}  // namespace
}  // namespace belmo::app::test
