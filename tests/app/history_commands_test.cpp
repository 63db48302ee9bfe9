// The legacy history commands through the dispatcher, on the shared
// database.sqlite slot: a small database that still holds the legacy
// `history` / `sales` pair, and the present schema, where both fail; and the
// period commands' argument and reply forms.
#include "app/legacy_history_commands.hpp"
#include "commands/command_fixture.hpp"
#include "commands/handlers/period_handler.hpp"
#include "db/local_db.hpp"
#include "db/sales_database.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace belmo::app {
namespace {

// Drives the history and period commands by name through the command fixture's dispatcher and
// compares whole replies, successes and errors alike. The history tests first put a connection
// into the shared database slot, and the handlers and the checking helper then work on that same
// connection. With an empty slot, or with a database of the present schema, the history commands
// must give the generic unknown error. The period tests prepare the sales database during set-up
// and look at empty totals, a reversed range and a missing argument.
nlohmann::ordered_json unknown_error() {
  return nlohmann::ordered_json::parse(http::command_error_to_json_value(http::CommandError::unknown()).dump());
}

// History rows laid out as the readers take them (id, created_at,
// is_deleted, a column not read, payment_method) and lines as the line
// reader takes them.
constexpr const char* kLegacyTables = R"(
CREATE TABLE history (id TEXT, created_at TEXT, is_deleted INTEGER, type TEXT, payment_method INTEGER);
CREATE TABLE sales (id TEXT, history_id TEXT, product_id TEXT, product_name TEXT, quantity INTEGER,
                    price INTEGER, total INTEGER, discount INTEGER);
INSERT INTO history VALUES ('h-morning', '2024-05-01 09:00:00', 0, 'sale', 2);
INSERT INTO history VALUES ('h-evening', '2024-05-01 19:30:00', 1, 'sale', NULL);
INSERT INTO history VALUES ('h-noon', '2024-05-01 12:00:00', 0, 'sale', 'tarjeta');
INSERT INTO history VALUES ('h-next', '2024-05-02 08:00:00', 0, 'sale', 1);
INSERT INTO history VALUES ('h-before', '2024-04-30 23:00:00', 0, 'sale', 3);
INSERT INTO history VALUES ('h-undated', NULL, 0, 'sale', 0);
INSERT INTO sales VALUES ('l1', 'h-morning', 'p1', 'Café', 2, 3500, 7000, NULL);
INSERT INTO sales VALUES ('l2', 'h-morning', 'p2', 'Pan', 1, 900, 900, 100);
)";

class LegacyHistoryCommandsTest : public commands::test::CommandTest {
 protected:
  LegacyHistoryCommandsTest() : CommandTest({&register_legacy_history_commands}) {}

  // The connection is moved into the slot because a `:memory:` database lives only as long as its
  // connection, and a second one would see an empty database. A failed ASSERT here returns from
  // this helper only; the calling test goes on.
  void open_legacy_database() {
    auto c = db::Connection::open(":memory:");
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->execute(kLegacyTables).has_value());
    db::local_db().store(std::move(*c));
  }

  // An error reply is recorded as a failure before the empty list is returned, so it cannot pass
  // for a day without sales where a case expects no ids.
  std::vector<std::string> ids(const commands::Reply& reply) {
    std::vector<std::string> out;
    if (!reply) {
      ADD_FAILURE() << reply.error().dump();
      return out;
    }
    for (const auto& sale : *reply) out.push_back(sale.at("id").get<std::string>());
    return out;
  }

  // Reads through the slot's lock, on the connection the commands use. The outer check is for the
  // query's failure, the inner one for a missing row; both give -1, which differs from the stored
  // 0 and 1.
  std::int64_t deleted_flag(const std::string& id) {
    auto flag = db::lock_local_db([&](db::Connection& c) {
      return c.query_one("SELECT is_deleted FROM history WHERE id = ?", [](const db::Row& r) { return r.int64(0); },
                         id);
    });
    return flag && *flag ? **flag : -1;
  }
};

