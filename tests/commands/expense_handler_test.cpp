// The expense commands dispatched as the front end calls them, on the
// business "biz-1" of the outbox fixture.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/expense_handler.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct SeedRow {
  std::string id;
  std::string date;
  std::string category = "rent";
};

class ExpenseCommandsTest : public test::CommandTest {
 protected:
  ExpenseCommandsTest() : CommandTest({register_expense_commands}) {}

  using Row = SeedRow;
  // Replaces the whole table through a connection of its own, past the commands, so nothing is
  // queued. The inserts share one transaction, which spares the case of 1001 rows a commit per
  // row. A failed assertion leaves this function but not the test that called it.
  void seed(const std::vector<Row>& rows) {
    auto c = connect();
    ASSERT_TRUE(c.execute("DELETE FROM expenses"));
    ASSERT_TRUE(c.execute("BEGIN"));
    for (const auto& r : rows) {
      ASSERT_TRUE(c.execute_with("INSERT INTO expenses (id, amount, date, category, created_at) VALUES (?, 1, ?, ?, 't')",
                                 r.id, r.date, r.category));
    }
    ASSERT_TRUE(c.execute("COMMIT;"));
  }

  std::vector<std::string> ids_of(const OJson& page) {
    std::vector<std::string> out;
    for (const auto& e : page.at("result")) out.push_back(e.at("id"));
    return out;
  }
};

// The number is padded to four digits so that text order equals numeric order: a0009 comes before
// a0010. It holds up to 9999.
std::vector<SeedRow> same_date(int n, const std::string& date) {
  std::vector<SeedRow> rows;
  for (int i = 0; i < n; ++i) rows.push_back({fmt::format("a{:04}", i), date});
  return rows;
}

TEST_F(ExpenseCommandsTest, PagesGoLatestDateFirstWithTheirFilters) {
  // Pages sort by date from the latest, and by id upwards within a date, so these rows come out as
  // e5, e1, e9, ea, e0 although they are stored in another order.
  const std::vector<Row> around_may = {{"e1", "2024-05-01"}, {"e9", "2024-05-01"}, {"ea", "2024-05-01"},
                                       {"e0", "2024-04-30"}, {"e5", "2024-05-02"}};
  // One row more than the default page of 20. The page is "z" followed by a0000 to a0018, which
  // makes 20; a0019 is left over and the cursor names a0018, the last row given.
  std::vector<Row> twenty_one = same_date(20, "2024-01-01");
  twenty_one.push_back({"z", "2024-02-01"});
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Json args;
    std::vector<std::string> ids;  // the first ids of the page (all when the page is short)
    std::size_t size;
    Json next_cursor;
  };
  // The limit is held between 1 and 1000: 0 gives one row, and 1001 gives a thousand, ending at
  // a0999. A cursor means "after this row": past 2024-05-01|e9 come ea, of the same date, and then
  // e0, of an earlier one. Without a bar the cursor is ignored and the list starts from the top.
  // An empty category is a filter of its own and doesn't mean "any".
  const std::vector<Case> cases = {
      {"no arguments", twenty_one, Json::object(), {"z", "a0000", "a0001"}, 20, "2024-01-01|a0018"},
      {"limit 0", around_may, {{"limit", 0}}, {"e5"}, 1, "2024-05-02|e5"},
      {"limit 1001", same_date(1001, "2024-01-01"), {{"limit", 1001}}, {"a0000"}, 1000, "2024-01-01|a0999"},
      {"cursor date|id", around_may, {{"cursor", "2024-05-01|e9"}}, {"ea", "e0"}, 2, nullptr},
      {"cursor without a bar", around_may, {{"cursor", "2024-05-01"}}, {"e5", "e1", "e9", "ea", "e0"}, 5, nullptr},
      {"cursor with two bars", around_may, {{"cursor", "2024-05-01|e1|x"}}, {"e9", "ea", "e0"}, 3, nullptr},
      {"category \"\"", {{"r1", "2024-05-01", ""}, {"r2", "2024-05-01", "rent"}}, {{"category", ""}}, {"r1"}, 1, nullptr},
      {"from and to inclusive",
       {{"d1", "2024-04-30"}, {"d2", "2024-05-01"}, {"d3", "2024-05-31"}, {"d4", "2024-06-01"}},
       {{"from", "2024-05-01"}, {"to", "2024-05-31"}},
       {"d3", "d2"},
       2,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.rows);
    auto page = call("get_expenses", c.args);
    ASSERT_TRUE(page.has_value()) << page.error();
    const auto ids = ids_of(*page);
    // The size is asserted before the ids are compared, as the range below would run past the end
    // of a shorter page.
    ASSERT_EQ(ids.size(), c.size);
    EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + c.ids.size()), c.ids);
    EXPECT_EQ(page->at("nextCursor"), c.next_cursor);
    EXPECT_EQ(page->at("hasMore"), !c.next_cursor.is_null());
    EXPECT_TRUE(take_pull_job()) << "a successful page asks a pull";
  }
}

