// Failure reports of prints and the kitchen tickets of a saved order: console
// lines, error-log rows and the front end's events, on the directory spooler
// of a temporary folder and the headless shell of a temporary application.
#include "spool_fixture.hpp"

#include "config/store.hpp"
#include "db/connection.hpp"
#include "db/error_log.hpp"
#include "print/report.hpp"
#include "records/order_record.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/event_recorder.hpp"
#include "support/temp_app_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::print {
namespace {

using Json = nlohmann::json;
using support::CapturedOutput;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// A row of error_log in the form the tests compare. The fields do not follow the SELECT in
// log_rows: details stand before http_status and attempt here but last there, and initialisers
// have to keep to the order given here.
struct LogRow {
  std::string category, severity, operation, message, source;
  std::optional<std::string> entity, entity_id, details;
  std::optional<std::int64_t> http_status, attempt;

  friend bool operator==(const LogRow&, const LogRow&) = default;
  // Googletest finds this function by argument-dependent lookup and uses it in failure messages.
  // Of the optional fields only details is printed, so two rows that look alike there may still
  // differ in the others.
  friend void PrintTo(const LogRow& r, std::ostream* os) {
    *os << r.category << "/" << r.severity << "/" << r.operation << " " << r.message << " [" << r.source << "] "
        << r.details.value_or("<null>");
  }
};

records::OrderItem item(std::string name, std::optional<std::string> station) {
  records::OrderItem out;
  // The id is built before name is moved from below; in the other order it would read a moved-from
  // string.
  out.product_id = "p-" + name;
  out.quantity = 1;
  out.product_name = std::move(name);
  out.product_price = 1000;
  out.station_id = std::move(station);
  return out;
}

records::Order order_of(std::string id, std::string number, std::vector<records::OrderItem> items) {
  records::Order order;
  order.id = std::move(id);
  order.order_number = std::move(number);
  order.items = std::move(items);
  return order;
}

class ReportTest : public ::testing::Test {
 protected:
  // Process-wide state is cleared first so that nothing carries over from an earlier test, and the
  // config is loaded only once the temporary application exists. The capture starts last, so
  // output of the setup itself is not in it.
  void SetUp() override {
    shell::testing::reset_globals();
    config::testing::reset_config();
    db::testing::reset_error_log();
    app_.emplace(support::TempAppDir::Options{.create_app_dir = false, .init_globals = true});
    config::load_config();
    output_.emplace();
  }

  // Ends the capture first and the temporary application last, so the error log and the config are
  // reset while that application still exists.
  void TearDown() override {
    output_.reset();
    db::testing::reset_error_log();
    config::testing::reset_config();
    app_.reset();
  }

  void set_kitchen_printer(const std::string& name) {
    config::update_config([&](config::Config& c) {
      c.kitchen_printer_name = name;
      return true;
    });
  }

  std::vector<Json> events(std::string_view name) const { return support::event_payloads(*app_->shell(), name); }

  std::vector<std::string> err_lines() const { return output_->plain_lines(CapturedOutput::Stream::Err); }

  // Reads the log through a connection of its own, oldest row first. A missing path or file, a
  // failed open and a failed query all give an empty list, so no rows can also mean that no log
  // was created.
  std::vector<LogRow> log_rows() const {
    auto path = db::errors_db_path();
    if (!path || !std::filesystem::exists(*path)) return {};
    auto c = db::Connection::open(path->string());
    if (!c) return {};
    auto rows = c->query_all(
        "SELECT category, severity, operation, message, source, entity, entity_id, http_status, attempt, details "
        "FROM error_log ORDER BY id",
        [](const db::Row& r) {
          // Values follow the order of the LogRow fields, hence column 9 ahead of 7 and 8.
          // Nullable columns are read as optional: the dereference takes the result of the read,
          // and an SQL NULL stays nullopt.
          return LogRow{*r.get<std::string>(0),
                        *r.get<std::string>(1),
                        *r.get<std::string>(2),
                        *r.get<std::string>(3),
                        *r.get<std::string>(4),
                        *r.get<std::optional<std::string>>(5),
                        *r.get<std::optional<std::string>>(6),
                        *r.get<std::optional<std::string>>(9),
                        *r.get<std::optional<std::int64_t>>(7),
                        *r.get<std::optional<std::int64_t>>(8)};
        });
    return rows ? *rows : std::vector<LogRow>{};
  }

  // Built together with the fixture, so the spool folder is in place before SetUp runs.
  test::SpoolFolder spool;
  std::optional<support::TempAppDir> app_;
  std::optional<CapturedOutput> output_;
};

TEST_F(ReportTest, TwoStationsOnAMissingKitchenPrinterGiveTwoJobFailuresAndOneOrderFailure) {
  spool.add_printer("Caja");
  set_kitchen_printer("Cocina");
  // Pan and Jugo belong to different stations and make two tickets; Agua has no station and makes
  // none. Both tickets fail because the spool holds only Caja.
  const records::Order order = order_of("o-1", "12", {item("Pan", "s1"), item("Jugo", "s2"), item("Agua", std::nullopt)});

  print_order_kitchen_ticket(order, "cocina");

  // The context joins the label passed in with the order number, and the message is the display
  // text of the error.
  const Json job_failed = {{"context", "cocina (orden #12)"}, {"message", "Printer not found: Cocina"}};
  EXPECT_THAT(events(kPrinterJobFailedEvent), ElementsAre(job_failed, job_failed));
  EXPECT_THAT(events(kOrderPrintFailedEvent),
              ElementsAre(Json{{"orderId", "o-1"}, {"kind", "kitchen"}, {"message", "Printer not found: Cocina"}}));
  // The event for the order comes last, after both tickets have been tried, and there is one for
  // the order however many tickets failed.
  EXPECT_EQ(support::event_names(*app_->shell()).back(), kOrderPrintFailedEvent);

  // Details hold the error text first and then the context after "datos:"; the two failures give
  // equal rows.
  const LogRow row{"application",
                   "error",
                   "connection",
                   "Fallo de impresión: cocina (orden #12)",
                   "PrinterService",
                   std::nullopt,
                   std::nullopt,
                   "Printer not found: Cocina · datos: cocina (orden #12)",
                   std::nullopt,
                   std::nullopt};
  EXPECT_THAT(log_rows(), ElementsAre(row, row));

  const auto lines = err_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "✗ Error al imprimir [cocina (orden #12)]: Printer not found: Cocina"),
            2);
  EXPECT_THAT(lines, Contains("✗ Pedido o-1 guardado, pero falló la impresión (Kitchen): Printer not found: Cocina"));
  // The printer that does exist must not stand in for the missing one.
  EXPECT_TRUE(spool.jobs("Caja").empty());
}

