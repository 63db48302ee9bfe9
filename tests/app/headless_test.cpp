/*
 * Runs the program on a folder of its own for each test and checks what it answers, what it prints
 * and what it leaves behind. Requests and replies go through HeadlessChild; the backend is a fake
 * in the test process, or an address with none behind it when the till must work offline. Answers
 * are looked up by id, and closing the input must lead to exit status 0. State that must outlast a
 * process, such as a queued sale, is checked by starting another child on the same folder.
 */
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/eventually.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;

// The folder is made anew for each test and belongs to the fixture, so it outlives the children
// declared in a test's body and can pass from one to the next.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(support::TempAppDir::Options{});
    data_home_ = app_->root().string();
  }
  std::optional<support::TempAppDir> app_;
  std::string data_home_;
};

TEST_F(HeadlessTest, AnswersRequestsOnStdoutAndKeepsConsoleLinesOnStderr) {
  HeadlessChild child(data_home_);
  child.send({{"id", 1}, {"cmd", "get_current_token"}});
  // A blank businessId is accepted and counts 0 uploads, while the request below leaves the key
  // out and gets the argument error.
  child.send({{"id", "two"}, {"cmd", "get_pending_uploads"}, {"args", {{"businessId", "   "}}}});
  child.send({{"id", 3}, {"cmd", "get_pending_uploads"}, {"args", json::object()}});
  child.send({{"id", 4}, {"cmd", "no_such_command"}});
  // Has no id to echo: its answer carries a null id, which the loop further down looks for.
  child.send_line("this is not json");
  child.send({{"id", 5}, {"cmd", "get_config"}});

  EXPECT_EQ(child.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));
  EXPECT_EQ(child.answer_to("two"), (json{{"id", "two"}, {"ok", 0}}));
  EXPECT_EQ(child.answer_to(3),
            (json{{"id", 3},
                  {"error",
                   "invalid args `businessId` for command `get_pending_uploads`: command get_pending_uploads missing "
                   "required key businessId"}}));
  EXPECT_EQ(child.answer_to(4), (json{{"id", 4}, {"error", "command no_such_command not found"}}));
  const auto config = child.answer_to(5);
  ASSERT_TRUE(config);
  EXPECT_TRUE((*config)["ok"].contains("device_id"));
  // The start-up migration tells the front end that the queue may have changed.
  EXPECT_EQ(child.event("sync-queue-changed"), (json{{"event", "sync-queue-changed"}, {"payload", nullptr}}));

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  // Hands out the lines already read, then the rest up to the end of output, so that lines() is
  // complete for the checks below.
  while (child.next_line(std::chrono::milliseconds(200))) {
  }
  bool invalid_answered = false;
  for (const json& line : child.lines()) {
    // HeadlessChild keeps text that is not JSON as a string, so a console line that strayed onto
    // standard output fails here.
    ASSERT_TRUE(line.is_object()) << line.dump();
    EXPECT_TRUE(line.contains("event") || line.contains("id")) << line.dump();
    if (line.contains("id") && line["id"].is_null()) invalid_answered = true;
  }
  EXPECT_TRUE(invalid_answered);
  const std::string console = child.console();
  EXPECT_NE(console.find("Aplicación iniciada correctamente"), std::string::npos) << console;
  EXPECT_TRUE(std::filesystem::exists(app_->app_dir() / "config.toml"));
}

TEST_F(HeadlessTest, EndOfInputWaitsForTheAnswersOfEveryRequestRead) {
  HeadlessChild child(data_home_);
  for (int i = 0; i < 20; ++i) child.send({{"id", i}, {"cmd", "get_config"}});
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  // The process has ended, but what it wrote stays in the pipe until read. Answers are found by
  // id, so their order does not matter.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(child.answer_to(i, std::chrono::milliseconds(2000))) << i;
}

