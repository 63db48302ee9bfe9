// The sale commands end to end: dispatched as the front end calls them, on
// the business "biz-1" with a session, against the fake backend.
#include "outbox/outbox_fixture.hpp"
#include "dispatch_call.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/sales_handler.hpp"
#include "config/business_settings.hpp"
#include "db/sales_database.hpp"
#include "modules/sales/commands.hpp"
#include "modules/sales/credit_note.hpp"
#include "modules/sales/void_guards.hpp"
#include "http/api_client.hpp"
#include "outbox/drain.hpp"
#include "runtime/task_pool.hpp"
#include "support/eventually.hpp"
#include "util/clock.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <future>
#include <memory>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using outbox::test::kBusiness;
using support::eventually;
using support::PathPattern;

// Adds the sale commands and the history database to the outbox fixture. Tests either record a
// sale through create_sale, which also queues its upload, or write one straight into the table
// with insert_sale_at when its age or status matters.
class SalesCommandsTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    // The command table, the credit note memory and the void guards outlive a single test, so each
    // is reset before the commands are registered. The registration has to come after the reset,
    // which would empty it.
    testing::reset_commands();
    sales::testing::reset_credit_note_memory();
    sales::testing::reset_void_guards();
    register_sales_commands();
    // What the start-up and a business switch set up: the history database
    // and the product the sales sell.
    auto history = db::init_sales_database();
    // A failed assertion in SetUp keeps the test body from running, so no test works on a missing
    // history database.
    ASSERT_TRUE(history.has_value()) << history.error();
    insert_product("p1");
  }
  void TearDown() override {
    // The background pushes of the test end before the world goes.
    settle_background_work();
    // The commands go only after the background work has ended, and the base fixture is taken down
    // last, since that work may still use what it holds.
    testing::reset_commands();
    OutboxTest::TearDown();
  }

  Reply call(std::string_view name, Json args) { return test::dispatch_and_wait(name, std::move(args)); }

  // Two units at 3500 give the line total of 7000 checked below. Without an id the key is left out
  // altogether instead of being sent as null, so the command has to make one.
  static Json sale_arg(std::optional<std::string> id) {
    Json sale = {{"items", Json::array({{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 3500},
                                         {"quantity", 2}}})},
                 {"destination", "Mesa"},
                 {"paymentMethod", 1}};
    if (id) sale["id"] = *id;
    return {{"sale", sale}};
  }

  // Writes the row directly, so nothing is queued and no push starts. Status 1 is an active sale.
  // The same instant goes into both time columns, so they agree on the sale's age.
  void insert_sale_at(const std::string& id, util::Instant at, int status = 1) {
    auto c = connect();
    const std::string created_at = util::to_rfc3339(at);
    auto done = c.execute_with(
        "INSERT INTO sales (id, created_at, destination, status, created_at_utc) VALUES (?, ?, 'Mesa', ?, ?)", id,
        created_at, status, created_at);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }

  // The id is pasted into the SQL text, so it must not contain a quote.
  std::int64_t status_of(const std::string& id) {
    return scalar("SELECT status FROM sales WHERE id = '" + id + "'");
  }
};

