// Replies within their size, seen from outside: `belmo --headless` against
// the fake backend, its peak memory read from /proc/<pid>/status. A pull page
// of millions of empty objects (a few kilobytes gzip-encoded) is refused as a
// page past its size, the till's memory stays a few times the page's limit
// and the page is pulled again once the backend serves it as usual. A
// supplier with a 5 MiB name goes up once and settles, its echo taken back.
#include "headless_child.hpp"

#include "http/reply_limits.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/peak_memory.hpp"
#include "support/sanitized.hpp"
#include "support/temp_app_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kEchoBusiness = "biz-1";

TEST(TinyValuesReplyHeadlessTest, APageOfMillionsOfEmptyObjectsIsRefusedAndPulledAgainLater) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  const fs::path database = app.app_dir() / "businesses" / kEchoBusiness / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, kEchoBusiness);
  seed_coffee_product(database);
  sign_in(child, kEchoBusiness);
  // The warm-up: one sale uploaded opens all a signed-in till keeps open.
  ASSERT_TRUE(ask_command(child, "create_sale", coffee_sale_args(1)).contains("ok"));
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 20s))
      << child.console();

  const std::string head =
      R"({"isSynced":false,"staleVersion":false,"data":[{"id":"ev-bomb","module":"product","type":"CREATE","data":[)";
  const std::string tail = R"({}],"createdAt":"2026-12-15T10:00:00+00:00"}]})";
  backend.script("GET", "sync")
      .repeated(head, "{},", (http::kPageReplyLimit - 1024 - head.size() - tail.size()) / 3, tail)
      .persistent();
  // An event of another till that waits behind the refused page.
  records::Event event;
  event.id = "ev-after";
  event.module = records::SyncModule::Product;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = {{"id", "p-after"}, {"name", "Té verde"}, {"price", 2500}};
  json served = json::parse(records::event_to_json(event));
  served.erase("seq");
  feed.append(kEchoBusiness, support::FakeSyncApi::other_till(served));
  { std::ofstream(fs::path("/proc") / std::to_string(child.pid()) / "clear_refs") << "5"; }
  const std::size_t before = support::status_bytes(fmt::format("/proc/{}/status", child.pid()), "VmRSS:");
  ASSERT_LE(support::status_bytes(fmt::format("/proc/{}/status", child.pid()), "VmHWM:"), before + 16 * http::kMiB)
      << "the peak could not be reset";

  (void)ask_command(child, "sync", json::object());
  const std::string line =
      fmt::format("La respuesta de GET /api/sync pasa de {} bytes; se interrumpió", http::kPageReplyLimit);
  EXPECT_TRUE(support::eventually([&] { return child.console().find(line) != std::string::npos; }, 20s))
      << child.console();
  const std::size_t growth = support::status_bytes(fmt::format("/proc/{}/status", child.pid()), "VmHWM:") - before;
  // The page's text and what its values may hold, twice its limit: not the
  // gigabyte they would take whole.
  if (!support::kSanitizedBuild) {
    EXPECT_LT(growth, 3 * http::kPageReplyLimit + 64 * http::kMiB) << growth / http::kMiB << " MiB";
  }
  EXPECT_EQ(child.console().find("ParseError en respuesta"), std::string::npos) << child.console();
  EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-after'"), 0);

  // The backend serves the page as usual again: the next notice brings it in.
  backend.clear_scripts();
  event.id = "ev-next";
  event.data = {{"id", "p-next"}, {"name", "Té negro"}, {"price", 2600}};
  served = json::parse(records::event_to_json(event));
  served.erase("seq");
  feed.append(kEchoBusiness, support::FakeSyncApi::other_till(served));
  EXPECT_TRUE(support::eventually(
      [&] {
        return sql_number(database,
                          "SELECT COUNT(*) FROM applied_events WHERE event_id IN ('ev-after', 'ev-next')") == 2;
      },
      20s))
      << child.console();

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST(TinyValuesReplyHeadlessTest, ARecordOfAFiveMebibyteNameGoesUpOnceAndSettlesOnItsEcho) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  const fs::path database = app.app_dir() / "businesses" / kEchoBusiness / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, kEchoBusiness);
  sign_in(child, kEchoBusiness);

  const std::string name(5 * http::kMiB, 'n');
  const json created = ask_command(child, "create_suppliers", {{"data", {{"id", "s-big"}, {"name", name}}}});
  ASSERT_TRUE(created.contains("ok")) << created.dump().substr(0, 200);
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 30s))
      << child.console();
  const auto stored = resources.record(kEchoBusiness, "suppliers", "s-big");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["name"], name);
  // Sent once: the echo was taken at the first reply, nothing was retried.
  EXPECT_EQ(backend.count("POST", "/api/suppliers"), 1u);
  EXPECT_EQ(child.console().find("pasa de"), std::string::npos) << child.console();

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
