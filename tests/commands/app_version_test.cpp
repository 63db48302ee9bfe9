// "check_app_version" against the fake backend: the five keys in order with
// absent texts as null, the replies that do not fit, the argument checks,
// and the form-encoded query.
#include "command_fixture.hpp"

#include "commands/handlers/app_versions_handler.hpp"
#include "support/fake_account_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

using nlohmann::json;

// Calls one command by name and compares its reply, or the requests the fake backend recorded. A
// test first sets what the backend will answer through account_, then calls check() and reads the
// Reply, which holds either the JSON answer or the JSON error. The same backend_ carries the
// fake's answers and the journal, so a test can also prove that nothing was sent.
class AppVersionTest : public test::CommandTest {
 protected:
  AppVersionTest() : CommandTest({register_app_versions_commands}) {}
  void SetUp() override {
    CommandTest::SetUp();
    account_.emplace(backend_);
  }
  // The base tear-down settles the background work first, so the fake account must still exist
  // then and is dropped afterwards.
  void TearDown() override {
    CommandTest::TearDown();
    account_.reset();
  }
  // The default arguments are valid, so a test passes its own only when the arguments are what it
  // varies.
  Reply check(json args = {{"version", "1.0.0"}, {"platform", "linux"}}) {
    return call("check_app_version", std::move(args));
  }

  std::optional<support::FakeAccountApi> account_;
};

TEST_F(AppVersionTest, AnswersTheFiveKeysInOrder) {
  struct Case {
    json backend;
    std::string answer;
  };
  // The first backend reply leaves out three keys and expects null for each. The second carries an
  // extra downloadUrl, which must not come through.
  const std::vector<Case> cases = {
      {{{"updateAvailable", false}, {"mandatory", false}},
       R"({"updateAvailable":false,"version":null,"notes":null,"mandatory":false,"latestVersion":null})"},
      {{{"latestVersion", "2.1.0"},
        {"mandatory", true},
        {"notes", "Arreglos"},
        {"version", "2.0.0"},
        {"updateAvailable", true},
        {"downloadUrl", "ignored"}},
       R"({"updateAvailable":true,"version":"2.0.0","notes":"Arreglos","mandatory":true,"latestVersion":"2.1.0"})"},
  };
  for (const auto& c : cases) {
    account_->set_app_version_reply(c.backend);
    const Reply reply = check();
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    // Comparing the dumped text pins the key order too. nlohmann::json sorts the backend's keys,
    // so the expected order, with updateAvailable first, has to come from the command.
    EXPECT_EQ(reply->dump(), c.answer);
  }
}

TEST_F(AppVersionTest, AReplyThatDoesNotFitIsAParseError) {
  // In turn: mandatory missing, mandatory as text, and updateAvailable as the number 1. Unlike
  // version, notes and latestVersion, these two have no null to fall back on.
  for (const json& backend : {json{{"updateAvailable", true}},
                              json{{"updateAvailable", true}, {"mandatory", "yes"}},
                              json{{"updateAvailable", 1}, {"mandatory", false}}}) {
    SCOPED_TRACE(backend.dump());
    account_->set_app_version_reply(backend);
    const Reply reply = check();
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), "ParseError");
  }
}

TEST_F(AppVersionTest, ArgumentsMustBeTextsAndNothingIsSentOtherwise) {
  for (const json& args : {json{{"version", 1}, {"platform", "linux"}}, json{{"version", "1.0.0"}},
                           json{{"platform", "linux"}}}) {
    SCOPED_TRACE(args.dump());
    const Reply reply = check(args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().get<std::string>().starts_with("invalid args `")) << reply.error().dump();
  }
  // "version" is read first.
  EXPECT_TRUE(check(json::object()).error().get<std::string>().starts_with("invalid args `version`"));
  // The journal spans the three calls of the loop and the one with no arguments, so a single
  // request from one of them would show here.
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(AppVersionTest, ValuesReachTheBackendFormEncodedAsSingleQueryValues) {
  // The version holds a space, an ampersand and an equals sign. Sent raw, "&x=1" would arrive as a
  // parameter of its own.
  ASSERT_TRUE(check({{"version", "1.2 beta&x=1"}, {"platform", "linux/arm64"}}).has_value());
  const auto requests = backend_.requests("GET", "app-versions/check");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> pairs;
  std::string_view query = requests[0].query;
  // Cuts the query at each ampersand. For the last pair find gives npos, so substr takes the rest
  // and the empty view ends the loop.
  while (!query.empty()) {
    const auto amp = query.find('&');
    pairs.emplace_back(query.substr(0, amp));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  // Sorted so that the order in which the two parameters are sent does not matter.
  std::ranges::sort(pairs);
  EXPECT_EQ(pairs, (std::vector<std::string>{"platform=linux%2Farm64", "version=1.2+beta%26x%3D1"}));
  EXPECT_TRUE(requests[0].header("Authorization").has_value());
}

}  // namespace
}  // namespace belmo::commands