TEST_F(SalesCommandsTest, ARecordedSaleReachesTheBackendOnceThroughItsPush) {
  Reply reply = call("create_sale", sale_arg("s-e2e"));
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  EXPECT_EQ((*reply)["id"], "s-e2e");
  EXPECT_EQ((*reply)["items"][0]["totalPrice"], 7000);
  // Both conditions are awaited together: the backend records the sale before the local row is
  // settled, so the count alone could be reached with the row still queued.
  ASSERT_TRUE(eventually([&] { return server().sale_recorded_count(kBusiness, "s-e2e") == 1 && outbox_count() == 0; }));
  EXPECT_TRUE(sale_synced_at("s-e2e").has_value());

  // Recording it again replies with the stored sale and uploads nothing new.
  Reply again = call("create_sale", sale_arg("s-e2e"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *reply);
  // Any row left by the repeated call would be sent by this drain, so a count still at 1 shows
  // that nothing new was queued.
  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s-e2e"), 1);
}

TEST_F(SalesCommandsTest, ASaleMadeOfflineIsUploadedOnceWhenTheBackendComesBack) {
  go_offline();
  Reply reply = call("create_sale", sale_arg(std::nullopt));
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  const std::string id = (*reply)["id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Waits for the log line of the failed direct push. Only then does the row still being there
  // show that it survived the failure, and not merely that the push had yet to run.
  ASSERT_TRUE(eventually([&] { return output().out().find("no subió directo") != std::string::npos; }));
  EXPECT_EQ(outbox_count(), 1);

  go_online();
  // The failed attempt may have put the row's next try in the future, and the drain would then
  // pass it over.
  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  EXPECT_EQ(server().sale_recorded_count(kBusiness, id), 1);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(SalesCommandsTest, ASaleWhoseReplyIsLostIsRetriedAndRecordedOnce) {
  // The client gives up after 300 ms while the reply is held back for 1000 ms. The backend has
  // then recorded the sale, but the client sees a failure and keeps its row.
  http::testing::set_default_limits(std::nullopt, std::chrono::milliseconds(300));
  server().lose_reply_after_commit("POST", "sales", std::chrono::milliseconds(1000));
  Reply reply = call("create_sale", sale_arg("lost-1"));
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  ASSERT_TRUE(eventually([&] { return output().out().find("no subió directo") != std::string::npos; }));
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "lost-1"), 1);
  EXPECT_EQ(outbox_count(), 1);
  // The normal limits come back before the drain, so the retry is not cut short as well.
  http::testing::set_default_limits(std::chrono::milliseconds(5000), std::chrono::milliseconds(10000));

  make_rows_due();
  ASSERT_TRUE(outbox::drain().has_value());
  // The retry sends the same sale id, so the backend still holds one record. The client takes it
  // as a success: the row goes, the sale is marked as synced, and no duplicate event is raised.
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "lost-1"), 1);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(sale_synced_at("lost-1").has_value());
  EXPECT_TRUE(events("sale-duplicate-dropped").empty());
}

TEST_F(SalesCommandsTest, CreateSaleTakesOneSaleNotAList) {
  // The list holds one valid sale, so its being a list is the only reason for the refusal.
  Reply reply = call("create_sale", {{"sale", Json::array({sale_arg("a")["sale"]})}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().get<std::string>(), ::testing::HasSubstr("invalid args `sale` for command `create_sale`"));
}

TEST_F(SalesCommandsTest, GivenIdsMustBeNonEmptyAndFreeOfControlCharacters) {
  const std::string refused = "invalid args `sale` for command `create_sale`: ";
  struct Case {
    std::optional<std::string> sale_id;
    std::string product_id;
    std::string reason;
  };
  // The strings with a NUL are built with an explicit length of 3, since a plain literal would end
  // at the NUL. "p\0" and "1" are written apart because "\01" would be read as a single octal
  // escape.
  const std::vector<Case> cases = {
      {"", "p1", "the sale id must not be empty"},
      {std::string("a\0b", 3), "p1", "the sale id must not hold control characters"},
      {"a\x7f", "p1", "the sale id must not hold control characters"},
      {"s-ok", "", "the product id of item 1 must not be empty"},
      {std::nullopt, std::string("p\0" "1", 3), "the product id of item 1 must not hold control characters"},
      {"s-ok", "p1\n", "the product id of item 1 must not hold control characters"},
  };
  for (const Case& c : cases) {
    // Dumping the ids as JSON escapes characters such as NUL and newline, which keeps the trace
    // readable.
    SCOPED_TRACE(c.reason + " " + Json(c.sale_id.value_or("(absent)")).dump() + " " + Json(c.product_id).dump());
    Json args = sale_arg(c.sale_id);
    args["sale"]["items"][0]["productId"] = c.product_id;
    Reply reply = call("create_sale", args);
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    EXPECT_EQ(reply.error(), Json(refused + c.reason));
  }
  // The ids are checked before anything is written: after all the refusals there is no sale, no
  // line, no queued row and no request.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 0);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(backend_.count("POST", PathPattern::regex("sales.*")), 0u);

  // The second line's product is checked as well; a sale without an id is
  // given one.
  Json two = sale_arg(std::nullopt);
  // Items are counted from 1 in the message, so the line at index 1 is reported as item 2. Once
  // its product is valid, two lines with the same product are accepted.
  two["sale"]["items"].push_back(two["sale"]["items"][0]);
  two["sale"]["items"][1]["productId"] = "";
  Reply second = call("create_sale", two);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), Json(refused + "the product id of item 2 must not be empty"));
  two["sale"]["items"][1]["productId"] = "p1";
  ASSERT_TRUE(call("create_sale", two).has_value()) << output().err();
}

