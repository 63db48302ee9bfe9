// A backend whose replies expand far past what the till takes in, seen from
// outside: `belmo --headless` against the fake backend, its peak memory read
// from /proc/<pid>/status. A pull page that is a zstd bomb and sale uploads
// answered by gzip and brotli bombs and by a plain body of a GiB are each cut
// off at their limit: the console names the route, the till's memory stays
// near the limits, the page is not applied and the sale stays queued. Once
// the backend answers as usual the sale goes up once, the event is applied
// and the next sale goes up too.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "http/reply_limits.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_bombs.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFloodedBusiness = "biz-1";
constexpr std::size_t kFloodBytes = std::size_t{1} << 30;

// A "kB" field of /proc/<pid>/status, in bytes.
std::size_t child_status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// Starts the child's peak afresh at what it holds now; that amount.
std::size_t reset_child_peak(pid_t pid) {
  { std::ofstream(fs::path("/proc") / std::to_string(pid) / "clear_refs") << "5"; }
  return child_status_bytes(pid, "VmRSS:");
}

// The queue's rows due at once, whatever back-off their failed attempts
// earned: the test does not wait for it (the drain is woken after).
void make_queue_due(const fs::path& database) {
  auto db = db::Connection::open(database.string());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->execute("UPDATE outbox SET next_attempt_at = '2000-01-01T00:00:00+00:00' WHERE dead_at IS NULL"));
}

TEST(OversizedReplyHeadlessTest, BombsAsAPullPageAndAsSaleUploadRepliesAreCutOffAndTheTillGoesOn) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  // Made before the till runs: the backend keeps them.
  (void)support::bomb_body(support::Bomb::Zstd, kFloodBytes);
  (void)support::bomb_body(support::Bomb::Gzip, kFloodBytes);
  (void)support::bomb_body(support::Bomb::Brotli, kFloodBytes);

  const fs::path database = app.app_dir() / "businesses" / kFloodedBusiness / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};
  open_local_business(child, kFloodedBusiness);
  seed_coffee_product(database);
  sign_in(child, kFloodedBusiness);
  // The warm-up: one sale uploaded opens all a signed-in till keeps open.
  ASSERT_TRUE(ask_command(child, "create_sale", coffee_sale_args(1)).contains("ok"));
  ASSERT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 20s))
      << child.console();

  const std::size_t before = reset_child_peak(child.pid());
  ASSERT_LE(child_status_bytes(child.pid(), "VmHWM:"), before + 16 * http::kMiB) << "the peak could not be reset";

  // The pull page.
  backend.script("GET", "sync").bomb(support::Bomb::Zstd, kFloodBytes).persistent();
  records::Event event;
  event.id = "ev-after";
  event.module = records::SyncModule::Product;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = {{"id", "p-after"}, {"name", "Té verde"}, {"price", 2500}};
  json served = json::parse(records::event_to_json(event));
  served.erase("seq");
  feed.append(kFloodedBusiness, support::FakeSyncApi::other_till(served));
  (void)ask_command(child, "sync", json::object());
  const std::string page_line =
      fmt::format("La respuesta de GET /api/sync pasa de {} bytes; se interrumpió", http::kPageReplyLimit);
  EXPECT_TRUE(support::eventually([&] { return child.console().find(page_line) != std::string::npos; }, 20s))
      << child.console();
  EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-after'"), 0);

  // The sale uploads, direct and in a batch, each flood in turn.
  // "POST /api/sales" for the direct upload, "POST /api/sales/batch" for the
  // drain's.
  const std::string sale_line = fmt::format("pasa de {} bytes; se interrumpió", http::kWriteReplyLimit);
  const std::function<void(support::ScriptBuilder&&)> floods[] = {
      [](support::ScriptBuilder&& rule) { rule.bomb(support::Bomb::Gzip, kFloodBytes).persistent(); },
      [](support::ScriptBuilder&& rule) { rule.bomb(support::Bomb::Brotli, kFloodBytes).persistent(); },
      [](support::ScriptBuilder&& rule) { rule.oversized_body(kFloodBytes).persistent(); },
  };
  std::string sale_id;
  std::size_t lines_before = 0;
  for (const auto& flood : floods) {
    // Each flood takes over from the one before with no gap between them:
    // a retry of the sale in such a gap would be answered as usual.
    flood(std::move(backend.script("POST", support::PathPattern::regex("sales(/batch)?")).first()));
    if (sale_id.empty()) {
      const json created = ask_command(child, "create_sale", coffee_sale_args(1));
      ASSERT_TRUE(created.contains("ok")) << created.dump();
      sale_id = created["ok"]["id"];
    } else {
      make_queue_due(database);
      EXPECT_TRUE(ask_command(child, "retry_dead_letters", json::object()).contains("ok"));
    }
    const auto count_lines = [&] {
      std::size_t n = 0;
      const std::string console = child.console();
      for (std::size_t at = console.find(sale_line); at != std::string::npos; at = console.find(sale_line, at + 1)) ++n;
      return n;
    };
    EXPECT_TRUE(support::eventually([&] { return count_lines() > lines_before; }, 20s)) << child.console();
    EXPECT_NE(child.console().find("La respuesta de POST /api/sales"), std::string::npos);
    lines_before = count_lines();
    EXPECT_EQ(sql_number(database, "SELECT COUNT(*) FROM outbox WHERE entity = 'sale'"), 1) << "the sale stays queued";
  }
  const std::size_t growth = child_status_bytes(child.pid(), "VmHWM:") - before;
  // A pull page and a few uploads at once, each string at most doubling its
  // room on its way to the limit: nothing near the GiB of any of them.
  EXPECT_LT(growth, 3 * http::kPageReplyLimit + 8 * http::kWriteReplyLimit + 64 * http::kMiB) << growth / http::kMiB << " MiB";
  EXPECT_EQ(resources.sale_arrival_count(kFloodedBusiness, sale_id), 0);

  // The backend answers as usual again: the sale goes up once, the page is
  // applied, and the next sale goes up too.
  backend.clear_scripts();
  make_queue_due(database);
  EXPECT_TRUE(ask_command(child, "retry_dead_letters", json::object()).contains("ok"));
  EXPECT_TRUE(support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, 30s))
      << child.console();
  // Stored once. (It may arrive twice: after a reply that could not be
  // read, the server may hold the sale already, and the direct upload and
  // the drain's batch may both send it; the server takes it once.)
  EXPECT_GE(resources.sale_arrival_count(kFloodedBusiness, sale_id), 1);
  EXPECT_NE(backend.state(kFloodedBusiness).find("sales", sale_id), nullptr);
  EXPECT_EQ(backend.state(kFloodedBusiness).count("sales"), 2u);
  EXPECT_TRUE(support::eventually(
      [&] {
        (void)ask_command(child, "sync", json::object());
        return sql_number(database, "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-after'") == 1;
      },
      20s))
      << child.console();
  const json next = ask_command(child, "create_sale", coffee_sale_args(2));
  ASSERT_TRUE(next.contains("ok")) << next.dump();
  const std::string next_id = next["ok"]["id"];
  EXPECT_TRUE(support::eventually([&] { return resources.sale_arrival_count(kFloodedBusiness, next_id) >= 1; }, 20s))
      << child.console();

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
