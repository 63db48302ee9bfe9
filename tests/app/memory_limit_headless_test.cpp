// A signed-in till whose address space is capped close to what it needs
// (`prlimit --as`, as a small terminal or a strict service manager leaves
// it): a request that finds no memory is answered with an error, and the
// process never ends on std::terminate, which a destructor that allocates
// while the stack unwinds from std::bad_alloc (or just after one) brings.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "biz-1";

struct RunResult {
  bool started = false;
  int answered = 0;
  int sent = 0;
  std::optional<int> status;
  std::string console;
};

// One run under a cap of `megabytes`: the business opened, a product and a
// session, then a stream of sales and lists. A run whose start is refused
// (the cap is below what the start needs) answers nothing and says so.
RunResult run_capped(int megabytes, int sales) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  const fs::path database = app.app_dir() / "businesses" / kBusiness / "database.sqlite";
  {
    // The business and its product, made without a cap.
    HeadlessChild first{app.root().string(), {{"BELMO_API_BASE_URL", "http://127.0.0.1:9/api/"}}};
    open_local_business(first, kBusiness);
    seed_coffee_product(database);
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
  }
  RunResult result;
  HeadlessChild child{app.root().string(),
                      {{"BELMO_API_BASE_URL", backend.base_url()}},
                      {"/usr/bin/prlimit", fmt::format("--as={}", static_cast<long long>(megabytes) << 20), BELMO_EXE,
                       "--headless"}};
  child.send({{"id", "open"}, {"cmd", "switch_local_business"}, {"args", {{"businessId", kBusiness}}}});
  const auto opened = child.answer_to("open", 10s);
  result.started = opened.has_value();
  if (result.started) {
    sign_in(child, kBusiness);
    std::vector<std::string> ids;
    for (int i = 0; i < sales; ++i) {
      ids.push_back(fmt::format("sale-{}", i));
      child.send({{"id", ids.back()}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1 + i % 3)}});
      if (i % 5 == 4) {
        ids.push_back(fmt::format("list-{}", i));
        child.send({{"id", ids.back()}, {"cmd", i % 10 == 4 ? "get_sales" : "get_products"}, {"args", json::object()}});
      }
      if (i % 20 == 19) {
        ids.push_back(fmt::format("sync-{}", i));
        child.send({{"id", ids.back()}, {"cmd", "sync"}, {"args", json::object()}});
      }
    }
    result.sent = static_cast<int>(ids.size());
    for (const std::string& id : ids) {
      const auto answer = child.answer_to(id, 5s);
      if (!answer) break;
      if (answer->contains("ok") || answer->contains("error")) ++result.answered;
    }
  }
  child.close_input();
  result.status = child.wait_exit(10s);
  result.console = child.console();
  return result;
}

// Whether the till starts (opens its business) under a cap of `megabytes`.
bool starts_under(const support::TempAppDir& app, int megabytes) {
  HeadlessChild child{app.root().string(),
                      {{"BELMO_API_BASE_URL", "http://127.0.0.1:9/api/"}},
                      {"/usr/bin/prlimit", fmt::format("--as={}", static_cast<long long>(megabytes) << 20), BELMO_EXE,
                       "--headless"}};
  child.send({{"id", "open"}, {"cmd", "switch_local_business"}, {"args", {{"businessId", kBusiness}}}});
  const bool started = child.answer_to("open", 10s).has_value();
  child.close_input();
  (void)child.wait_exit(10s);
  return started;
}

// The lowest cap, to `step` megabytes, under which the till starts: it
// depends on the machine (each worker of the pool, one per processor, maps
// its stack), so it is found here, by halving.
int lowest_starting_cap(int step) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  int refused = 32;
  int started = 2048;
  if (!starts_under(app, started)) return 0;
  while (started - refused > step) {
    const int middle = (refused + started) / 2;
    (starts_under(app, middle) ? started : refused) = middle;
  }
  return started;
}

