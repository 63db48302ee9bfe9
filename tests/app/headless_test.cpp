#include "headless_child.hpp"

#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

namespace belmo::app::test {
namespace {

using nlohmann::json;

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
  child.send({{"id", "two"}, {"cmd", "get_pending_uploads"}, {"args", {{"businessId", "   "}}}});
  child.send({{"id", 3}, {"cmd", "get_pending_uploads"}, {"args", json::object()}});
  child.send({{"id", 4}, {"cmd", "no_such_command"}});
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
  while (child.next_line(std::chrono::milliseconds(200))) {
  }
  bool invalid_answered = false;
  for (const json& line : child.lines()) {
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
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(child.answer_to(i, std::chrono::milliseconds(2000))) << i;
}

}  // namespace
}  // namespace belmo::app::test
