// An order this till has charged, edited at another till: through
// `belmo --headless` the other till's change arrives in the sync feed. The
// server refuses to edit a charged order, so the edit came before this till's
// charge in its order: the order's lines take it, while the sale stays as
// charged and the kitchen hears nothing of it.
#include "headless_child.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "db/connection.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/spool_jobs.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Takes a headless till through creating an order, charging it and receiving a late edit, then
// reads the outcome from the till's database file and from the print jobs left in a spool folder.
// Settings and printer folders are laid down before the child starts, and the business is opened
// before its database is seeded. Each change made here has to leave the outbox before the next
// step, so nothing of this till is still on its way when the edit is fed in.
constexpr const char* kChargeBusiness = "biz-1";

std::size_t spooled_jobs(const fs::path& folder) { return support::spool_job_files(folder).size(); }

// The other till's edit of `order` (an order's JSON as this till stored it).
json edited_elsewhere(const std::string& event_id, const json& order) {
  // Building the event with the program's own serialiser keeps its shape in step with the records
  // code; only seq is taken out before the event is marked as another till's.
  records::Event event;
  event.id = event_id;
  event.module = records::SyncModule::Order;
  event.type = records::SyncEventType::UPDATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = order;
  json out = json::parse(records::event_to_json(event));
  out.erase("seq");
  return support::FakeSyncApi::other_till(out);
}

TEST(ChargedOrderHeadlessTest, AnotherTillsEditOfAnOrderChargedHereIsTakenAndPrintsNothing) {
  support::TempAppDir app(support::TempAppDir::Options{});
  support::FakeBackend backend;
  support::FakeSessionApi sessions(backend);
  support::FakeOutboxApi resources(backend);
  support::FakeSyncApi feed(backend);
  const fs::path db_file = app.app_dir() / "businesses" / kChargeBusiness / "database.sqlite";
  const fs::path spool = app.root() / "spool";

  config::Config settings;
  settings.printer_name = "POS-80 USB";
  settings.kitchen_printer_name = "Cocina 58";
  settings.enterprise_name = "Panadería";
  fs::create_directories(app.app_dir());
  auto text = config::config_to_toml(settings);
  ASSERT_TRUE(text);
  std::ofstream(app.app_dir() / "config.toml") << *text;
  const fs::path kitchen = spool / settings.kitchen_printer_name;
  // The printer names double as folder names under the spool; creating both folders first lets the
  // job counts start at zero.
  fs::create_directories(kitchen);
  fs::create_directories(spool / settings.printer_name);

  HeadlessChild child(app.root().string(),
                      {{"BELMO_API_BASE_URL", backend.base_url()}, {"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  int next_id = 0;
  // A failed command is recorded without ending the test and yields null, the same as a success
  // with a null value; the EXPECT inside is what tells the two apart.
  const auto ok = [&](const char* cmd, json args) {
    const int id = ++next_id;
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    const auto answer = child.answer_to(id);
    EXPECT_TRUE(answer && answer->contains("ok")) << cmd << ": " << (answer ? answer->dump() : "no answer") << "\n"
                                                  << child.console();
    return answer ? answer->value("ok", json()) : json();
  };
  const auto uploaded = [&] {
    return support::eventually([&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; }, 30s);
  };

  ok("switch_local_business", {{"businessId", kChargeBusiness}});
  {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db) << db.error().text();
    // The product refers to station s1, so the station goes in first.
    ASSERT_TRUE(db->execute("INSERT INTO stations (id, name) VALUES ('s1', 'Cocina')"));
    ASSERT_TRUE(db->execute("INSERT INTO products (id, name, price, station_id) VALUES ('p1', 'Café', 1500, 's1')"));
  }
  sign_in(child, kChargeBusiness);
  ASSERT_TRUE(feed.wait_for_open_streams(kChargeBusiness, 1, 10s)) << child.console();

  json order = ok("create_orders", {{"data",
                                     {{"id", "A1"},
                                      {"items", {{{"productId", "p1"}, {"quantity", 2}, {"destination", "Mesa"}}}},
                                      {"destination", "Mesa"}}}});
  ASSERT_TRUE(order.is_object());
  ASSERT_TRUE(uploaded()) << child.console();
  EXPECT_EQ(ok("update_orders_finish", {{"id", "A1"}, {"data", {{"paymentMethod", 3}}}}), json(nullptr));
  ASSERT_TRUE(uploaded()) << child.console();
  // Baseline for the check at the end: one kitchen job for the two coffees, counted after the
  // charge.
  ASSERT_EQ(spooled_jobs(kitchen), 1u);

  // The other till still had the order open and took the coffees to 5.
  order["items"][0]["quantity"] = 5;
  // The JSON dates from the order's creation, before the charge, so the edit carries 5 coffees and
  // knows nothing of the payment.
  feed.append(kChargeBusiness, edited_elsewhere("ev-edit", order));
  // Taken in, one way or the other.
  ASSERT_TRUE(support::eventually(
      [&] {
        // Counts both outcomes, so an event that was parked also ends the wait and then fails at
        // its own check below instead of as a timeout.
        return sql_number(db_file, "SELECT (SELECT COUNT(*) FROM parked_events WHERE event_id = 'ev-edit') + "
                                   "(SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-edit')") > 0;
      },
      15s))
      << child.console();

  EXPECT_EQ(sql_number(db_file, "SELECT quantity FROM order_items WHERE order_id = 'A1' AND product_id = 'p1'"), 5)
      << child.console();
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM orders WHERE id = 'A1' AND status = 'finished'"), 1);
  // The sale made from an order has the id "order-" plus the order's id. It keeps the 2 coffees
  // that were charged, while the order's line now reads 5.
  EXPECT_EQ(sql_number(db_file, "SELECT quantity FROM sale_items WHERE sale_id = 'order-A1'"), 2);
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM parked_events WHERE event_id = 'ev-edit'"), 0) << child.console();
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-edit'"), 1);
  EXPECT_EQ(spooled_jobs(kitchen), 1u) << "the kitchen never hears of an edit of a charged order";
  EXPECT_EQ(spooled_jobs(spool / settings.printer_name), 0u);
  // Applying a change from the feed must not queue anything for upload in turn.
  EXPECT_EQ(sql_number(db_file, "SELECT COUNT(*) FROM outbox"), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
