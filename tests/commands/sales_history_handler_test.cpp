// The history commands through the dispatcher: "get_sales_by_day",
// "get_sales_by_month", "get_daily_summary" and "probe_remote_day" answer
// failures as texts; "get_audit_log" relays the backend's answer or the API
// client's error as JSON.
#include "commands/handlers/audit_handler.hpp"
#include "commands/handlers/sales_history_handler.hpp"

#include "commands/dispatch_call.hpp"
#include "commands/dispatcher.hpp"
#include "modules/history_views_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

using history::test::kDay;
using history::test::kDayDate;
using Json = nlohmann::json;
using test::dispatch_and_wait;

// Runs the sales history and audit commands through the dispatcher over the archive that
// HistoryViewsTest provides. A test fills the archive with archive_sale or set_day, dispatches a
// command by name and compares the Reply, as ordered text where key order matters or through value
// where it does not. day_requests then tells whether the backend was asked for a day.
class SalesHistoryHandlerTest : public history::test::HistoryViewsTest {
 protected:
  // The base goes first because the commands work on the history it sets up; the reset keeps
  // registrations of an earlier test from mixing in.
  void SetUp() override {
    HistoryViewsTest::SetUp();
    testing::reset_commands();
    register_sales_history_commands();
    register_audit_commands();
  }
  // Background work is settled while the commands and the base fixture still exist, since a task
  // that outlived them would touch state already torn down.
  void TearDown() override {
    settle_background_work();
    testing::reset_commands();
    HistoryViewsTest::TearDown();
  }

  // Parses the reply again as plain Json, which sorts its keys, so comparisons ignore member
  // order. A failed reply records a test failure and yields a null Json, so the failure still
  // shows where null is the expected value.
  static Json value(const Reply& reply) {
    EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().dump());
    return reply ? Json::parse(reply->dump()) : Json();
  }
  static std::string keys(const nlohmann::ordered_json& object) {
    std::string out;
    for (const auto& [key, member] : object.items()) out += (out.empty() ? "" : ",") + key;
    return out;
  }
};

const std::vector<const char*> kDayCommands = {"get_sales_by_day", "get_sales_by_month", "get_daily_summary",
                                               "probe_remote_day"};

TEST_F(SalesHistoryHandlerTest, DatesWithoutATimeOrAnOffsetAreRefusedAsText) {
  for (const char* command : kDayCommands) {
    for (const char* date : {"2024-03-05", "2024-03-05T13:00:00", "ayer"}) {
      const Reply reply = dispatch_and_wait(command, {{"date", date}});
      ASSERT_FALSE(reply.has_value()) << command << " " << date;
      EXPECT_EQ(reply.error(), nlohmann::ordered_json("Invalid date format")) << command << " " << date;
    }
    // A blank or a lower-case t may separate date and time, and the offset may be numeric or the
    // letters UTC.
    for (const char* date : {"2024-03-05 08:00:00-05:00", "2024-03-05t13:00:00UTC"}) {
      EXPECT_TRUE(dispatch_and_wait(command, {{"date", date}}).has_value()) << command << " " << date;
    }
  }
  // Eight calls were accepted, two of them probes, so a total of 2 also shows that the twelve
  // refused ones asked for nothing.
  EXPECT_EQ(day_requests(), 2u);  // only the probe asks for a day that is not compacted
}

TEST_F(SalesHistoryHandlerTest, AFailingHistoryAnswersTheDisplayText) {
  // Without the table the history queries fail inside SQLite; the caller must get the fixed text
  // and not the database's own message.
  history_exec("DROP TABLE daily_totals");
  for (const char* command : {"get_sales_by_day", "get_daily_summary", "probe_remote_day"}) {
    const Reply reply = dispatch_and_wait(command, {{"date", kDayDate}});
    ASSERT_FALSE(reply.has_value()) << command;
    EXPECT_EQ(reply.error(), nlohmann::ordered_json("Unknown error")) << command;
  }
}

TEST_F(SalesHistoryHandlerTest, TheDayViewAnswersSalesInTheirDeclaredKeyOrder) {
  archive_sale("s1");
  const Reply reply = dispatch_and_wait("get_sales_by_day", {{"date", kDayDate}});
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 1u);
  const auto& sale = (*reply)[0];
  // No credit-note members while the sale has none.
  EXPECT_EQ(keys(sale), "id,createdAt,status,paymentMethod,orderNumber,note,destination,items,electronicInvoiceId");
  EXPECT_EQ(keys(sale["items"][0]), "id,productId,productName,productUnitPrice,totalPrice,quantity,saleId,status");
  EXPECT_EQ(sale["orderNumber"], "1");
  EXPECT_EQ(sale["items"][0]["totalPrice"], 7500);
}

