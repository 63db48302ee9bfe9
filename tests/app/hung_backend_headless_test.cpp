// A backend that takes the till's sales and never answers, seen from
// outside: `belmo --headless` against the fake backend, its descriptors
// counted in /proc/<pid>/fd and its threads in /proc/<pid>/task. However many
// sales are made while it hangs, the till keeps only a few uploads waiting on
// it, answers every sale at once, and once the backend answers again every
// sale reaches it exactly once; the sales after that go up directly again.
#include "headless_child.hpp"

#include "outbox/direct_slots.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t entries_of(const fs::path& directory) {
  std::error_code error;
  std::size_t count = 0;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) ++count;
  return count;
}

// Whether no thread of process `pid` is running or waiting for a processor
// (state R) or for the disk (D): each is asleep in a wait of its own. A
// thread started for a task is runnable until it has run, and a task that
// waits for a lock has its holder runnable, so a process seen like this
// several times in a row has run every task handed to it that does not wait
// on something outside.
bool all_threads_asleep(pid_t pid) {
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code error;
  for (fs::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error)) {
    std::ifstream stat(it->path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // the thread has just ended
    // The state follows the name, which is in parentheses and may hold any
    // character: it is the first field after the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    const char state = line[close + 2];
    if (state == 'R' || state == 'D') return false;
  }
  return !error;
}

