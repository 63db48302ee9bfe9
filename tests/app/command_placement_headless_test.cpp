// The protocol's reader runs a short command (create_sale) itself only while
// no other request is unanswered and no more input has come; otherwise the
// sale goes to the pool, so that the reader reads on and sales sent
// together meet the write gate together. Served in-process, with bodies
// that note their thread.
#include "app/headless_protocol.hpp"
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app {
namespace {

class HeadlessPlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::testing::reset_commands();
    ASSERT_TRUE(commands::register_command("create_sale", [this](const commands::Arguments&) {
      std::lock_guard lock(mutex_);
      sale_thread_ = std::this_thread::get_id();
      sale_ran_ = true;
      changed_.notify_all();
      return commands::reply_value("sold");
    }));
    // Unanswered until the sale has run, so that the sale's line is read
    // while it is in flight (given up after a while: a sale held behind it
    // shows as the wrong answer, not as a hang).
    ASSERT_TRUE(commands::register_command("get_config", [this](const commands::Arguments&) {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return sale_ran_; });
      return commands::reply_value(sale_ran_ ? "after the sale" : "sale not run");
    }));
  }
  void TearDown() override { commands::testing::reset_commands(); }

  // The answer lines, sorted: answers from the pool come in any order.
  std::vector<std::string> serve(const std::string& lines) {
    std::ostringstream out;
    auto writer = std::make_shared<ProtocolWriter>(out);
    std::istringstream in(lines);
    EXPECT_EQ(serve_protocol(in, writer), 0);
    std::vector<std::string> answers;
    std::istringstream written(out.str());
    for (std::string line; std::getline(written, line);) answers.push_back(line);
    std::sort(answers.begin(), answers.end());
    return answers;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread::id sale_thread_;
  bool sale_ran_ = false;
};

TEST_F(HeadlessPlacementTest, ALoneSaleRunsOnTheReaderAndOneBesideOtherRequestsOnThePool) {
  using Lines = std::vector<std::string>;
  const auto reader = std::this_thread::get_id();
  EXPECT_EQ(serve(R"({"id":1,"cmd":"create_sale"})" "\n"), Lines{R"({"id":1,"ok":"sold"})"});
  EXPECT_EQ(sale_thread_, reader);

  // Another request in flight as the sale's line is read.
  sale_ran_ = false;
  EXPECT_EQ(serve(R"({"id":2,"cmd":"get_config"})" "\n" R"({"id":3,"cmd":"create_sale"})" "\n"),
            (Lines{R"({"id":2,"ok":"after the sale"})", R"({"id":3,"ok":"sold"})"}));
  EXPECT_NE(sale_thread_, reader);

  // A line sent ahead behind the sale's.
  sale_ran_ = false;
  EXPECT_EQ(serve(R"({"id":4,"cmd":"create_sale"})" "\n" R"({"id":5,"cmd":"get_config"})" "\n"),
            (Lines{R"({"id":4,"ok":"sold"})", R"({"id":5,"ok":"after the sale"})"}));
  EXPECT_NE(sale_thread_, reader);
}

}  // namespace
}  // namespace belmo::app