TEST_F(SalesCommandsTest, GetSalesListsTodaysSalesNewestFirst) {
  // The three-day-old sale must be left out. The other two are inserted oldest first, so the
  // expected order cannot come from insertion order.
  insert_sale_at("old", util::now() - std::chrono::hours(24 * 3));
  insert_sale_at("first", util::now() - std::chrono::minutes(2));
  insert_sale_at("second", util::now() - std::chrono::minutes(1));
  Reply reply = call("get_sales", Json::object());
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  ASSERT_EQ(reply->size(), 2u);
  EXPECT_EQ((*reply)[0]["id"], "second");
  EXPECT_EQ((*reply)[1]["id"], "first");
  // The listing asks for a pull, and taking that job leaves the request flag down.
  EXPECT_TRUE(take_pull_job());
  EXPECT_FALSE(outbox::pull_requested().load());
}

// ---- delete_sale ----

TEST_F(SalesCommandsTest, AVoidedSaleAnswersAlreadyVoidedWhateverElse) {
  // This sale would also be refused for its age of 20 days, and the call says it is invoiced. The
  // voided status wins over both, and the invoice service is not even asked.
  insert_sale_at("gone", util::now() - std::chrono::hours(24 * 20), 2);
  Reply reply = call("delete_sale", {{"saleId", "gone"}, {"invoiced", true}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  EXPECT_EQ(*reply, (Json{{"outcome", "already_voided"}, {"warning", nullptr}}));
  EXPECT_EQ(backend_.count("*", PathPattern::regex("invoices/.*")), 0u);
}

TEST_F(SalesCommandsTest, ASaleOlderThanSevenBusinessDaysIsRefused) {
  // Ten days is well past the limit, so the result does not depend on the hour the test runs. The
  // refusal leaves the sale active.
  insert_sale_at("old", util::now() - std::chrono::hours(24 * 10));
  Reply reply = call("delete_sale", {{"saleId", "old"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), Json(std::string(sales::kVoidAgeText)));
  EXPECT_EQ(status_of("old"), 1);
}

TEST_F(SalesCommandsTest, AnUnknownSaleWithoutInvoiceIsNotFoundLocally) {
  // A 404 here means that the sale has no invoice. With no local sale either, the command answers
  // with an outcome and not with an error.
  backend_.route("GET", "invoices/electronic/by-sale/{id}",
                 [](const support::Request&, support::BusinessState&) { return support::Reply::json(404, {{"message", "no"}}); });
  Reply reply = call("delete_sale", {{"saleId", "nowhere"}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  EXPECT_EQ((*reply)["outcome"], "not_found_locally");
}

TEST_F(SalesCommandsTest, UnreachableInAnInvoicingBusinessNeedsAConnection) {
  insert_sale_at("inv", util::now() - std::chrono::minutes(5));
  config::mark_invoicing_business();
  // The drop is persistent, so a repeated request fails too. Since the business issues invoices
  // and nobody can say whether this sale has one, the void is refused and the sale stays active.
  backend_.script("GET", PathPattern::regex("invoices/.*")).drop_connection().persistent();
  Reply reply = call("delete_sale", {{"saleId", "inv"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_THAT(reply.error().get<std::string>(), ::testing::HasSubstr("requiere conexión"));
  EXPECT_EQ(status_of("inv"), 1);
}

TEST_F(SalesCommandsTest, UnreachableWithTheCreateStillQueuedVoidsLocallyAndGivesStockBack) {
  Reply created = call("create_sale", sale_arg("q1"));
  ASSERT_TRUE(created.has_value()) << created.error().dump() << output().err();
  // The real create has to settle first, so that the row queued by hand is the only one for "q1".
  // That row is due in an hour, which keeps it waiting during the test.
  ASSERT_TRUE(eventually([&] { return outbox_count() == 0; }));
  // Pretend the create never went up.
  queue_row("sale", "q1", "create", Json{{"id", "q1"}}, util::now() + std::chrono::hours(1));
  config::mark_invoicing_business();
  // The same unreachable invoice service as in the test before, but here the queued create shows
  // that the backend does not have the sale yet, so a local void is allowed.
  backend_.script("GET", PathPattern::regex("invoices/.*")).drop_connection().persistent();
  // The call asks not to give the stock back, but that choice does not hold for a sale of today:
  // the queued delete carries restoreStock as true.
  Reply reply = call("delete_sale", {{"saleId", "q1"}, {"restoreStock", false}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  EXPECT_EQ(*reply, (Json{{"outcome", "voided"}, {"warning", nullptr}}));
  EXPECT_EQ(status_of("q1"), 0);
  // Today's sale: its stock goes back through the backend.
  auto rows = outbox_rows();
  // Without this flag the loop would pass when no delete row exists at all.
  bool found = false;
  for (const auto& r : rows) {
    if (r.row.op == "delete" && r.row.entity_id == "q1") {
      found = true;
      EXPECT_THAT(r.row.payload, ::testing::HasSubstr("\"restoreStock\":true"));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(SalesCommandsTest, TheInvoiceAnswerChoosesTheLocalOrTheOnlineVoid) {
  struct Case {
    int status;
    Json body;
    bool invoicing;
    bool local;
  };
  // Each case pairs an invoice answer with whether the business issues invoices. A clear "no
  // invoice" leads to the local void in either kind of business. A 500 leaves the question open,
  // so it does so only where no invoices are issued.
  const std::vector<Case> cases{
      {200, Json{{"result", nullptr}}, false, true},   // no invoice
      {404, Json{{"message", "no"}}, true, true},      // no invoice, even when the business invoices
      {500, Json{{"message", "caído"}}, false, true},  // failed, business without invoices
      {500, Json{{"message", "caído"}}, true, false},  // failed in an invoicing business
      {200, Json{{"id", "inv"}}, false, false},        // an object without "result" is an invoice
  };
  // The route's handler holds a copy of this pointer, so assigning to the pair inside the loop
  // changes the next answer without setting the route again.
  auto answer = std::make_shared<std::pair<int, Json>>();
  backend_.route("GET", "invoices/electronic/by-sale/{id}", [answer](const support::Request&, support::BusinessState&) {
    return support::Reply::json(answer->first, answer->second);
  });
  // Refusing each delete is what tells the two paths apart in the sale's final status.
  backend_.script("DELETE", PathPattern::regex("sales/.*")).status(403).json({{"message", "no"}}).persistent();
  int n = 0;
  for (const Case& k : cases) {
    const std::string id = "choice-" + std::to_string(++n);
    SCOPED_TRACE(id);
    // The mark is kept in the settings and would carry over: the second case sets it, and the
    // third needs it gone.
    change_settings([](config::Config& cfg) { cfg.invoicing_businesses.clear(); });
    if (k.invoicing) config::mark_invoicing_business();
    *answer = {k.status, k.body};
    insert_sale_at(id, util::now() - std::chrono::minutes(5));
    (void)call("delete_sale", {{"saleId", id}});
    // The backend refuses every void: an online void fails and leaves the
    // sale active, a local one has voided it already.
    EXPECT_EQ(status_of(id) == 0, k.local);
  }
}

TEST_F(SalesCommandsTest, KeepingTheStockHoldsOnlyForAnEarlierBusinessDay) {
  backend_.route("GET", "invoices/electronic/by-sale/{id}", [](const support::Request&, support::BusinessState&) {
    return support::Reply::json(404, {{"message", "no"}});
  });
  // Two days back is an earlier business day but still within the seven allowed, so restoreStock
  // false is respected here, unlike for the sale of today above.
  insert_sale_at("earlier", util::now() - std::chrono::hours(24 * 2));
  Reply reply = call("delete_sale", {{"saleId", "earlier"}, {"restoreStock", false}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump() << output().err();
  EXPECT_EQ((*reply)["outcome"], "voided");
  ASSERT_TRUE(eventually([&] { return backend_.count("DELETE", PathPattern::regex("sales/earlier.*")) == 1; }));
  // rfind with position 0 tests whether the query starts with this text, so other parameters may
  // follow it.
  EXPECT_EQ(backend_.requests("DELETE", PathPattern::regex("sales/earlier.*"))[0].query.rfind("restoreStock=false", 0), 0u);
}

TEST_F(SalesCommandsTest, AnInvoiceFoundMarksTheBusinessAsInvoicing) {
  insert_sale_at("fe", util::now() - std::chrono::minutes(5));
  backend_.route("GET", "invoices/electronic/by-sale/{id}", [](const support::Request&, support::BusinessState&) {
    return support::Reply::json({{"result", {{"id", "inv-1"}}}});
  });
  // The mark must be absent beforehand, or the last check would prove nothing.
  ASSERT_FALSE(config::is_invoicing_business());
  (void)call("delete_sale", {{"saleId", "fe"}});
  // The reply is ignored because the mark is expected whether or not the void itself succeeds.
  EXPECT_TRUE(config::is_invoicing_business());
}

}  // namespace
}  // namespace belmo::commands