// Caps a little above the lowest one the start needs, so that the burst
// runs short: its uploads' and pulls' threads cannot all start, and what they
// do may find no memory. Whatever fails, no signal ends the till; every run
// that started ends as usual on the end of its input, and none for want of
// a client.
TEST(MemoryLimitHeadlessTest, JustAboveWhatTheStartNeedsABurstEndsOnlyWithItsInput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer maps far more address space than any of these caps";
#endif
  const int lowest = lowest_starting_cap(4);
  ASSERT_GT(lowest, 0) << "the till does not start even under 2 GB";
  int served = 0;
  int short_of_room = 0;
  for (const int above : {0, 2, 4, 8}) {
    const int cap = lowest + above;
    SCOPED_TRACE(fmt::format("{} MB (the start needs {} MB)", cap, lowest));
    const RunResult run = run_capped(cap, 60);
    ASSERT_TRUE(run.status.has_value()) << "no end on closed input\n" << run.console;
    EXPECT_LT(*run.status, 128) << "ended by signal " << *run.status - 128 << "\n" << run.console;
    if (run.started) {
      EXPECT_EQ(*run.status, 0) << run.console;
      served += run.answered == run.sent;
    }
    EXPECT_EQ(run.console.find("Failed to create client"), std::string::npos) << run.console;
    short_of_room += run.console.find("No se pudo iniciar un hilo") != std::string::npos ||
                     run.console.find("bad_alloc") != std::string::npos;
  }
  // The caps were close enough to run short, and not all too low to serve.
  EXPECT_GT(short_of_room, 0);
  EXPECT_GT(served, 0);
}

// The client's set-up, or a transfer's header list, finds no memory at the
// first transfer that needs it: that transfer fails as one with no reply
// does (never sent without its headers), the work it was for is tried again,
// and the next transfer goes. The sale goes up and the till ends as usual.
TEST(MemoryLimitHeadlessTest, AClientSetUpThatFindsNoMemoryFailsOneTransferAndTheSaleStillGoesUp) {
  for (const char* point : {"client-setup", "header-list"}) {
    SCOPED_TRACE(point);
    support::TempAppDir app{support::TempAppDir::Options{}};
    support::FakeBackend backend;
    support::FakeSessionApi sessions{backend};
    support::FakeOutboxApi resources{backend};
    support::FakeSyncApi feed{backend};
    const fs::path database = app.app_dir() / "businesses" / kBusiness / "database.sqlite";
    HeadlessChild child{app.root().string(),
                        {{"BELMO_API_BASE_URL", backend.base_url()}, {"BELMO_FAULT_POINT", point}}};
    open_local_business(child, kBusiness);
    seed_coffee_product(database);
    sign_in(child, kBusiness);
    const json created = ask_command(child, "create_sale", coffee_sale_args(1));
    ASSERT_TRUE(created.contains("ok")) << created.dump();
    const std::string sale_id = created["ok"]["id"];
    EXPECT_TRUE(support::eventually([&] { return resources.sale_arrival_count(kBusiness, sale_id) == 1; }, 30s))
        << child.console();
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 0) << child.console();
    EXPECT_EQ(child.console().find("Failed to create client"), std::string::npos);
  }
}

// Caps around the one where the start itself stops fitting (on a machine of
// 15 processors; the start needs room for the stacks of its jobs' threads
// too): at some the till runs short now and then, at others all the time.
// No run ends on an abort.
TEST(MemoryLimitHeadlessTest, UnderATightAddressSpaceNoRunOfSalesAndListsEndsOnAnAbort) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer maps far more address space than any of these caps";
#endif
  int served = 0;
  for (const int cap : {400, 410, 420, 430, 440, 450}) {
    SCOPED_TRACE(fmt::format("{} MB", cap));
    const RunResult run = run_capped(cap, 60);
    EXPECT_NE(run.status, 128 + SIGABRT) << run.console;
    if (run.started && run.answered == run.sent) ++served;
  }
  // The caps are not all below what the till needs.
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace belmo::app::test
