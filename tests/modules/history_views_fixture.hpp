// The world of the history views' tests: the outbox world (business "biz-1"
// open and signed in, fake backend) with its sales.sqlite laid out, the local
// zone fixed to America/Bogota (UTC-05:00, so a business day runs from
// 08:00 UTC to 08:00 UTC the next day), the credit-note memories cleared,
// and helpers that seed the history, the backend's sales and read the error
// log. Shared by the module and the command tests.
#pragma once

#include "db/error_log.hpp"
#include "db/sales_database.hpp"
#include "modules/factories.hpp"
#include "modules/history/repository.hpp"
#include "modules/sales/credit_note.hpp"
#include "history_db_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace belmo::history::test {

// 2024-03-05 13:00 local: a date-time on the business day 2024-03-05.
inline constexpr const char* kDayDate = "2024-03-05T13:00:00-05:00";
inline constexpr const char* kDay = "2024-03-05";
// 2024-03-05T12:00:00Z in epoch milliseconds: the instant asked for that day.
inline constexpr std::int64_t kDayNoonMs = 1709640000000;

class HistoryViewsTest : public HistoryDbTest {
 protected:
  void SetUp() override {
    HistoryDbTest::SetUp();
    auto built = modules::build_sale_history_controller();
    ASSERT_TRUE(built.has_value());
    repo_ = *built;
    sales::testing::reset_credit_note_memory();
    output().clear();
  }
  void TearDown() override {
    sales::testing::reset_credit_note_memory();
    repo_.reset();
    HistoryDbTest::TearDown();
  }

  SaleHistoryRepository& repo() { return *repo_; }

  // One archived sale with one line of 2500 × 3 (day 2024-03-05 by default).
  void archive_sale(const std::string& id, std::uint8_t status = 1,
                    std::optional<std::string> invoice = std::nullopt,
                    const std::string& created_at = "2024-03-05T15:00:00+00:00") {
    SaleArchiveRecord record;
    record.id = id;
    record.created_at = created_at;
    record.items = {{"p1", "Café", 2500, 3}};
    record.total = 7500;
    record.payment_method = 1;
    record.status = status;
    record.electronic_invoice_id = std::move(invoice);
    auto done = repo().archive_sales({record});
    ASSERT_TRUE(done.has_value());
  }

  // The day's daily_totals row with the given status.
  void set_day(const std::string& day, const std::string& status) {
    history_exec("INSERT OR REPLACE INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at) "
                 "VALUES ('" + day + "', 7500, 1, '{\"1\":7500}', '" + status + "', '2024-03-06T09:00:00+00:00')");
  }

  // A sale the backend holds for the business.
  void server_sale(const nlohmann::json& sale) {
    backend_.with_state(outbox::test::kBusiness,
                        [&](support::BusinessState& state) { state.upsert("sales", sale["id"], sale); });
  }
  std::size_t day_requests() { return backend_.count("GET", "sales-resumen/by-day/{ms}"); }
  std::size_t credit_note_requests() { return backend_.count("GET", "sales/credit-note-status"); }

  // (message, details) of every error-log row of the open business.
  std::vector<std::pair<std::string, std::string>> error_log() {
    std::vector<std::pair<std::string, std::string>> out;
    auto path = db::errors_db_path();
    if (!path) return out;
    auto c = db::Connection::open(path->string());
    if (!c) return out;
    auto rows = c->query_all("SELECT message, COALESCE(details, '') FROM error_log ORDER BY id",
                             [](const db::Row& r) { return std::make_pair(r.text(0), r.text(1)); });
    if (rows) out = std::move(*rows);
    return out;
  }

  SharedSaleHistory repo_;
};

}  // namespace belmo::history::test
