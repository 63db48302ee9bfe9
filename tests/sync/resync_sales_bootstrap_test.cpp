// The sales download of the full resync: each element of GET "sales" read
// on its own, stored as a sale the server already holds (synced, no upload,
// with its recipe deduction less what the server skipped by count), and
// listed with its server times; bad elements are logged or skipped without
// spoiling the others, and a sale that cannot be stored fails the step at
// the end.
#include "sync/resync/sales_bootstrap.hpp"

#include "resync_stock_fixture.hpp"

#include "util/time.hpp"
#include "util/url.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace belmo::sync::test {
namespace {

using Json = nlohmann::json;

class SalesBootstrapTest : public ResyncStockTest {
 protected:
  std::expected<std::vector<resync::BootstrappedSale>, http::CommandError> download() {
    return outbox::with_outbox_suppressed([] { return resync::sync_sales(); });
  }
  std::vector<std::string> stored_sale_ids() {
    auto c = connect();
    auto rows = c.query_all("SELECT id FROM sales ORDER BY id", [](const db::Row& r) { return r.text(0); });
    return rows ? *rows : std::vector<std::string>{};
  }
  static std::vector<std::string> ids_of(const std::vector<resync::BootstrappedSale>& sales) {
    std::vector<std::string> out;
    for (const auto& s : sales) out.push_back(s.id);
    return out;
  }
};

TEST_F(SalesBootstrapTest, ReadsEachElementOnItsOwnAndStoresOnlyActiveSalesWithLines) {
  Json plain = sale("s1");
  plain.erase("destination");
  plain.erase("paymentMethod");
  plain["receivedAt"] = 1700000000;  // not a text: absent
  plain["stockSkippedByCount"] = {{"a", 1.23456789}, {"b", 0}, {"c", -2}, {"d", "3"}};

  Json timed = sale("s3");
  timed["status"] = 1;
  timed["receivedAt"] = "2027-01-15T07:00:01Z";
  timed["committedAt"] = "2027-01-15T07:00:02.5Z";

  Json no_id = sale("");
  Json no_created_at = sale("s-bad");
  no_created_at.erase("createdAt");
  Json numeric_id = sale("x");
  numeric_id["id"] = 5;
  Json voided_here = sale("s-void0");
  voided_here["status"] = 0;
  Json voided_by_server = sale("s-void2");
  voided_by_server["status"] = 2;
  Json no_lines = sale("s-empty");
  no_lines["items"] = Json::array();

  stage_sales({plain, no_id, no_created_at, numeric_id, voided_here, voided_by_server, no_lines, timed});
  auto result = download();
  ASSERT_TRUE(result.has_value()) << http::command_error_debug_fmt(result.error());

  EXPECT_EQ(ids_of(*result), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(stored_sale_ids(), (std::vector<std::string>{"s1", "s3"}));
  const auto& first = (*result)[0];
  EXPECT_EQ(first.received_at, std::nullopt);
  EXPECT_EQ(first.committed_at, std::nullopt);
  EXPECT_EQ(first.stock_skipped_by_count, (records::QuantityMap{{"a", 1.234568}}));
  EXPECT_EQ((*result)[1].received_at, "2027-01-15T07:00:01Z");
  EXPECT_EQ((*result)[1].committed_at, "2027-01-15T07:00:02.5Z");

  // Stored as the server's: synced, "Llevar" and payment 0 when the reply
  // had none, nothing queued.
  EXPECT_EQ(text("SELECT destination FROM sales WHERE id = 's1'"), "Llevar");
  EXPECT_EQ(scalar("SELECT payment_method FROM sales WHERE id = 's1'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE synced_at IS NOT NULL"), 2);
  EXPECT_EQ(outbox_count(), 0);

  // Only the unreadable elements leave a row; the one without an id is a
  // red line with the record.
  const auto rows = error_log();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].message, "Venta s-bad del bootstrap ilegible: se omite y el bootstrap sigue");
  EXPECT_EQ(rows[0].entity_id, "s-bad");
  EXPECT_EQ(rows[1].message, "Venta  del bootstrap ilegible: se omite y el bootstrap sigue");
  EXPECT_EQ(rows[1].entity_id, "");
  for (const auto& row : rows) {
    EXPECT_EQ(row.severity, "error");
    EXPECT_EQ(row.operation, "download");
    EXPECT_EQ(row.source, "sincronizer::elements::sales::sync_sales");
    EXPECT_EQ(row.entity, "Sale");
    EXPECT_TRUE(row.details.has_value() && !row.details->empty());
  }
  EXPECT_TRUE(err_has("Venta del bootstrap sin id, se omite (no se puede deduplicar): "));
}

TEST_F(SalesBootstrapTest, AsksForTheSalesAtTheCurrentUtcTime) {
  stage_sales({});
  ASSERT_TRUE(download().has_value());
  const auto asked = backend_.requests("GET", "sales");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "date=" + util::percent_encode_unreserved(util::to_rfc3339(util::now())));
  EXPECT_NE(asked[0].query.find("%2B00%3A00"), std::string::npos);
}

TEST_F(SalesBootstrapTest, ASaleThatCannotBeStoredFailsTheStepAfterTheOthers) {
  stage_sales({sale("s1"), sale("s2", "no-such-product"), sale("s3")});
  auto result = download();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), http::CommandError::unknown());

  EXPECT_EQ(stored_sale_ids(), (std::vector<std::string>{"s1", "s3"}));
  EXPECT_EQ(sale_synced_at("s1").has_value(), true);
  EXPECT_EQ(sale_synced_at("s3").has_value(), true);
  std::vector<LoggedError> download_rows;
  for (auto& row : error_log()) {
    if (row.source == "sincronizer::elements::sales::sync_sales") download_rows.push_back(row);
  }
  ASSERT_EQ(download_rows.size(), 1u);
  EXPECT_EQ(download_rows[0].message, "Venta s2 del bootstrap no se pudo guardar; se sigue con las demás");
  EXPECT_EQ(download_rows[0].entity_id, "s2");
  EXPECT_EQ(download_rows[0].details, "Unknown");
}

TEST_F(SalesBootstrapTest, AStoredSaleDeductsItsRecipeExceptWhatTheServerSkippedByCount) {
  local_ingredient("i1", 10);
  local_ingredient("i2", 10);
  local_recipe_line("P1", "i1", 1.5);
  local_recipe_line("P1", "i2", 2);
  Json counted = sale("s1", "P1", 2);
  counted["stockSkippedByCount"] = {{"i2", 4}};
  stage_sales({counted});

  ASSERT_TRUE(download().has_value());
  // A second download finds the sale stored and deducts nothing again.
  ASSERT_TRUE(download().has_value());
  EXPECT_DOUBLE_EQ(stock("i1"), 7);
  EXPECT_DOUBLE_EQ(stock("i2"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 1);
}

TEST_F(SalesBootstrapTest, ABareArrayOrAFailedRequestStoresNothing) {
  struct Case {
    const char* name;
    int status;
    Json body;
  };
  const Case cases[] = {
      {"bare array", 200, Json::array({sale("s1")})},
      {"server error", 500, Json{{"message", "caído"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.script("GET", "sales").status(c.status).json(c.body).once();
    auto result = download();
    ASSERT_FALSE(result.has_value());
    if (c.status == 200) {
      EXPECT_EQ(result.error(), http::CommandError::parse_error());
    }
    EXPECT_TRUE(stored_sale_ids().empty());
  }
}

}  // namespace
}  // namespace belmo::sync::test
