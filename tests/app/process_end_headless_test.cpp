// The ends a `belmo --headless` till meets that nobody asked for in the
// protocol (a front end that went away, a termination signal under a burst
// of sales) end it in order: what began is answered, what had not begun is
// not stored, and no upload is lost on its way.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "biz-end";

class UnaskedEndTest : public ::testing::Test {
 protected:
  fs::path database() const { return app_.app_dir() / "businesses" / kBusiness / "database.sqlite"; }
  std::map<std::string, std::string> env() const { return {{"BELMO_API_BASE_URL", backend_.base_url()}}; }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::TempAppDir app_;
};

TEST_F(UnaskedEndTest, AClosedOutputEndsTheTillInOrder) {
  backend_.script("GET", "slow").json({{"done", true}}).delay(1500ms);
  HeadlessChild child(app_.root().string(), env());
  ASSERT_EQ(ask_command(child, "get_config", json::object()).count("ok"), 1u) << child.console();
  child.send({{"id", 1}, {"cmd", "get"}, {"args", {{"url", "slow"}}}});
  ASSERT_TRUE(support::eventually([&] { return !backend_.journal().empty(); }, 5s)) << child.console();
  // Nobody reads the answers any more: the slow command's answer finds the
  // output closed, and the till ends as at a termination signal.
  child.close_output();
  EXPECT_EQ(child.wait_exit(), 0) << child.console();
  EXPECT_NE(child.console().find("La salida del protocolo se cerró: no se leen más peticiones"), std::string::npos)
      << child.console();
}

TEST_F(UnaskedEndTest, EverySaleStoredUnderABurstIsAnsweredAndGoesUpOnceAfterASignal) {
  constexpr int kSales = 3000;
  std::string burst;
  for (int i = 0; i < kSales; ++i) {
    burst += json{{"id", i}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}}.dump();
    if (i + 1 < kSales) burst += '\n';
  }
  std::set<std::string> answered;
  {
    HeadlessChild child(app_.root().string(), env());
    open_local_business(child, kBusiness);
    seed_coffee_product(database());
    sign_in(child, kBusiness);
    // Written on a thread of its own: the child answers while it reads.
    std::thread sender([&] { child.send_line(burst); });
    int ok = 0;
    bool signalled = false;
    while (auto line = child.next_line(20s)) {
      if (!line->is_object() || !line->contains("id") || !(*line)["id"].is_number()) continue;
      if (line->contains("ok")) {
        answered.insert((*line)["ok"]["id"].get<std::string>());
        ++ok;
      } else {
        EXPECT_NE((*line)["error"].get<std::string>().find("not run: the application is closing"), std::string::npos)
            << *line;
      }
      if (!signalled && ok == 300) {
        EXPECT_EQ(::kill(child.pid(), SIGTERM), 0);
        signalled = true;
      }
    }
    EXPECT_EQ(child.wait_exit(), 0) << child.console();
    sender.join();
    ASSERT_TRUE(signalled) << child.console();
    EXPECT_LT(answered.size(), static_cast<std::size_t>(kSales));
  }
  // Every sale stored was answered, and only those were stored.
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM sales"), static_cast<double>(answered.size()));

  HeadlessChild restarted(app_.root().string(), env());
  sign_in(restarted, kBusiness);
  EXPECT_TRUE(support::eventually(
      [&] {
        for (const std::string& sale : answered) {
          if (resources_.sale_recorded_count(kBusiness, sale) != 1) return false;
        }
        return true;
      },
      30s))
      << restarted.console();
  int sent_again = 0;
  for (const std::string& sale : answered) sent_again += resources_.sale_arrival_count(kBusiness, sale) > 1 ? 1 : 0;
  EXPECT_EQ(sent_again, 0);
  restarted.close_input();
  EXPECT_EQ(restarted.wait_exit(), 0) << restarted.console();
}

}  // namespace
}  // namespace belmo::app::test
