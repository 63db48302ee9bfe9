// The order commands end to end: `belmo --headless` signed in against the
// fake backend, printing on a spool folder: the kitchen gets what it has not
// seen yet, a delivery order its delivery ticket, a print failure never
// changes a reply, and every change reaches the backend once.
#include "headless_child.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "db/connection.hpp"
#include "modules/orders/commands.hpp"
#include "print/kitchen.hpp"
#include "print/markup.hpp"
#include "print/tickets.hpp"
#include "records/customer.hpp"
#include "records/order_record.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/jwt.hpp"
#include "support/spool_jobs.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kOrderBusiness = "biz-1";

class OrderHeadlessTest : public ::testing::Test {
 protected:
  // Writes the settings (main and kitchen printers, the ticket group), opens
  // "biz-1" with a station and three products (the water on no station) and
  // signs in. Without `kitchen_folder` the kitchen printer does not exist.
  void start(std::optional<config::TicketConfig> ticket, bool kitchen_folder = true) {
    settings.printer_name = "POS-80 USB";
    settings.kitchen_printer_name = "Cocina 58";
    settings.enterprise_name = "Panadería";
    settings.ticket = ticket;
    fs::create_directories(app.app_dir());
    auto text = config::config_to_toml(settings);
    ASSERT_TRUE(text);
    std::ofstream(app.app_dir() / "config.toml") << *text;
    fs::create_directories(spool / settings.printer_name);
    if (kitchen_folder) fs::create_directories(spool / settings.kitchen_printer_name);

    child.emplace(app.root().string(), std::map<std::string, std::string>{
                                           {"BELMO_API_BASE_URL", backend.base_url()},
                                           {"BELMO_PRINT_SPOOL_DIR", spool.string()}});
    ok("switch_local_business", {{"businessId", kOrderBusiness}});
    {
      auto db = db::Connection::open(db_file.string());
      ASSERT_TRUE(db) << db.error().text();
      ASSERT_TRUE(db->execute("INSERT INTO stations (id, name) VALUES ('s1', 'Cocina')"));
      ASSERT_TRUE(db->execute("INSERT INTO products (id, name, price, station_id) VALUES "
                              "('p1', 'Café', 1500, 's1'), ('p2', 'Pan', 800, 's1'), ('p3', 'Agua', 2000, NULL)"));
    }
    ok("set_user_authenticated",
       {{"user", {{"email", "ana@example.com"}, {"token", support::mint_token_for(kOrderBusiness)}, {"refreshToken", "r1"}}}});
  }

  json answer(const std::string& cmd, json args) {
    const int id = ++next_id_;
    child->send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    auto reply = child->answer_to(id);
    EXPECT_TRUE(reply) << cmd << " did not answer: " << child->console();
    return reply ? *reply : json();
  }

  json ok(const std::string& cmd, json args) {
    json reply = answer(cmd, std::move(args));
    EXPECT_TRUE(reply.contains("ok")) << cmd << ": " << reply.dump() << "\n" << child->console();
    return reply.value("ok", json());
  }

  // The upload of the last change has settled: nothing left in the queue.
  void uploaded() {
    EXPECT_TRUE(support::eventually([&] { return sql_number(db_file, "SELECT COUNT(*) FROM outbox") == 0; },
                                    std::chrono::seconds(30)))
        << child->console();
  }

  // The finished jobs of a printer, in job order.
  std::vector<std::string> jobs(const std::string& printer) const {
    return support::spool_job_contents(spool / printer);
  }

  // The payloads of the events heard so far.
  std::vector<json> events(const std::string& name) const {
    std::vector<json> payloads;
    for (const json& line : child->lines()) {
      if (line.is_object() && line.value("event", "") == name) payloads.push_back(line["payload"]);
    }
    return payloads;
  }

  // The bytes of a kitchen job for `ticket` printed at one of two minutes.
  bool is_kitchen_job(const std::string& job, const records::Order& ticket, const std::string& before,
                      const std::string& after) const {
    const auto bytes = [&](const std::string& time) {
      const std::uint8_t count = print::kitchen_buzzer_count(ticket);
      return print::ticket_stream(print::kitchen_ticket_content(
                 ticket, print::ticket_width(settings.kitchen_printer_name), time)) +
             "\n" + std::string("\x1D\x56\x00", 3) + std::string{'\x1B', '\x42', static_cast<char>(count), '\x04'};
    };
    return job == bytes(before) || job == bytes(after);
  }