TEST_F(LegacyHistoryCommandsTest, ListsADaysRowsNewestFirstWithTheirLines) {
  open_legacy_database();
  const auto day = call("get_history", {{"data", {{"date", "2024-05-01"}}}});
  ASSERT_TRUE(day.has_value()) << day.error().dump();
  EXPECT_EQ(ids(day), (std::vector<std::string>{"h-evening", "h-noon", "h-morning"}));
  // Comparing the dumped text also fixes the key order. The NULL method and the text 'tarjeta'
  // both come out as 0, the deleted row stays listed with its flag, and the line's discount is not
  // passed on: l2 keeps total 900 despite its 100.
  EXPECT_EQ(day->dump(),
            R"([{"id":"h-evening","createdAt":"2024-05-01 19:30:00","isDeleted":true,"paymentMethod":0,)"
            R"("movements":[],"orderNumber":null},)"
            R"({"id":"h-noon","createdAt":"2024-05-01 12:00:00","isDeleted":false,"paymentMethod":0,)"
            R"("movements":[],"orderNumber":null},)"
            R"({"id":"h-morning","createdAt":"2024-05-01 09:00:00","isDeleted":false,"paymentMethod":2,"movements":[)"
            R"({"id":"l1","quantity":2,"productId":"p1","productName":"Café","total":7000,"price":3500},)"
            R"({"id":"l2","quantity":1,"productId":"p2","productName":"Pan","total":900,"price":900}],)"
            R"("orderNumber":null}])");

  struct Case {
    const char* date;
    std::vector<std::string> ids;
  };
  // The date is matched as a pattern, not parsed. In the second case `_` stands for the hyphen and
  // `%` for the rest, so 1 and 2 May match while 2024-04-30 fails at the month.
  const std::vector<Case> cases = {
      {"", {"h-next", "h-evening", "h-noon", "h-morning", "h-before"}},  // NULL created_at never matches
      {"2024_05-0%", {"h-next", "h-evening", "h-noon", "h-morning"}},   // LIKE wildcards as given
      {"2023", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(call("get_history", {{"data", {{"date", c.date}}}})), c.ids) << c.date;
}

TEST_F(LegacyHistoryCommandsTest, DeleteMarksTheRowAndIgnoresUnknownIds) {
  open_legacy_database();
  const auto done = call("delete_history", {{"id", "h-morning"}});
  ASSERT_TRUE(done.has_value()) << done.error().dump();
  EXPECT_TRUE(done->is_null());
  EXPECT_EQ(deleted_flag("h-morning"), 1);
  // Deleting a row already marked and an id with no row both succeed with null, so a repeated
  // delete is harmless.
  for (const char* id : {"h-morning", "nadie"}) {
    const auto again = call("delete_history", {{"id", id}});
    ASSERT_TRUE(again.has_value()) << id;
    EXPECT_TRUE(again->is_null()) << id;
  }
  // Expecting 0 shows both that the update kept to its own id and that this row still exists,
  // since a missing row would give -1.
  EXPECT_EQ(deleted_flag("h-next"), 0);
}

TEST_F(LegacyHistoryCommandsTest, ThePresentSchemaOrNoConnectionIsUnknown) {
  const nlohmann::json get_args = {{"data", {{"date", "2024-05-01"}}}};
  const nlohmann::json delete_args = {{"id", "h-morning"}};
  // No connection in the slot.
  EXPECT_EQ(call("get_history", get_args), std::unexpected(unknown_error()));
  EXPECT_EQ(call("delete_history", delete_args), std::unexpected(unknown_error()));

  // Stored only after the two calls above, which need the slot still empty.
  auto present = db::open_database();
  ASSERT_TRUE(present.has_value());
  db::local_db().store(std::move(*present));
  EXPECT_EQ(call("get_history", get_args), std::unexpected(unknown_error()));
  EXPECT_EQ(call("delete_history", delete_args), std::unexpected(unknown_error()));
}

class PeriodCommandsTest : public commands::test::CommandTest {
 protected:
  PeriodCommandsTest() : CommandTest({&commands::register_period_commands}) {}
  // The base set-up runs first. A fatal failure here makes GoogleTest skip the test body.
  void SetUp() override {
    CommandTest::SetUp();
    auto ready = db::init_sales_database();
    ASSERT_TRUE(ready.has_value()) << ready.error();
  }
};

TEST_F(PeriodCommandsTest, AnswerTheirRecordsOrTheErrorsJsonForm) {
  const auto summary = call("get_period_summary", {{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}});
  ASSERT_TRUE(summary.has_value()) << summary.error().dump();
  // A range without sales answers zeros and an empty object, not null or an error.
  EXPECT_EQ(summary->at("sales").dump(), R"({"total":0,"saleCount":0,"byPaymentMethod":{}})");

  const auto pending =
      call("get_pending_period_amounts", {{"from", "2024-05-01T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}});
  ASSERT_TRUE(pending.has_value()) << pending.error().dump();
  EXPECT_EQ(pending->at("pendingSaleCount"), 0);

  // `from` is 3 May and `to` is 2 May, so the range is reversed and must be refused with the exact
  // message.
  const auto refused = call("get_period_summary", {{"from", "2024-05-03T00:00:00Z"}, {"to", "2024-05-02T00:00:00Z"}});
  const auto expected = nlohmann::ordered_json::parse(
      http::command_error_to_json_value(http::CommandError::api_error("`from` no puede ser posterior a `to`.")).dump());
  EXPECT_EQ(refused, std::unexpected(expected));
  // `to` is left out; only the refusal is checked here, not its wording.
  EXPECT_FALSE(call("get_pending_period_amounts", {{"from", "2024-05-01T00:00:00Z"}}).has_value());
}

}  // namespace
}  // namespace belmo::app
