// The world of the live layer's tests: the outbox world (business "biz-1"
// open and signed in, the fake backend with the queue's resources) with its
// sales.sqlite laid out, the local zone fixed to America/Bogota (UTC-05:00:
// a business day runs from 08:00 UTC to 08:00 UTC the next day), a settable
// clock at 2026-06-20 10:00 local, and helpers that seed both sales tables and
// daily_totals, read them back and read the error log.
#pragma once

#include "db/connection.hpp"
#include "db/error_log.hpp"
#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "modules/history/repository.hpp"
#include "outbox/outbox_fixture.hpp"
#include "support/settable_clock.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace belmo::live::test {

// 2026-06-20 10:00 local: the business day 2026-06-20.
inline constexpr const char* kNow = "2026-06-20T15:00:00Z";

// A line of a seeded sale: quantity × unit price.
struct Line {
  int quantity = 1;
  int unit_price = 0;
};


class LiveTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    zone_.emplace("America/Bogota");
    clock(instant(kNow));
    auto ready = db::init_sales_database();
    ASSERT_TRUE(ready.has_value()) << ready.error();
    auto pool = db::get_sales_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    history_pool_ = *pool;
    history_ = history::make_sale_history_repository(*pool);
    insert_product("p1");
    output().clear();
  }
  void TearDown() override {
    history_.reset();
    history_pool_.reset();
    zone_.reset();
    OutboxTest::TearDown();
  }

  static util::Instant instant(std::string_view text) {
    auto parsed = util::parse_rfc3339(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(util::Instant{});
  }

  // A sale of the hot table (database.sqlite).
  void hot_sale(const std::string& id, const std::string& created_at, const std::vector<Line>& lines, int status = 1) {
    auto c = connect();
    ASSERT_TRUE(c.execute_with(
        "INSERT INTO sales (id, created_at, status, destination, created_at_utc) VALUES (?, ?, ?, 'Mesa', ?)", id,
        created_at, status, util::comparable_rfc3339(created_at)));
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_TRUE(c.execute_with(
          "INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) VALUES (?, "
          "'p1', 'Café', ?, ?, ?)",
          id + "-" + std::to_string(i), lines[i].unit_price, lines[i].quantity, id));
    }
  }

  // A sale of the history (sales.sqlite).
  void history_sale(const std::string& id, const std::string& created_at, const std::vector<Line>& lines,
                    std::uint8_t status = 1) {
    history::SaleArchiveRecord record;
    record.id = id;
    record.created_at = created_at;
    for (const Line& line : lines) {
      record.items.push_back({"p1", "Café", static_cast<std::uint32_t>(line.unit_price),
                              static_cast<std::uint16_t>(line.quantity)});
    }
    record.payment_method = 1;
    record.status = status;
    ASSERT_TRUE(history_->archive_sales({record}).has_value());
  }

  void set_day(const std::string& day, const std::string& status, std::optional<std::int64_t> server_total = {}) {
    auto lease = history_pool_->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->connection().execute_with(
        "INSERT OR REPLACE INTO daily_totals (business_day, total, sale_count, by_payment, status, updated_at, "
        "verified_at, server_total) VALUES (?, 100, 1, '{}', ?, '2026-01-01T00:00:00+00:00', ?, ?)",
        day, status, status == "verified" ? std::optional<std::string>("2026-01-02T00:00:00+00:00") : std::nullopt,
        server_total));
  }

  // The first column of the first row as text ("<null>", "<none>").
  std::string history_text(const std::string& sql) {
    auto lease = history_pool_->acquire();
    if (!lease) return "<no connection>";
    auto value = lease->connection().query_optional(
        sql, [](const db::Row& r) { return r.is_null(0) ? std::string("<null>") : r.text(0); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string("<none>");
  }
  std::string day_column(const std::string& day, const std::string& column) {
    return history_text("SELECT " + column + " FROM daily_totals WHERE business_day = '" + day + "'");
  }

  // The bodies of the reconciliation requests received, in order.
  std::vector<nlohmann::json> reconcile_bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : backend_.requests("POST", "sales/reconcile")) out.push_back(r.json_body());
    return out;
  }

  // A sale the backend holds for the business.
  void server_sale(const std::string& id, const std::string& created_at, int total) {
    nlohmann::json sale = {{"id", id},
                           {"createdAt", created_at},
                           {"items", nlohmann::json::array({{{"quantity", 1}, {"productUnitPrice", total}}})}};
    backend_.with_state(outbox::test::kBusiness, [&](support::BusinessState& s) { s.upsert("sales", id, sale); });
  }

  std::optional<belmo::test::ScopedTimeZone> zone_;
  db::SharedPool history_pool_;
  history::SharedSaleHistory history_;
};

}  // namespace belmo::live::test