TEST_F(ExpenseCommandsTest, AFullLastPageGivesACursorToAnEmptyPage) {
  // Exactly one full page. The first answer says there is more although no row remains, so a
  // caller must accept an empty page as the end of the list.
  seed(same_date(20, "2024-01-01"));
  auto first = call("get_expenses");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->at("result").size(), 20u);
  EXPECT_EQ(first->at("hasMore"), true);
  auto second = call("get_expenses", {{"cursor", first->at("nextCursor")}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->dump(), R"({"result":[],"nextCursor":null,"hasMore":false})");
}

TEST_F(ExpenseCommandsTest, AFailingPageAnswersUnknownAndAsksNoPull) {
  // A bad argument is answered with its own message, before the page is read; the missing table
  // below gives the general "Unknown" and leaves the cause in the error output.
  EXPECT_THAT(call("get_expenses", {{"limit", -1}}).error().get<std::string>(), HasSubstr("invalid args `limit`"));
  exec("DROP TABLE expenses");
  EXPECT_EQ(call("get_expenses").error(), OJson("Unknown"));
  EXPECT_THAT(output().err(), HasSubstr("Get expenses page error: "));
  EXPECT_THAT(output().err(), HasSubstr("no such table: expenses"));
  EXPECT_FALSE(take_pull_job());
}

TEST_F(ExpenseCommandsTest, APurchaseIsStoredAnsweredAndUploadedOnce) {
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Harina', 1)");
  const Json data = {{"id", "e1"},
                     {"amount", 5000},
                     {"date", "2024-05-01"},
                     {"category", "merchandise_supplies"},
                     {"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 2}}}}};
  auto reply = call("create_expenses", {{"data", data}});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The creation time differs from run to run, so it is taken from the reply and put into the
  // expected text. The movement id is made of the expense's id and the ingredient's, pur_ + e1 + _
  // + i1, so repeating the create gives the same id.
  const std::string created_at = reply->at("createdAt");
  EXPECT_EQ(reply->dump(), R"({"id":"e1","amount":5000,"date":"2024-05-01","category":"merchandise_supplies",)"
                           R"("paymentMethod":null,"supplierId":null,"note":null,"inventoryMovementIds":["pur_e1_i1"],)"
                           R"("source":"manual","createdAt":")" +
                               created_at + R"(","createdBy":null})");
  EXPECT_GE(events("sync-queue-changed").size(), 1u);

  // The same create again: answered, nothing more stored or sent.
  ASSERT_TRUE(call("create_expenses", {{"data", data}}).has_value());
  settle_background_work();
  // The stock was 1 and the purchase adds 2. A second create that was applied again would have
  // left 5.
  EXPECT_EQ(scalar("SELECT CAST(stock AS INTEGER) FROM ingredients WHERE id = 'i1'"), 3);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(server().create_count(outbox::test::kBusiness, "expenses", "e1"), 1);
  // The local reply shows movement ids, but the backend's record must hold the entries themselves.
  EXPECT_EQ(server().record(outbox::test::kBusiness, "expenses", "e1")->at("inventoryEntries").size(), 1u);

  // The same kind of entry under "rent" is refused, with a message meant for the user in place of
  // the general error.
  auto refused = call("create_expenses", {{"data", {{"amount", 1}, {"date", "d"}, {"category", "rent"},
                                                    {"inventoryEntries", {{{"ingredientId", "i1"}, {"quantity", 1}}}}}}});
  EXPECT_EQ(refused.error().dump(),
            R"({"ApiError":"`inventoryEntries` solo es válido con la categoría `merchandise_supplies`."})");
}