// A compacted day without local sales makes the view ask the backend. That attempt is counted
// although it fails, and the answer is an empty list, not an error.
TEST_F(SalesHistoryHandlerTest, AnEmptyCompactedDayOfflineAnswersAnEmptyList) {
  set_day(kDay, "compacted");
  go_offline();
  EXPECT_EQ(value(dispatch_and_wait("get_sales_by_day", {{"date", kDayDate}})), Json::array());
  EXPECT_EQ(day_requests(), 1u);
}

TEST_F(SalesHistoryHandlerTest, TheMonthHasOneEntryPerDayWithItsTotalOfActiveSales) {
  archive_sale("s1");
  archive_sale("s2", 1, std::nullopt, "2024-03-05T18:00:00+00:00");
  // The second argument is the sale's status, and status 2 keeps this sale out of the total: s1
  // and s2 give 7500 + 7500 = 15000, where counting it would give 22500.
  archive_sale("void", 2, std::nullopt, "2024-03-05T19:00:00+00:00");
  archive_sale("s3", 1, std::nullopt, "2024-03-20T15:00:00+00:00");
  // The 10th has no sales; the date merely picks the month, whose days come newest first.
  const Json month = value(dispatch_and_wait("get_sales_by_month", {{"date", "2024-03-10T12:00:00Z"}}));
  ASSERT_EQ(month.size(), 2u);
  EXPECT_EQ(month[0]["createdAt"].get<std::string>().substr(0, 10), "2024-03-20");
  EXPECT_EQ(month[1]["createdAt"].get<std::string>().substr(0, 10), "2024-03-05");
  EXPECT_EQ(month[1]["items"][0]["totalPrice"], 15000);
  EXPECT_EQ(value(dispatch_and_wait("get_sales_by_month", {{"date", "2024-04-10T12:00:00Z"}})), Json::array());
}

// The whole text of both lists, line identifiers (fresh UUIDs) masked: a
// sale of the small hours counts for the day before, a voided one shows in
// the day and not in its total.
TEST_F(SalesHistoryHandlerTest, TheDayAndMonthListsKeepTheirText) {
  archive_sale("s1");
  archive_sale("late", 1, std::nullopt, "2024-03-06T07:30:00+00:00");  // 02:30 local on the 6th
  archive_sale("void", 0, std::nullopt, "2024-03-05T19:00:00+00:00");
  archive_sale("s3", 1, "inv-1", "2024-03-20T15:00:00+00:00");
  const auto text = [](const Reply& reply) {
    EXPECT_TRUE(reply.has_value());
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    return reply ? std::regex_replace(reply->dump(), uuid, "<uuid>") : std::string();
  };
  // A month entry borrows the shape of a sale: blank ids, and one item of quantity 1 whose price
  // is the day's total. The 5th shows 15000, from s1 and late at 7500 apiece.
  EXPECT_EQ(text(dispatch_and_wait("get_sales_by_month", {{"date", "2024-03-10T17:00:00.000Z"}})),
            R"([{"id":"","createdAt":"2024-03-20 07:00:00","status":1,"paymentMethod":0,"orderNumber":"","note":"",)"
            R"("destination":"Llevar","items":[{"id":"","productId":"","productName":"","productUnitPrice":7500,)"
            R"("totalPrice":7500,"quantity":1,"saleId":"","status":1}],"electronicInvoiceId":null},)"
            R"({"id":"","createdAt":"2024-03-05 07:00:00","status":1,"paymentMethod":0,"orderNumber":"","note":"",)"
            R"("destination":"Llevar","items":[{"id":"","productId":"","productName":"","productUnitPrice":15000,)"
            R"("totalPrice":15000,"quantity":1,"saleId":"","status":1}],"electronicInvoiceId":null}])");
  // Newest first by instant: late at 07:30Z on the 6th, then void, then s1. The voided sale has
  // status 0 while its item keeps status 1.
  EXPECT_EQ(text(dispatch_and_wait("get_sales_by_day", {{"date", "2024-03-05T17:00:00.000Z"}})),
            R"([)"
            R"({"id":"late","createdAt":"2024-03-06T07:30:00+00:00","status":1,)"
            R"("paymentMethod":1,"orderNumber":"1","note":null,)"
            R"("destination":"Mesa","items":[{"id":"<uuid>","productId":"p1","productName":"Café",)"
            R"("productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"late","status":1}],)"
            R"("electronicInvoiceId":null})"
            R"(,)"
            R"({"id":"void","createdAt":"2024-03-05T19:00:00+00:00","status":0,)"
            R"("paymentMethod":1,"orderNumber":"1","note":null,)"
            R"("destination":"Mesa","items":[{"id":"<uuid>","productId":"p1","productName":"Café",)"
            R"("productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"void","status":1}],)"
            R"("electronicInvoiceId":null})"
            R"(,)"
            R"({"id":"s1","createdAt":"2024-03-05T15:00:00+00:00","status":1,)"
            R"("paymentMethod":1,"orderNumber":"1","note":null,)"
            R"("destination":"Mesa","items":[{"id":"<uuid>","productId":"p1","productName":"Café",)"
            R"("productUnitPrice":2500,"totalPrice":7500,"quantity":3,"saleId":"s1","status":1}],)"
            R"("electronicInvoiceId":null})"
            R"(])");
}