// Input is read in blocks: a line longer than a block, and the lines around
// it, are each read whole.
TEST_F(HeadlessTest, ALineLongerThanTheReadersBlockIsReadWhole) {
  HeadlessChild child(data_home_);
  // More than the 65,536 bytes a Linux pipe holds by default, so send_line has to wait for the
  // child to read before it can write the rest.
  const std::string padding(200'000, 'x');
  child.send({{"id", "before"}, {"cmd", "get_config"}});
  child.send({{"id", "long"}, {"cmd", "get_pending_uploads"}, {"args", {{"businessId", padding}}}});
  child.send({{"id", "after"}, {"cmd", "get_config"}});
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_TRUE(child.answer_to("before", std::chrono::milliseconds(2000)));
  EXPECT_EQ(child.answer_to("long", std::chrono::milliseconds(2000)), (json{{"id", "long"}, {"ok", 0}}));
  EXPECT_TRUE(child.answer_to("after", std::chrono::milliseconds(2000)));
}

// The console line of a sign-in shows the user by e-mail and display name
// only: no credential field is named, and no token appears.
TEST_F(HeadlessTest, TheSignInConsoleLineNamesNoCredential) {
  // Declared before the child and so destroyed after it: the till has its backend for as long as
  // it runs.
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", backend.base_url()}});
  open_local_business(child, "biz-1");
  const std::string token = support::mint_token_for("biz-1");
  child.send({{"id", "login"},
              {"cmd", "set_user_authenticated"},
              {"args",
               {{"user",
                 {{"email", "ana@example.com"},
                  {"token", token},
                  {"refreshToken", "refresh-secret-r1"},
                  {"displayName", "Ana Pérez"}}}}}});
  ASSERT_TRUE(child.answer_to("login"));
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);

  const std::string console = child.console();
  const auto at = console.find("Setting user: ");
  ASSERT_NE(at, std::string::npos) << console;
  // Cuts out the one line, from its start up to the next newline. Comparing it whole makes any
  // added field fail the test, not just the secrets searched for below.
  const std::string line = console.substr(at, console.find('\n', at) - at);
  EXPECT_EQ(line, R"(Setting user: User { email: "ana@example.com", display_name: Some("Ana Pérez") })");
  EXPECT_EQ(console.find(token), std::string::npos) << console;
  EXPECT_EQ(console.find("refresh-secret-r1"), std::string::npos) << console;
}

// A sale line is answered as it always was, whether its sale is read straight
// from the line's text or from the line read as a value: a key given twice
// keeps its last value, a line that is not JSON is an invalid request, and
// a sale of the wrong shape is the argument error.
TEST_F(HeadlessTest, ASaleLineIsAnsweredTheSameHoweverItsSaleIsRead) {
  HeadlessChild child(data_home_, {{"BELMO_API_BASE_URL", "http://127.0.0.1:1/api/"}});
  open_local_business(child, "biz-1");
  seed_coffee_product(app_->app_dir() / "businesses" / "biz-1" / "database.sqlite");
  const std::string item = R"({"productId":"p1","quantity":2,"productUnitPrice":1500,"productName":"Café"})";
  const std::string other = R"({"productId":"p1","quantity":3,"productUnitPrice":1500,"productName":"Café"})";
  // Leaves three objects open (the request, args and sale), which the text passed to the lambda
  // closes. The % is replaced before that text is added, so only the id is touched.
  const std::string head = R"({"id":%,"cmd":"create_sale","args":{"sale":{"destination":"Llevar",)";
  auto line = [&](int id, const std::string& rest) {
    std::string text = head;
    text.replace(text.find('%'), 1, std::to_string(id));
    return text + rest;
  };
  // Five shapes: a plain sale; items given twice, with quantities 2 and 3; an extra key after
  // args; an array that is not closed, so not JSON; and valid JSON whose items is an object.
  child.send_line(line(1, R"("items":[)" + item + "]}}}"));
  child.send_line(line(2, R"("items":[)" + item + R"(],"items":[)" + other + "]}}}"));
  child.send_line(line(3, R"("items":[)" + item + R"(]}},"x":1})"));
  child.send_line(line(4, R"("items":[)" + item + "}}}"));
  child.send_line(line(5, R"("items":{}}}})"));
  for (const auto& [id, quantity] : {std::pair{1, 2}, std::pair{2, 3}, std::pair{3, 2}}) {
    const auto answer = child.answer_to(id);
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : child.console());
    EXPECT_EQ((*answer)["ok"]["items"][0]["quantity"], quantity) << answer->dump();
  }
  // Not JSON: no id to echo.
  EXPECT_EQ(child.answer_to(nullptr),
            (json{{"id", nullptr},
                  {"error", "invalid request: expected {\"id\": <number or string>, \"cmd\": <text>, \"args\": {...}}"}}));
  EXPECT_EQ(child.answer_to(5),
            (json{{"id", 5},
                  {"error", "invalid args `sale` for command `create_sale`: invalid type: map, expected a sequence"}}));
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

