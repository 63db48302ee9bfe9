// The order tickets end to end with printer commands inside the order's own
// data: `belmo --headless` signed in against the fake backend, printing on a
// spool folder. Notes, names and the address reach the paper as text only.
#include "headless_child.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "db/connection.hpp"
#include "print/kitchen.hpp"
#include "print/markup.hpp"
#include "print/tickets.hpp"
#include "records/customer.hpp"
#include "records/order_record.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/spool_jobs.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::string_literals;

// A delivery order whose notes, product name, customer and business header
// hold ESC p 0 (the drawer pulse), GS V 0 (the cut) and NUL prints its kitchen
// and delivery tickets exactly as the same order without those bytes would:
// one cut at the end of each ticket, no drawer pulse anywhere.
TEST(PrintOrderTextHeadlessTest, PrinterCommandsInAnOrdersDataPrintAsText) {
  constexpr const char* kBusiness = "biz-1";
  support::TempAppDir app{support::TempAppDir::Options{}};
  const fs::path spool = app.root() / "spool";
  const fs::path db_file = app.app_dir() / "businesses" / kBusiness / "database.sqlite";
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};

  // The suffix s keeps the NUL bytes inside. On paper, pulse must shrink to p with the accented u,
  // and cut to V.
  const std::string pulse = "\x1Bp\x00\x19\u00fa"s;
  const std::string cut = "\x1DV\x00"s;
  config::Config settings;
  // Two printers with a folder each keep the kitchen job and the delivery job apart.
  settings.printer_name = "POS-58";
  settings.kitchen_printer_name = "Cocina 58";
  settings.enterprise_name = "Pan" + cut + "ader\u00eda";
  settings.ticket = config::TicketConfig{true};
  fs::create_directories(app.app_dir());
  auto toml = config::config_to_toml(settings);
  ASSERT_TRUE(toml);
  std::ofstream(app.app_dir() / "config.toml") << *toml;
  fs::create_directories(spool / settings.printer_name);
  fs::create_directories(spool / settings.kitchen_printer_name);

  HeadlessChild child(app.root().string(),
                      {{"BELMO_API_BASE_URL", backend.base_url()}, {"BELMO_PRINT_SPOOL_DIR", spool.string()}});
  // Opens the business before the test writes to its database: the inserts below rely on tables
  // that the test does not create.
  open_local_business(child, kBusiness);
  {
    auto db = db::Connection::open(db_file.string());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute("INSERT INTO stations (id, name) VALUES ('s1', 'Cocina')"));
    ASSERT_TRUE(db->execute_with("INSERT INTO products (id, name, price, station_id) VALUES ('p1', ?, 1500, 's1')",
                                 "Caf\u00e9" + pulse));
    // The phone holds just ESC p NUL, without the rest of pulse, so even an unfinished command
    // must shrink to its letter: 300p.
    ASSERT_TRUE(db->execute_with("INSERT INTO customers (id, name, address, phone, note) VALUES ('c1', ?, ?, ?, ?)",
                                 "Ana" + pulse, "Calle 1" + cut + " # 2", "300\x1B" "p\x00"s, "Timbre" + cut));
  }
  sign_in(child, kBusiness);

  const std::string dirty_note = "sin" + cut + " cebolla" + pulse;
  // The kitchen ticket shows the time and the delivery ticket the date and time, so both texts are
  // taken before and after the order, and a ticket may match either.
  const std::string before_time = print::local_time_text();
  const std::string before_date = print::local_date_time_text();
  child.send({{"id", 1},
              {"cmd", "create_orders"},
              {"args",
               {{"data",
                 {{"id", "D1"},
                  {"items", {{{"productId", "p1"}, {"quantity", 2}, {"destination", "Delivery"}}}},
                  {"destination", "Delivery"},
                  {"customerId", "c1"},
                  {"note", "Porter\u00eda\x00 2"s + pulse},
                  {"kitchenNote", dirty_note}}}}}});
  const auto created = child.answer_to(1);
  const std::string after_time = print::local_time_text();
  const std::string after_date = print::local_date_time_text();
  ASSERT_TRUE(created && created->contains("ok")) << (created ? created->dump() : "") << child.console();
  // The expected tickets start from the order in the answer, so values the app filled in need no
  // guess; only the texts with control bytes are replaced.
  auto stored = records::order_from_json_value((*created)["ok"]);
  ASSERT_TRUE(stored);

  // The same order, customer and header with the printer commands left out.
  records::Order clean = *stored;
  // The dropped NUL leaves a single space before the 2, and the pulse adds p and the accented u.
  clean.note = "Porter\u00eda 2p\u00fa";
  clean.kitchen_note = "sinV cebollap\u00fa";
  for (auto& item : clean.items) item.product_name = "Caf\u00e9p\u00fa";
  // The request names the customer only by id, so the expected one is written by hand from the row
  // inserted above, with its control bytes left out.
  records::Customer customer;
  customer.id = "c1";
  customer.name = "Anap\u00fa";
  customer.address = "Calle 1V # 2";
  customer.phone = "300p";
  customer.note = "TimbreV";
  config::Config clean_settings = settings;
  clean_settings.enterprise_name = "PanVader\u00eda";

  const std::string feed_cut = "\n\x1D\x56\x00"s;
  const auto kitchen_job = [&](const std::string& time) {
    const auto tickets = print::build_kitchen_tickets(clean);
    // After its cut the kitchen job carries four more bytes, which the delivery job lacks.
    return print::ticket_stream(print::kitchen_ticket_content(tickets.at(0), 32, time)) + feed_cut + "\x1B\x42\x01\x04";
  };
  const auto delivery_job = [&](const std::string& date) {
    return print::ticket_stream(print::delivery_ticket_content(clean_settings, clean, customer, 32, date)) + feed_cut;
  };

  const auto kitchen = support::spool_job_contents(spool / settings.kitchen_printer_name);
  ASSERT_EQ(kitchen.size(), 1u) << child.console();
  EXPECT_TRUE(kitchen[0] == kitchen_job(before_time) || kitchen[0] == kitchen_job(after_time));
  const auto delivery = support::spool_job_contents(spool / settings.printer_name);
  ASSERT_EQ(delivery.size(), 1u) << child.console();
  EXPECT_TRUE(delivery[0] == delivery_job(before_date) || delivery[0] == delivery_job(after_date));
  for (const std::string& job : {kitchen[0], delivery[0]}) {
    EXPECT_EQ(job.find("\x1Bp"), std::string::npos);
    // rfind finds the ticket's closing line break and cut, and adding 1 steps over the line break
    // to GS. The first GS V must be at that same place, so none comes earlier. Counting back from
    // the end would not do, as the kitchen job goes on after its cut.
    EXPECT_EQ(job.find("\x1DV"), job.rfind(feed_cut) + 1) << "the ticket's own cut only";
  }
  // A check on fixed bytes, apart from ticket_stream, which built the expected jobs: the accented
  // i is ED and the accented u is FA. The literal is split because the a after \xED would be read
  // as one more hex digit.
  EXPECT_NE(delivery[0].find("Porter\xED" "a 2p\xFA"), std::string::npos);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
