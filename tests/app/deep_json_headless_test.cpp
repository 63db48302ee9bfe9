// JSON nested a million levels deep, from the backend and on the protocol's
// input, as the till meets it through `belmo --headless`: the reply is the
// usual ParseError, the line the usual argument error, and the till goes on
// answering.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Feeds a till JSON nested far past what its parser accepts, first as backend replies and then as
// lines on its own input. The two builders make well-formed text, so depth is the only thing wrong
// with it. Each test scripts the backend if it needs to, starts the till, provokes the error, and
// then sends a plain request to the same process to show that it survived.
constexpr const char* kDeepBusiness = "biz-1";
constexpr std::size_t kMillion = 1'000'000;

// `levels` arrays, one inside the other, around `inner`.
std::string deep_arrays(std::size_t levels, const std::string& inner = "") {
  // Brackets balance on both sides of `inner`: two levels around nothing give "[[]]".
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects keyed `key`, one inside the other.
std::string deep_objects(std::size_t levels, const std::string& key) {
  std::string text;
  // Each level costs the key plus five characters: {" before it, ": after it and one closing
  // brace. The extra one is the innermost 1. With key "x" and a million levels that is 6,000,001
  // bytes.
  text.reserve(levels * (key.size() + 5) + 1);
  for (std::size_t k = 0; k < levels; ++k) text += "{\"" + key + "\":";
  text += '1';
  text.append(levels, '}');
  return text;
}

// The till is not launched in SetUp, so a test can script replies before the first request goes
// out. start() must run before still_answers() or any other use of child_, which is empty until
// then.
class DeepJsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(support::TempAppDir::Options{});
    data_home_ = app_->root().string();
  }

  std::optional<HeadlessChild> child_;

  void start() {
    child_.emplace(data_home_, std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
  }

  // The till still answers a plain request.
  void still_answers(const std::string& id) {
    child_->send({{"id", id}, {"cmd", "get_config"}});
    const auto answer = child_->answer_to(id);
    // A failed ASSERT here leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(answer) << child_->console();
    EXPECT_TRUE((*answer)["ok"].contains("device_id")) << answer->dump();
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::optional<support::TempAppDir> app_;
  std::string data_home_;
};

TEST_F(DeepJsonTest, ADeepRecordReplyIsAParseErrorWhoseBodyIsShownOnlyByItsSize) {
  const std::string body = deep_objects(kMillion, "token");
  backend_.script("GET", "app-versions/check").status(200).body(body).persistent();
  start();
  sign_in(*child_, kDeepBusiness);
  child_->send({{"id", "check"},
                {"cmd", "check_app_version"},
                {"args", {{"version", "1.0.0"}, {"platform", "linux"}}}});
  const auto answer = child_->answer_to("check");
  ASSERT_TRUE(answer) << child_->console();
  EXPECT_EQ((*answer)["error"], "ParseError") << answer->dump();
  still_answers("after");
  const std::string console = child_->console();
  EXPECT_NE(console.find("ParseError en respuesta 2xx: recursion limit exceeded at line 1 column "), std::string::npos)
      << console.substr(0, 2000);
  // The key "token" makes ten bytes a level, so the console must report 10000001 bytes.
  EXPECT_NE(console.find(". Body: " + std::to_string(body.size()) + " bytes"), std::string::npos)
      << console.substr(0, 2000);
}

TEST_F(DeepJsonTest, ADeepSyncPageAtStartLeavesTheTillAnswering) {
  const std::string body = deep_objects(kMillion, "x");
  backend_.script("GET", "sync").status(200).body(body).persistent();
  start();
  open_local_business(*child_, kDeepBusiness);
  sign_in(*child_, kDeepBusiness);
  // Each product list also asks for a pull in the background.
  int lists = 0;
  // An answered product list does not prove that the pull behind it has been read, so the loop
  // ends only when the console reports the size of the deep body. A list left unanswered counts as
  // a failed round and is tried again under a new id.
  EXPECT_TRUE(support::eventually(
      [&] {
        const std::string id = "list-" + std::to_string(++lists);
        child_->send({{"id", id}, {"cmd", "get_products"}, {"args", json::object()}});
        if (!child_->answer_to(id)) return false;
        return child_->console().find(". Body: " + std::to_string(body.size()) + " bytes") != std::string::npos;
      },
      20s))
      << child_->console().substr(0, 4000);
  still_answers("after-pull");
  child_->close_input();
  EXPECT_EQ(child_->wait_exit(), 0);
}

TEST_F(DeepJsonTest, DeepArgumentsAreTheUsualArgumentErrorAndTheNextLineIsAnswered) {
  start();
  struct Case {
    std::string line;
    json answer;
  };
  // The cases differ in where the depth sits: in a typed argument, in place of the whole args
  // object, in a typed argument as an object, in a free value, and in the id. Only the free value
  // gets the recursion message; the typed ones are refused by their outer kind, sequence or map.
  const Case cases[] = {
      // The argument read is refused as any value of the wrong kind; a free
      // value is refused for its depth.
      {R"({"id":1,"cmd":"check_app_version","args":{"platform":"linux","version":)" + deep_arrays(kMillion) + "}}",
       json{{"id", 1},
            {"error",
             "invalid args `version` for command `check_app_version`: invalid type: sequence, expected a string"}}},
      {R"({"id":2,"cmd":"get_pending_uploads","args":)" + deep_arrays(kMillion) + "}",
       json{{"id", 2},
            {"error",
             "invalid args `businessId` for command `get_pending_uploads`: command get_pending_uploads missing "
             "required key businessId"}}},
      {R"({"id":3,"cmd":"get_pending_uploads","args":)" + deep_objects(kMillion, "businessId") + "}",
       json{{"id", 3},
            {"error",
             "invalid args `businessId` for command `get_pending_uploads`: invalid type: map, expected a string"}}},
      {R"({"id":4,"cmd":"create_business","args":{"data":)" + deep_objects(kMillion, "name") + "}}",
       json{{"id", 4}, {"error", "invalid args `data` for command `create_business`: recursion limit exceeded"}}},
      // An id too deep cannot be echoed.
      {R"({"cmd":"get_config","id":)" + deep_arrays(kMillion) + "}",
       json{{"id", nullptr},
            {"error", "invalid request: expected {\"id\": <number or string>, \"cmd\": <text>, \"args\": {...}}"}}},
  };
  int next = 0;
  for (const Case& c : cases) {
    child_->send_line(c.line);
    // For the last case this waits for an answer whose id is null, since the request's own id is
    // not returned.
    const auto answer = child_->answer_to(c.answer["id"]);
    ASSERT_TRUE(answer) << child_->console().substr(0, 2000);
    EXPECT_EQ(*answer, c.answer);
    // One till serves all five cases, so each plain request also shows that the deep lines before
    // it left no damage. The ids "next-1" to "next-5" are strings and cannot match the numeric ids
    // of the cases.
    still_answers("next-" + std::to_string(++next));
  }
}

}  // namespace
}  // namespace belmo::app::test
