// The descriptors a signed-in till holds, seen from outside: `belmo
// --headless` against the fake backend, counted in /proc/<pid>/fd. A day of
// trade is sales uploaded as they are made and a "sync" now and then; the
// count must not climb with it.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t open_descriptors(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

std::size_t threads_of(pid_t pid) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

// One cycle of the load: a burst of sales whose direct uploads overlap (the
// backend is slow to answer them), then a "sync"; it ends once every sale is
// answered and the queue is empty again.
void trade_cycle(HeadlessChild& child, const fs::path& database, int sales) {
  static int next = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < sales; ++i) {
    ids.push_back("sale-" + std::to_string(++next));
    child.send({{"id", ids.back()}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  }
  for (const std::string& id : ids) {
    const auto answer = child.answer_to(id);
    ASSERT_TRUE(answer && answer->contains("ok")) << (answer ? answer->dump() : "no answer");
  }
  EXPECT_TRUE(ask_command(child, "sync", json::object()).contains("ok"));
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 30s))
      << child.console();
}

// Each upload ran on a thread of its own, and a transfer handle (with the
// pair of sockets libcurl keeps to wake it) stayed behind with every thread
// that had sent one: a burst of overlapping uploads left dozens of them,
// and every busier hour more. The handles kept between requests are now a
// few, whatever the number of threads.
TEST(DescriptorsHeadlessTest, ALongRunOfSalesAndSyncsKeepsTheDescriptorCountFlat) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  backend.script("POST", "sales").delay(300ms).persistent();
  const fs::path database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, "biz-1");
  seed_coffee_product(database);
  sign_in(child, "biz-1");

  // The warm-up: a sale and a sync open all a signed-in till keeps open (its
  // databases, a connection to the backend, the notice channel).
  trade_cycle(child, database, 1);
  const std::size_t warm = open_descriptors(child.pid());

  // The bound: a few handles kept idle and a few more connections.
  constexpr std::size_t kSlack = 16;
  std::string series = std::to_string(warm);
  std::size_t most = warm;
  for (int cycle = 0; cycle < 10; ++cycle) {
    trade_cycle(child, database, 32);
    const std::size_t now = open_descriptors(child.pid());
    series += fmt::format(" {}", now);
    most = std::max(most, now);
  }
  EXPECT_LE(most, warm + kSlack) << "descriptors after the warm-up and each cycle: " << series << " ("
                                 << threads_of(child.pid()) << " threads)";
  EXPECT_EQ(backend.state("biz-1").count("sales"), 1u + 10u * 32u);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
