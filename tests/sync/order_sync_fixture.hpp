// The fixture of the order event tests: the outbox fixture's open business
// "biz-1" with its sales history migrated, a settable clock (orders made
// "now" belong to today's business day), a spool folder whose printers
// "cocina" (kitchen) and "caja" (delivery) collect the tickets as job files,
// and a small catalogue: "Tinto" and "Arepa" on station s1, "Pan" on
// station s2, "Jugo" on none (ASCII names: tickets are written in
// windows-1252).
//
// Everything runs on the test's thread; appliers run with outbox writes
// suppressed, as the pipeline runs them.
#pragma once

#include "outbox/outbox_fixture.hpp"

#include "db/sales_database.hpp"
#include "outbox/queue.hpp"
#include "print/printer.hpp"
#include "records/order_record.hpp"
#include "records/sync_event.hpp"
#include "support/spool_jobs.hpp"
#include "sync/apply/element.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace belmo::sync::test {

struct Line {
  std::string product;  // "p1" Tinto, "p2" Pan, "p3" Jugo, "p4" Arepa
  std::uint16_t quantity = 1;
  records::Destination destination = records::Destination::Mesa;
};

class OrderSyncTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    clock();
    std::string pattern = (std::filesystem::temp_directory_path() / "belmo-order-spool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    spool_ = pattern;
    std::filesystem::create_directories(spool_ / "cocina");
    std::filesystem::create_directories(spool_ / "caja");
    setenv("BELMO_PRINT_SPOOL_DIR", spool_.c_str(), 1);
    print::set_poll_pause([](std::chrono::milliseconds) {});
    change_settings([](config::Config& c) {
      c.printer_name = "caja";
      c.kitchen_printer_name = "cocina";
      c.ticket = config::TicketConfig{true};
    });
    exec("INSERT OR IGNORE INTO stations (id, name) VALUES ('s1', 'Barra'), ('s2', 'Horno')");
    insert_product("p1", "Tinto", 3500);
    insert_product("p4", "Arepa", 2500);
    insert_product("p2", "Pan", 1200);
    insert_product("p3", "Jugo", 4000);
    exec("UPDATE products SET station_id = 's1' WHERE id IN ('p1', 'p4')");
    exec("UPDATE products SET station_id = 's2' WHERE id = 'p2'");
    auto history = db::get_sales_pool();
    ASSERT_TRUE(history.has_value()) << history.error();
    ASSERT_TRUE(db::init_sales_schema(*history).has_value());
    output().clear();
  }

  void TearDown() override {
    settle_background_work();
    print::set_poll_pause({});
    unsetenv("BELMO_PRINT_SPOOL_DIR");
    std::error_code ec;
    std::filesystem::remove_all(spool_, ec);
    OutboxTest::TearDown();
  }

  // An order as the backend sends it, created now, number "7".
  static records::Order remote_order(const std::string& id, const std::vector<Line>& lines,
                                     records::Destination destination = records::Destination::Mesa) {
    records::Order order;
    order.id = id;
    order.created_at = util::to_rfc3339(util::now());
    order.order_number = "7";
    order.destination = destination;
    order.payments = std::vector<records::OrderPayments>{};
    for (const auto& line : lines) {
      records::OrderItem item;
      item.product_id = line.product;
      item.quantity = line.quantity;
      item.destination = line.destination;
      item.order_id = id;
      if (line.product == "p1" || line.product == "p4") {
        item.product_name = line.product == "p1" ? "Tinto" : "Arepa";
        item.product_price = line.product == "p1" ? 3500 : 2500;
        item.station_id = "s1";
        item.station_name = "Barra";
      } else if (line.product == "p2") {
        item.product_name = "Pan";
        item.product_price = 1200;
        item.station_id = "s2";
        item.station_name = "Horno";
      } else {
        item.product_name = "Jugo";
        item.product_price = 4000;
      }
      order.items.push_back(std::move(item));
    }
    return order;
  }

  static records::Event event(records::SyncEventType type, nlohmann::json data, std::string id = "e1") {
    records::Event e;
    e.id = std::move(id);
    e.module = records::SyncModule::Order;
    e.type = type;
    e.created_at = "2027-01-15T08:05:00Z";
    e.data = std::move(data);
    return e;
  }
  static records::Event order_event(records::SyncEventType type, const records::Order& order, std::string id = "e1") {
    return event(type, records::order_to_json_value(order), std::move(id));
  }

  static ApplyResult apply(const records::Event& e) {
    return outbox::with_outbox_suppressed([&] { return apply_order_event(e); });
  }

  // The finished jobs of a printer, as their bytes, in job order.
  std::vector<std::string> jobs(const std::string& printer) const {
    return support::spool_job_contents(spool_ / printer);
  }
  std::size_t kitchen_jobs() const { return jobs("cocina").size(); }

  // Makes a printer's every job fail at its creation.
  void break_printer(const std::string& printer) {
    std::ofstream(spool_ / printer / "fail") << "create-job\n";
  }

  // "sync:orders" since the last `forget_events`.
  std::size_t sync_orders_events() { return events("sync:orders").size() - sync_orders_seen_; }
  void forget_events() { sync_orders_seen_ = events("sync:orders").size(); }

  std::filesystem::path spool_;
  std::size_t sync_orders_seen_ = 0;
};

}  // namespace belmo::sync::test