TEST_F(ExpenseCommandsTest, UpdateAndDeleteFailures) {
  EXPECT_EQ(call("update_expenses", {{"id", "ghost"}, {"data", {{"amount", 1}, {"date", "d"}, {"category", "c"}}}}).error(),
            OJson("Unknown"));
  EXPECT_EQ(outbox_count(), 0);
  seed({{"e1", "2024-05-01"}});
  // With the delete refused by the database, the command must fail and queue nothing; otherwise
  // the backend would lose an expense that is still stored here. Once the trigger is gone the same
  // call succeeds.
  exec("CREATE TRIGGER refuse_delete BEFORE DELETE ON expenses BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(call("delete_expenses", {{"id", "e1"}}).error(), OJson("Unknown error"));
  EXPECT_EQ(outbox_count(), 0);
  exec("DROP TRIGGER refuse_delete");
  auto deleted = call("delete_expenses", {{"id", "e1"}});
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->dump(), R"({"id":"e1"})");
}

TEST_F(ExpenseCommandsTest, MarkingAVoidWritesOnlyTheLocalColumn) {
  seed({{"e1", "2024-05-01"}, {"e2", "2024-05-01"}, {"e3", "2024-05-01"}, {"e4", "2024-05-01"}});
  // A missing, null or empty "voidedAt" gets a time made by the command, while other text is
  // stored as it came, even when it isn't a date. An id that isn't stored is answered with null
  // like the rest.
  const std::vector<std::pair<std::string, Json>> calls = {
      {"e1", Json::object()}, {"e2", {{"voidedAt", nullptr}}}, {"e3", {{"voidedAt", ""}}},
      {"e4", {{"voidedAt", "2024-06-01 a mano"}}}, {"ghost", Json::object()}};
  // The pair is copied, not bound by reference, because the id is added to the arguments and the
  // table is const.
  for (auto [id, args] : calls) {
    SCOPED_TRACE(id);
    args["expenseId"] = id;
    auto reply = call("mark_expense_voided", args);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
  }
  auto c = connect();
  auto voided = c.query_all("SELECT id, voided_at FROM expenses ORDER BY id", [](const db::Row& r) {
    return std::pair{r.text(0), r.text(1)};
  });
  ASSERT_TRUE(voided.has_value());
  // Still four rows: marking "ghost" didn't create one.
  ASSERT_EQ(voided->size(), 4u);
  // The first three times were made by the command and end in the UTC offset.
  for (int i = 0; i < 3; ++i) EXPECT_THAT((*voided)[i].second, EndsWith("+00:00")) << (*voided)[i].first;
  EXPECT_EQ((*voided)[3].second, "2024-06-01 a mano");
  // A void mark stays on this device: no outbox row, no change signal and no pull request.
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_TRUE(events("sync-queue-changed").empty());
  EXPECT_FALSE(outbox::take_pull_requested());
  EXPECT_THAT(call("mark_expense_voided", Json::object()).error().get<std::string>(), HasSubstr("expenseId"));
}

}  // namespace
}  // namespace belmo::commands