TEST_F(SalesHistoryHandlerTest, TheDailySummaryKeysTheCalendarDateAndIsNullWithoutARow) {
  set_day(kDay, "compacted");
  // 01:30 local on the 6th names the 6th, which has no row.
  EXPECT_EQ(value(dispatch_and_wait("get_daily_summary", {{"date", "2024-03-06T01:30:00-05:00"}})), Json(nullptr));
  // The same hour on the 5th finds the row of the 5th: the written date is the key, whereas the
  // day view counts a sale made at that hour for the day before.
  const Reply reply = dispatch_and_wait("get_daily_summary", {{"date", "2024-03-05T01:30:00-05:00"}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(), R"({"businessDay":"2024-03-05","total":7500,"saleCount":1,"byPayment":"{\"1\":7500}",)"
                           R"("status":"compacted","detailAvailable":false})");
}

TEST_F(SalesHistoryHandlerTest, TheProbeAnswersItsRecordAlsoWithTheNetworkDown) {
  archive_sale("s1");
  go_offline();
  const Reply reply = dispatch_and_wait("probe_remote_day", {{"date", "2024-03-05T01:30:00-05:00"}});
  ASSERT_TRUE(reply.has_value());
  // The probe asks for a fixed hour of the named day, not for the 01:30 it was given:
  // 1709640000000 ms is 12:00Z on the 5th, or 07:00 at -05:00. The network failure goes into the
  // record's error member, so the reply itself succeeds and still has the local count.
  EXPECT_EQ(reply->dump(), R"({"businessDay":"2024-03-05","requestedMs":1709640000000,"remoteCount":0,)"
                           R"("localCount":1,"localStatus":null,"error":"Network"})");
}

TEST_F(SalesHistoryHandlerTest, TheAuditLogKeepsTheBusinessInOneSegmentAndRelaysTheAnswer) {
  const Reply reply = dispatch_and_wait("get_audit_log", {{"businessId", "a/b?c"}, {"querySuffix", "?limit=5#x"}});
  const auto requests = backend_.requests("GET", support::PathPattern::regex("business/.*"));
  ASSERT_EQ(requests.size(), 1u);
  // The slash and question mark of the id become %2F and %3F, so they cannot start a new segment
  // or a query. The suffix's leading ? is not doubled, and its # becomes %23, since a bare one
  // would cut off the rest as a fragment.
  EXPECT_EQ(requests[0].target, "/api/business/a%2Fb%3Fc/audit-log?limit=5%23x");
  EXPECT_EQ(value(reply), Json({{"businessId", "a/b?c"}, {"query", "limit=5%23x"}}));
}

TEST_F(SalesHistoryHandlerTest, TheAuditLogAnswersTheClientsErrorAsJson) {
  go_offline();
  const Reply offline = dispatch_and_wait("get_audit_log", {{"businessId", "biz-1"}, {"querySuffix", ""}});
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error(), nlohmann::ordered_json(http::command_error_to_json_value(http::CommandError::network())));
  go_online();

  // Back online, leaving the key out is an argument error, although the empty suffix above got as
  // far as the network.
  const Reply missing = dispatch_and_wait("get_audit_log", {{"businessId", "biz-1"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().get<std::string>().find("missing required key querySuffix"), std::string::npos);
}

}  // namespace
}  // namespace belmo::commands