std::size_t times_said(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

constexpr const char* kAllPlacesTaken = "subidas directas esperando al servidor, queda para el drenaje";
constexpr const char* kPlacesFreeAgain = "Subidas directas de nuevo libres: ";

// The sales left to the drain that the console told of, summed over its
// lines "Subidas directas de nuevo libres: N venta(s) ...".
std::size_t sales_left_told(const std::string& console) {
  static const std::regex line("Subidas directas de nuevo libres: ([0-9]+) (venta quedó|ventas quedaron) para el drenaje");
  std::size_t sum = 0;
  for (std::sregex_iterator it(console.begin(), console.end(), line), end; it != end; ++it) {
    sum += std::stoul((*it)[1].str());
  }
  return sum;
}

// The most descriptors and threads the child held while it was watched.
class ResourceWatch {
 public:
  explicit ResourceWatch(pid_t pid)
      : proc_(fs::path("/proc") / std::to_string(pid)), thread_([this] {
          while (!stop_.load()) {
            most_fds_.store(std::max(most_fds_.load(), entries_of(proc_ / "fd")));
            most_threads_.store(std::max(most_threads_.load(), entries_of(proc_ / "task")));
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ResourceWatch(const ResourceWatch&) = delete;
  ResourceWatch& operator=(const ResourceWatch&) = delete;
  ~ResourceWatch() { end(); }

  void end() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  std::size_t most_fds() const { return most_fds_.load(); }
  std::size_t most_threads() const { return most_threads_.load(); }

 private:
  fs::path proc_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> most_fds_{0};
  std::atomic<std::size_t> most_threads_{0};
  std::thread thread_;
};

// Each sale's direct upload used to wait on a thread, a connection and a
// socket pair of its own until its request ran out, so a hung backend cost
// one of each per sale: a few hundred sales ran the till out of descriptors.
// Now only a few direct uploads wait on the backend; the other sales stay
// queued for the drain's batches, with their queue rows as the command left
// them.
TEST(HungBackendHeadlessTest, SalesMadeWhileTheBackendHangsCostNoThreadOrDescriptorEachAndGoUpOnceItAnswers) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  const fs::path database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, "biz-1");
  seed_coffee_product(database);
  sign_in(child, "biz-1");

  // The warm-up: one sale uploaded opens all a signed-in till keeps open.
  ASSERT_TRUE(ask_command(child, "create_sale", coffee_sale_args(1)).contains("ok"));
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 20s))
      << child.console();

  // Single sales and batches alike are taken and never answered.
  const std::size_t single_sales_before = backend.count("POST", "sales");
  backend.script("POST", support::PathPattern::regex("sales(/batch)?")).hang().persistent();
  ResourceWatch watch{child.pid()};
  constexpr int kSales = 300;
  std::vector<std::string> ids;
  for (int i = 0; i < kSales; ++i) {
    ids.push_back("hung-" + std::to_string(i));
    child.send({{"id", ids.back()}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  }
  std::vector<std::string> failed;
  for (const std::string& id : ids) {
    const auto answer = child.answer_to(id, 10s);
    if (!answer || !answer->contains("ok")) failed.push_back(id + ": " + (answer ? answer->dump() : "no answer"));
  }
  // Each sale's push runs on a thread of its own after its answer: before
  // the backend answers again, the uploads that took the places wait on it
  // (or on a connection) and every other push has found the places taken. A
  // push still to run then would find a place free and go up directly.
  const auto single_sales = [&] { return backend.count("POST", "sales"); };
  // Asleep at every look for a while: no push is left waiting to run.
  int asleep_in_a_row = 0;
  ASSERT_TRUE(support::eventually(
      [&] {
        asleep_in_a_row = all_threads_asleep(child.pid()) ? asleep_in_a_row + 1 : 0;
        return asleep_in_a_row >= 20;
      },
      60s))
      << "the till never went idle while the backend hung";
  watch.end();
  const std::string seen = "most descriptors " + std::to_string(watch.most_fds()) + ", most threads " +
                           std::to_string(watch.most_threads()) + ", single sales sent " +
                           std::to_string(backend.count("POST", "sales"));
  EXPECT_LE(watch.most_fds(), 100u) << seen;
  EXPECT_LE(watch.most_threads(), 64u) << seen;
  ASSERT_TRUE(failed.empty()) << failed.size() << " sale(s) not recorded, first " << failed.front();
  EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM sales"), kSales + 1);
  // Only the sales that took the places reached the backend on their own.
  const std::size_t single_sales_in_hang = single_sales() - single_sales_before;
  EXPECT_LE(single_sales_in_hang, outbox::DIRECT_UPLOADS_PER_BUSINESS);
  // The sales that found every place taken are told of once, when the first
  // of them did, not once each. A place may come free once during the hang:
  // sale rows are due at once, so a drain pass can claim a sale whose push
  // holds a place but has not yet taken its ticket; that push gives its place
  // back unsent and the next sale takes it, telling of the sales left
  // meanwhile. Each such run of sales left is told of when it starts and
  // when it ends.
  const std::size_t runs_begun = times_said(child.console(), kAllPlacesTaken);
  EXPECT_GE(runs_begun, 1u) << child.console();
  EXPECT_EQ(times_said(child.console(), kPlacesFreeAgain) + 1, runs_begun) << child.console();
  // The sales the drain's batches took while the backend hung: every push
  // that gave its place back unsent lost its sale to one of them.
  std::size_t batched_in_hang = 0;
  for (const support::Request& batch : backend.requests("POST", "sales/batch")) {
    const json body = batch.json_body();
    if (body.is_object() && body.contains("sales") && body.at("sales").is_array()) {
      batched_in_hang += body.at("sales").size();
    }
  }

  // The backend answers again: every sale goes up, and none twice.
  backend.clear_scripts();
  EXPECT_TRUE(ask_command(child, "sync", json::object()).contains("ok"));
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 40s))
      << "left in the queue: " << sql_number(database, "SELECT COUNT(*) FROM outbox");
  const support::BusinessState server = backend.state("biz-1");
  EXPECT_EQ(server.count("sales"), static_cast<std::size_t>(kSales) + 1);
  std::vector<std::string> not_once;
  for (const auto& [id, record] : server.collections.at("sales")) {
    if (resources.sale_arrival_count("biz-1", id) != 1) not_once.push_back(id);
  }
  EXPECT_TRUE(not_once.empty()) << not_once.size() << " sale(s) arrived more than once, first "
                                << (not_once.empty() ? "" : not_once.front());

  // The places of the uploads that waited were all given back: the next
  // sale finds one. (Its push may still find that the drain, woken by the
  // same sale, sent it first in a batch: either way it goes up once.)
  const json created = ask_command(child, "create_sale", coffee_sale_args(1));
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string sale_id = created["ok"]["id"];
  ASSERT_TRUE(support::eventually([&] { return resources.sale_arrival_count("biz-1", sale_id) == 1; }, 10s))
      << "the sale after the hang did not go up";
  EXPECT_TRUE(ask_command(child, "sync", json::object()).contains("ok"));
  EXPECT_EQ(child.console().find("Venta " + sale_id + ": ya hay"), std::string::npos)
      << "the places of the uploads that waited were not given back";
  // The first push that found a place again told how many went to the drain
  // meanwhile: all the hang's sales but the few that took the places. That
  // push may be the new sale's, which can run after its sale went up in a
  // batch, so the line is waited for.
  EXPECT_TRUE(support::eventually(
      [&] { return times_said(child.console(), kPlacesFreeAgain) == runs_begun; }, 20s))
      << child.console();
  const std::size_t left_to_drain = sales_left_told(child.console());
  const std::size_t most_left = kSales - outbox::DIRECT_UPLOADS_PER_BUSINESS;
  EXPECT_LE(left_to_drain, most_left) << child.console();
  EXPECT_GE(left_to_drain + std::min(batched_in_hang, most_left), most_left)
      << "single sales sent before the backend answered again: " << single_sales_in_hang << ", batched "
      << batched_in_hang << "\n" << child.console();
  EXPECT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 20s));

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