// A sale recorded while the backend cannot be reached is kept through a
// restart and uploaded exactly once when the till starts again with it.
TEST_F(HeadlessTest, ASaleRecordedOfflineIsUploadedOnceAfterARestart) {
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  const std::string token = support::mint_token_for("biz-1");
  const json sign_in = {{"id", "login"},
                        {"cmd", "set_user_authenticated"},
                        {"args", {{"user", {{"email", "ana@example.com"}, {"token", token}, {"refreshToken", "r1"}}}}}};
  const auto db_file = app_->app_dir() / "businesses" / "biz-1" / "database.sqlite";
  std::string sale_id;
  {
    // Nothing is expected to listen on port 1, so no upload can succeed while the local commands
    // still have to answer.
    HeadlessChild offline(data_home_, {{"BELMO_API_BASE_URL", "http://127.0.0.1:1/api/"}});
    offline.send({{"id", 1}, {"cmd", "switch_local_business"}, {"args", {{"businessId", "biz-1"}}}});
    ASSERT_EQ(offline.answer_to(1), (json{{"id", 1}, {"ok", nullptr}}));
    seed_coffee_product(db_file);
    offline.send(sign_in);
    ASSERT_TRUE(offline.answer_to("login"));
    offline.send({{"id", 2}, {"cmd", "create_sale"}, {"args", coffee_sale_args(2)}});
    const auto created = offline.answer_to(2);
    ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "no answer");
    sale_id = (*created)["ok"]["id"];
    // The first process must be gone before the next one starts, because a folder is held by one
    // process at a time.
    offline.close_input();
    ASSERT_EQ(offline.wait_exit(), 0);
  }
  {
    // Some time later: whatever back-off the failed attempt left has passed.
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00'"));
  }
  EXPECT_EQ(resources.sale_recorded_count("biz-1", sale_id), 0);
  // The first start must upload the sale; the second finds the queue empty and must not send it
  // again.
  for (int start = 0; start < 2; ++start) {
    HeadlessChild online(data_home_, {{"BELMO_API_BASE_URL", backend.base_url()}});
    online.send(sign_in);
    ASSERT_TRUE(online.answer_to("login"));
    if (start == 0) {
      EXPECT_TRUE(support::eventually([&] { return resources.sale_recorded_count("biz-1", sale_id) == 1; },
                                      std::chrono::seconds(20)));
      // The row leaves the queue once the reply has been settled.
      EXPECT_TRUE(support::eventually(
          [&] {
            // Opened afresh at each try. A failed open or read counts as not yet, since -1 is not
            // 0, and eventually tries again.
            auto db = db::Connection::open(db_file.string());
            return db && db->query_one("SELECT COUNT(*) FROM outbox", [](const db::Row& r) { return r.int64(0); })
                             .value_or(-1) == 0;
          },
          std::chrono::seconds(20)));
    } else {
      // There is nothing to wait for when nothing should happen, so a repeated upload gets half a
      // second to show itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    online.send({{"id", 9}, {"cmd", "get_pending_sync_status"}});
    const auto status = online.answer_to(9);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["ok"]["count"], 0) << status->dump();
    online.close_input();
    ASSERT_EQ(online.wait_exit(), 0);
  }
  // Counted after both starts: 0 would be a lost sale, 2 a repeated one.
  EXPECT_EQ(resources.sale_recorded_count("biz-1", sale_id), 1);
}

}  // namespace
}  // namespace belmo::app::test