  bool is_delivery_job(const std::string& job, const records::Order& order, const records::Customer& customer,
                       const std::string& before, const std::string& after) const {
    const auto bytes = [&](const std::string& date) {
      return print::ticket_stream(print::delivery_ticket_content(settings, order, customer,
                                                                 print::ticket_width(settings.printer_name), date)) +
             "\n" + std::string("\x1D\x56\x00", 3);
    };
    return job == bytes(before) || job == bytes(after);
  }

  static records::Order order_of(const json& value) {
    auto order = records::order_from_json_value(value);
    EXPECT_TRUE(order) << value.dump();
    return order ? *order : records::Order{};
  }

  static json item(const char* product, int quantity) {
    return {{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  }

  support::TempAppDir app{support::TempAppDir::Options{}};
  fs::path spool = app.root() / "spool";
  fs::path db_file = app.app_dir() / "businesses" / kOrderBusiness / "database.sqlite";
  config::Config settings;
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  std::optional<HeadlessChild> child;
  int next_id_ = 0;
};

TEST_F(OrderHeadlessTest, TheKitchenGetsTheNewOrderAndThenOnlyWhatEachEditAdded) {
  start(config::TicketConfig{true});
  const std::string kitchen = settings.kitchen_printer_name;

  std::string before = print::local_time_text();
  const json created = ok("create_orders", {{"data",
                                             {{"id", "A1"},
                                              {"items", {item("p1", 2), item("p2", 1), item("p3", 1)}},
                                              {"destination", "Mesa"}}}});
  std::string after = print::local_time_text();
  ASSERT_EQ(created.value("id", ""), "A1") << created.dump();
  const records::Order stored = order_of(created);
  // One job for the one station, its buzzer sounding once per item on it;
  // a table order prints no delivery ticket whatever the settings say.
  auto printed = jobs(kitchen);
  ASSERT_EQ(printed.size(), 1u);
  const auto tickets = print::build_kitchen_tickets(stored);
  ASSERT_EQ(tickets.size(), 1u);
  ASSERT_EQ(tickets[0].items.size(), 2u);
  EXPECT_TRUE(is_kitchen_job(printed[0], tickets[0], before, after));
  EXPECT_EQ(printed[0].substr(printed[0].size() - 4), std::string("\x1B\x42\x02\x04", 4));
  uploaded();

  // Coffee 2 → 5 and a new water: the kitchen sees 3 coffees; the bread is
  // unchanged and the water has no station. The header is the order's, the
  // note the edit's.
  before = print::local_time_text();
  EXPECT_EQ(ok("update_orders", {{"id", "A1"},
                                 {"data",
                                  {{"items", {item("p1", 5), item("p2", 1), item("p3", 2)}},
                                   {"destination", "Mesa"},
                                   {"kitchenNote", "sin azúcar"}}}}),
            json(nullptr));
  after = print::local_time_text();
  printed = jobs(kitchen);
  ASSERT_EQ(printed.size(), 2u);
  records::Order increase = stored;
  increase.kitchen_note = "sin azúcar";
  increase.items = {tickets[0].items[0]};
  ASSERT_EQ(increase.items[0].product_id, "p1");
  increase.items[0].quantity = 3;
  increase.items[0].order_id.reset();
  EXPECT_TRUE(is_kitchen_job(printed[1], increase, before, after));
  uploaded();

  // Lowering and removing lines adds nothing for the kitchen.
  EXPECT_EQ(ok("update_orders", {{"id", "A1"}, {"data", {{"items", {item("p1", 4)}}, {"destination", "Mesa"}}}}),
            json(nullptr));
  EXPECT_EQ(jobs(kitchen).size(), 2u);
  uploaded();

  EXPECT_EQ(ok("delete_orders", {{"id", "A1"}}), json(nullptr));
  uploaded();
  EXPECT_TRUE(jobs(settings.printer_name).empty());
  EXPECT_TRUE(events("order-print-failed").empty());
  EXPECT_EQ(resources.writes(kOrderBusiness),
            (std::vector<std::string>{"POST orders A1", "PUT orders A1", "PUT orders A1", "DELETE orders A1"}));

  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST_F(OrderHeadlessTest, ADeliveryOrderPrintsItsDeliveryTicketAtCreationAndOnEveryEdit) {
  start(config::TicketConfig{true});

  std::string before = print::local_date_time_text();
  const json created = ok("create_orders", {{"data",
                                             {{"id", "D1"},
                                              {"items", {item("p1", 2)}},
                                              {"destination", "Delivery"},
                                              {"payments", {{{"paymentMethod", 0}, {"value", 5000}}}}}}});
  std::string after = print::local_date_time_text();
  const records::Order stored = order_of(created);
  const records::Customer nobody = orders::unregistered_customer();
  EXPECT_EQ(nobody.name, "Cliente no registrado");
  auto delivered = jobs(settings.printer_name);
  ASSERT_EQ(delivered.size(), 1u) << child->console();
  EXPECT_TRUE(is_delivery_job(delivered[0], stored, nobody, before, after));
  EXPECT_NE(delivered[0].find("Cliente no registrado"), std::string::npos);
  EXPECT_EQ(jobs(settings.kitchen_printer_name).size(), 1u);
  uploaded();

  // An edit without new lines prints no kitchen ticket, but the whole
  // delivery ticket again.
  before = print::local_date_time_text();
  EXPECT_EQ(ok("update_orders", {{"id", "D1"},
                                 {"data",
                                  {{"items", {item("p1", 2)}},
                                   {"destination", "Delivery"},
                                   {"kitchenNote", "Timbre 2"},
                                   {"payments", {{{"paymentMethod", 0}, {"value", 5000}}}}}}}),
            json(nullptr));
  after = print::local_date_time_text();
  delivered = jobs(settings.printer_name);
  ASSERT_EQ(delivered.size(), 2u);
  records::Order edited = stored;
  edited.kitchen_note = "Timbre 2";
  EXPECT_TRUE(is_delivery_job(delivered[1], edited, nobody, before, after));
  EXPECT_EQ(jobs(settings.kitchen_printer_name).size(), 1u);
  uploaded();

  // A customer that cannot be read: the kitchen ticket only, and the front
  // end hears why the delivery ticket is missing.
  const json unknown = ok("create_orders", {{"data",
                                             {{"id", "D2"},
                                              {"items", {item("p2", 1)}},
                                              {"destination", "Delivery"},
                                              {"customerId", "ghost"}}}});
  EXPECT_EQ(unknown.value("customerId", ""), "ghost");
  EXPECT_EQ(jobs(settings.printer_name).size(), 2u);
  EXPECT_EQ(jobs(settings.kitchen_printer_name).size(), 2u);
  EXPECT_EQ(events("order-print-failed"),
            (std::vector<json>{{{"orderId", "D2"},
                                {"kind", "delivery"},
                                {"message", "No se pudieron leer los datos del cliente: Unknown error"}}}));
  EXPECT_NE(child->console().find("✗ Error al obtener datos del cliente para imprimir: Unknown error"),
            std::string::npos);
  uploaded();
  EXPECT_EQ(resources.writes(kOrderBusiness),
            (std::vector<std::string>{"POST orders D1", "PUT orders D1", "POST orders D2"}));

  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0);
}

// No ticket group (so no delivery ticket for a new delivery order) and no
// kitchen printer: the replies are those of a good print, the failures are
// reported, and an edit still prints the delivery ticket.
TEST_F(OrderHeadlessTest, PrintFailuresAndAnAbsentTicketGroupChangeNoReply) {
  start(std::nullopt, false);

  const json created = ok("create_orders", {{"data",
                                             {{"id", "K1"},
                                              {"items", {item("p1", 1)}},
                                              {"destination", "Delivery"}}}});
  EXPECT_EQ(created.value("id", ""), "K1");
  EXPECT_TRUE(jobs(settings.printer_name).empty());
  const auto kitchen_failures = events("order-print-failed");
  ASSERT_EQ(kitchen_failures.size(), 1u);
  EXPECT_EQ(kitchen_failures[0]["orderId"], "K1");
  EXPECT_EQ(kitchen_failures[0]["kind"], "kitchen");
  const auto job_failures = events("printer-job-failed");
  ASSERT_EQ(job_failures.size(), 1u);
  EXPECT_EQ(job_failures[0]["context"], "cocina (orden #" + created.value("orderNumber", "") + ")");
  // Each payload's members as the event defines them.
  EXPECT_EQ(child->event_member_names("order-print-failed")[0], (std::vector<std::string>{"orderId", "kind", "message"}));
  EXPECT_EQ(child->event_member_names("printer-job-failed")[0], (std::vector<std::string>{"context", "message"}));
  uploaded();

  EXPECT_EQ(ok("update_orders", {{"id", "K1"}, {"data", {{"items", {item("p1", 3)}}, {"destination", "Delivery"}}}}),
            json(nullptr));
  EXPECT_EQ(jobs(settings.printer_name).size(), 1u);
  const auto later_job_failures = events("printer-job-failed");
  ASSERT_EQ(later_job_failures.size(), 2u);
  EXPECT_EQ(later_job_failures[1]["context"], "cocina (actualización) (orden #" + created.value("orderNumber", "") + ")");
  uploaded();
  EXPECT_EQ(resources.writes(kOrderBusiness), (std::vector<std::string>{"POST orders K1", "PUT orders K1"}));

  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