TEST_F(ReportTest, EachStationPrintsOnTheKitchenPrinterAndNothingIsReported) {
  spool.add_printer("Cocina");
  set_kitchen_printer("Cocina");
  const records::Order order = order_of("o-2", "13", {item("Pan", "s1"), item("Jugo", "s2")});

  print_order_kitchen_ticket(order, "cocina (actualización)");

  // One job for each station. Without a states.json the spooler reports them as completed, so no
  // failure arises.
  EXPECT_EQ(spool.jobs("Cocina").size(), 2u);
  const auto out = output_->plain_lines(CapturedOutput::Stream::Out);
  EXPECT_EQ(std::count(out.begin(), out.end(), "✓ Comanda impresa en cocina (actualización)"), 2);
  EXPECT_THAT(events(kPrinterJobFailedEvent), IsEmpty());
  EXPECT_THAT(events(kOrderPrintFailedEvent), IsEmpty());
}

TEST_F(ReportTest, AnOrderWithoutStationsPrintsAndReportsNothing) {
  set_kitchen_printer("Cocina");
  // An empty station counts as none. Cocina has no folder in the spool, so an attempt to print
  // would show up below as failure events.
  const records::Order order = order_of("o-3", "14", {item("Pan", std::nullopt), item("Jugo", "")});

  print_order_kitchen_ticket(order, "cocina");

  EXPECT_THAT(support::event_names(*app_->shell()), IsEmpty());
  EXPECT_THAT(log_rows(), IsEmpty());
  EXPECT_THAT(output_->out(), Not(::testing::HasSubstr("Printing kitchen order")));
}

TEST_F(ReportTest, ADeliveryFailureIsReportedWithItsKind) {
  // JobFailed displays as its bare reason, so the message is "Sin papel" with no prefix.
  report_printer_failure("domicilio (orden #7)", PrinterError::job_failed("Sin papel"));
  emit_order_print_failed("o-7", PrintKind::Delivery, "Sin papel");

  EXPECT_THAT(events(kPrinterJobFailedEvent),
              ElementsAre(Json{{"context", "domicilio (orden #7)"}, {"message", "Sin papel"}}));
  // The kind is in lower case in the event but capitalised in the console line.
  EXPECT_THAT(events(kOrderPrintFailedEvent),
              ElementsAre(Json{{"orderId", "o-7"}, {"kind", "delivery"}, {"message", "Sin papel"}}));
  EXPECT_THAT(err_lines(), Contains("✗ Pedido o-7 guardado, pero falló la impresión (Delivery): Sin papel"));
  // Two calls but one row: the report of the printer failure writes to the log, while the event
  // for the order adds only a console line.
  ASSERT_EQ(log_rows().size(), 1u);
  EXPECT_EQ(log_rows()[0].details, "Sin papel · datos: domicilio (orden #7)");
}

TEST_F(ReportTest, LogPrintFailureDetailsFollowContextAndExtra) {
  // With both parts the details read as the extra text, " · datos: " and the context; here one or
  // both are left out. The separator stands only between two parts, and with neither part the
  // details are NULL, not an empty text.
  log_print_failure(db::ErrorOperation::Print, "a", db::ErrorSeverity::Warning, "S", "ctx", std::nullopt);
  log_print_failure(db::ErrorOperation::Print, "b", db::ErrorSeverity::Warning, "S", std::nullopt, "extra");
  log_print_failure(db::ErrorOperation::Print, "c", db::ErrorSeverity::Warning, "S", std::nullopt, std::nullopt);
  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].details, "datos: ctx");
  EXPECT_EQ(rows[1].details, "extra");
  EXPECT_EQ(rows[2].details, std::nullopt);
  EXPECT_EQ(rows[0].operation, "print");
  EXPECT_EQ(rows[0].severity, "warning");
}

TEST_F(ReportTest, WithoutTheApplicationHandleNothingIsEmittedButTheFailureIsLogged) {
  // Keeps the shell within reach after the globals are reset, so its events can still be examined.
  // The variable does not hide the namespace of the same name on the next line, because a name
  // before :: is looked up only among namespaces and types.
  const auto shell = app_->shell();
  shell::testing::reset_globals();
  report_printer_failure("cocina (orden #1)", PrinterError::system_error());
  emit_order_print_failed("o-1", PrintKind::Kitchen, "System error");
  EXPECT_TRUE(shell->events().empty());
  // The console line does not depend on the application handle.
  EXPECT_THAT(err_lines(), Contains("✗ Error al imprimir [cocina (orden #1)]: System error"));
}

}  // namespace
}  // namespace belmo::print
