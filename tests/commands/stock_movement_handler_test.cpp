// The kardex commands dispatched as the front end calls them, on the
// business "biz-1" of the outbox fixture, with the shared connection open.
#include "outbox/outbox_fixture.hpp"
#include "command_fixture.hpp"
#include "support/eventually.hpp"

#include "commands/dispatcher.hpp"
#include "commands/handlers/stock_movement_handler.hpp"
#include "db/local_db.hpp"
#include "util/uuid.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::commands {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;
using ::testing::HasSubstr;

// Dispatches the commands through call and checks what they leave behind: kardex rows and stock,
// read back over connections from connect(), outbox rows, and requests at the fake backend. A
// recorded list changes the local tables, queues one outbox row and is then pushed in the
// background, so tests settle or wait before they look at the queue or the requests.
class StockMovementCommandsTest : public test::CommandTest {
 protected:
  StockMovementCommandsTest() : CommandTest({register_stock_movement_commands}) {}
  void SetUp() override {
    CommandTest::SetUp();
    db::local_db().store(connect());
  }
  Reply record(Json movements) { return call("create_stock_movements", {{"movements", std::move(movements)}}); }

  // INSERT OR REPLACE lets a test call this again for the same id to set the stock back to a known
  // number.
  void ingredient(const std::string& id, double stock, const std::string& name = "Harina") {
    auto c = connect();
    ASSERT_TRUE(c.execute_with("INSERT OR REPLACE INTO ingredients (id, name, stock, unit) VALUES (?, ?, ?, 'kg')", id,
                               name, stock));
  }
  // -999 stands for a missing row or a failed query, so a comparison with an expected stock fails
  // instead of reading an empty result.
  double stock(const std::string& id) {
    auto c = connect();
    return c.query_one("SELECT stock FROM ingredients WHERE id = ?", [](const db::Row& r) { return r.real(0); }, id)
        .value_or(-999);
  }
  // (id, type, quantity, ref_type, ref_id) of every kardex row, by creation.
  std::vector<std::vector<std::string>> kardex() {
    auto c = connect();
    return c
        .query_all("SELECT id, type, quantity, ref_type, ref_id, ingredient_id FROM stock_movements ORDER BY rowid",
                   [](const db::Row& r) {
                     return std::vector<std::string>{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5)};
                   })
        .value_or(std::vector<std::vector<std::string>>{});
  }
};

TEST_F(StockMovementCommandsTest, EachMovementMovesTheStockByItsSignedChangeOrSetsItsCount) {
  struct Case {
    double before;
    Json input;
    const char* quantity;  // the kardex text
    const char* type;
    double after;
  };
  // setTo is a count, so the kardex gets its difference from the stock before: 10 - 7.5 = 2.5, and
  // 5 - 8 = -3. A quantity is stored and added with the sign it came with.
  const std::vector<Case> cases = {
      {0, {{"type", "out"}, {"quantity", 3}}, "3", "OUT", 3},  // the type never enters the arithmetic
      {0, {{"type", "out"}, {"quantity", -3}}, "-3", "OUT", -3},
      {7.5, {{"type", "in"}, {"setTo", 10}}, "2.5", "IN", 10},
      {8, {{"type", "adjust"}, {"setTo", 5}}, "-3", "ADJUST", 5},
      {1, {{"type", "waste"}, {"quantity", 0.0000004}}, "0.0000004", "WASTE", 1.0000004},  // exact, no exponent
  };
  // The backend's journal is not cleared between cases, so the number of POSTs to wait for grows
  // by one a case.
  std::size_t pushed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    // Both tables are emptied so that a single kardex row can be asserted per case and an entry
    // left from the case before cannot be pushed again.
    exec("DELETE FROM stock_movements");
    exec("DELETE FROM outbox");
    ingredient("i1", c.before);
    Json input = c.input;
    input["ingredientId"] = "i1";
    auto reply = record(Json::array({input}));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(*reply, OJson(nullptr));
    const auto rows = kardex();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], c.type);
    EXPECT_EQ(rows[0][2], c.quantity);
    EXPECT_EQ(rows[0][3], "manual");
    EXPECT_TRUE(util::is_uuid(rows[0][4]));
    EXPECT_EQ(rows[0][0], "adj_" + rows[0][4] + "_i1");
    EXPECT_DOUBLE_EQ(stock("i1"), c.after);
    EXPECT_TRUE(backend_.wait_for("POST", "inventory/movements", ++pushed));
  }
}

TEST_F(StockMovementCommandsTest, OneCallQueuesOneBatchRowDueAtOnceWithTheMovementsAsGiven) {
  ingredient("i1", 7.5);
  ingredient("i2", 0);
  http::clear_user();  // no session: the push leaves the row as it was queued
  const std::string before = util::to_rfc3339(util::now());
  ASSERT_TRUE(record(Json::array({{{"ingredientId", "i1"}, {"type", "in"}, {"setTo", 10}, {"note", "conteo"}},
                                  {{"ingredientId", "i2"}, {"type", "out"}, {"quantity", 3}, {"unitCost", 1.5}}}))
                  .has_value());
  settle_background_work();
  const auto rows = outbox_rows();
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0];
  EXPECT_EQ(row.row.entity, "stock_movement");
  EXPECT_EQ(row.row.op, "create");
  EXPECT_TRUE(util::is_uuid(row.row.entity_id));
  EXPECT_LE(row.next_attempt_at, util::to_rfc3339(util::now())) << "due at once";
  EXPECT_GE(row.next_attempt_at, before);
  const Json payload = Json::parse(row.row.payload);
  const auto kardex_rows = kardex();
  ASSERT_EQ(payload["movements"].size(), 2u);
  const Json& count = payload["movements"][0];
  // The backend gets the plain UUID as the movement's id, not the "adj_" key of the kardex row.
  EXPECT_EQ(count["id"], kardex_rows[0][4]);
  EXPECT_NE(row.row.entity_id, kardex_rows[0][4]) << "the batch id names no movement";
  EXPECT_EQ(count["type"], "IN");
  // The count itself travels, 10, and not the 2.5 it meant for the local stock; quantity stays out
  // because the caller gave none.
  EXPECT_EQ(count["setTo"], 10);
  EXPECT_FALSE(count.contains("quantity"));
  EXPECT_THAT(count["countedAt"].get<std::string>(), ::testing::MatchesRegex(R"(.*T.*\.[0-9]{3}Z)"));
  // Searches the raw text because comparing parsed values would hide the key order and that a
  // quantity given as 3 is written 3.0.
  EXPECT_THAT(row.row.payload,
              HasSubstr(R"({"id":")" + kardex_rows[1][4] + R"(","ingredientId":"i2","type":"OUT","quantity":3.0,"unitCost":1.5})"))
      << "no countedAt without setTo, absent keys left out";
  EXPECT_GE(events("sync-queue-changed").size(), 1u);

  // A local clock the server contradicts stamps no count.
  exec("DELETE FROM outbox");
  // 300,001 ms is one millisecond more than five minutes. With that offset the count is still
  // recorded and queued, but without countedAt.
  util::set_server_clock_offset_ms(300'001);
  ASSERT_TRUE(record(Json::array({{{"ingredientId", "i1"}, {"type", "adjust"}, {"setTo", 4}}})).has_value());
  settle_background_work();
  const auto untrusted = outbox_rows();
  ASSERT_EQ(untrusted.size(), 1u);
  EXPECT_FALSE(Json::parse(untrusted[0].row.payload)["movements"][0].contains("countedAt"));
}

TEST_F(StockMovementCommandsTest, ARefusedCallWritesNothing) {
  ingredient("i1", 4);
  ingredient("i2", 6);
  struct Case {
    Json movements;
    OJson error;
  };
  // A movement needs exactly one of quantity and setTo, so both or neither is "Unknown". A count
  // for an ingredient that does not exist is "NotFound", because there is no stock to take the
  // difference from, while a quantity for it fails later, at the insert.
  const std::vector<Case> cases = {
      {Json::array({{{"ingredientId", "i1"}, {"type", "in"}, {"quantity", 1}, {"setTo", 2}}}), "Unknown"},
      {Json::array({{{"ingredientId", "i1"}, {"type", "in"}}}), "Unknown"},
      {Json::array({{{"ingredientId", "i1"}, {"type", "in"}, {"quantity", 1}},
                    {{"ingredientId", "ghost"}, {"type", "adjust"}, {"setTo", 2}}}),
       "NotFound"},
      // The third one's kardex insert fails on its ingredient: the first two
      // are rolled back with it.
      {Json::array({{{"ingredientId", "i1"}, {"type", "in"}, {"quantity", 1}},
                    {{"ingredientId", "i2"}, {"type", "adjust"}, {"setTo", 1}},
                    {{"ingredientId", "ghost"}, {"type", "out"}, {"quantity", -1}}}),
       "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.movements.dump());
    EXPECT_EQ(record(c.movements).error(), c.error);
  }
  // On input the type is lower case; "IN" is refused while the arguments are read, so the error is
  // a text naming the argument and the command.
  auto upper = record(Json::array({{{"ingredientId", "i1"}, {"type", "IN"}, {"quantity", 1}}}));
  ASSERT_FALSE(upper.has_value());
  EXPECT_THAT(upper.error().get<std::string>(), HasSubstr("invalid args `movements` for command `create_stock_movements`"));
  // An empty list succeeds but must not queue an empty batch, as the checks below confirm.
  EXPECT_EQ(*record(Json::array()), OJson(nullptr));

  EXPECT_TRUE(kardex().empty());
  EXPECT_TRUE(outbox_rows().empty());
  // Without the rollback the +1 of a refused call would show in i1, and i2 would stand at 1.
  EXPECT_DOUBLE_EQ(stock("i1"), 4);
  EXPECT_DOUBLE_EQ(stock("i2"), 6);
  EXPECT_TRUE(events("sync-queue-changed").empty());
  EXPECT_TRUE(backend_.requests("POST", "inventory/movements").empty());

  // Comes last because the test does not put the shared connection back. The "Unknown" here comes
  // from the missing connection, as the movement itself is valid.
  db::local_db().store(std::nullopt);
  EXPECT_EQ(record(Json::array({{{"ingredientId", "i1"}, {"type", "in"}, {"quantity", 1}}})).error(), OJson("Unknown"));
  EXPECT_EQ(call("get_stock_movements").error(), OJson("Unknown"));
}

TEST_F(StockMovementCommandsTest, ThreeMovementsReachTheBackendInOnePostInTheirOrder) {
  for (const char* id : {"i1", "i2", "i3"}) ingredient(id, 0);
  // The ingredients go in as i3, i1, i2, so a batch sorted by ingredient instead of by position
  // would fail the comparison below.
  ASSERT_TRUE(record(Json::array({{{"ingredientId", "i3"}, {"type", "in"}, {"quantity", 1}},
                                  {{"ingredientId", "i1"}, {"type", "in"}, {"quantity", 2}},
                                  {{"ingredientId", "i2"}, {"type", "in"}, {"quantity", 3}}}))
                  .has_value());
  ASSERT_TRUE(backend_.wait_for("POST", "inventory/movements", 1));
  // The outbox row goes away after the POST is answered, so the arrival of the request alone is
  // not enough to wait for. Settling afterwards gives a second POST the chance to show up before
  // the count.
  EXPECT_TRUE(support::eventually([&] { return outbox_count() == 0; }));
  settle_background_work();
  const auto posts = backend_.requests("POST", "inventory/movements");
  ASSERT_EQ(posts.size(), 1u);
  const Json body = posts[0].json_body();
  ASSERT_EQ(body["movements"].size(), 3u);
  const auto rows = kardex();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(body["movements"][i]["id"], rows[i][4]);
    EXPECT_EQ(body["movements"][i]["ingredientId"], rows[i][5]);
  }
}

// Adds six kardex rows written straight into the table, so that times and ref types are fixed: b
// and c share a time, as do d and e, and a has no ref type. Tests name a page by the letters of
// its rows.
class KardexPageTest : public StockMovementCommandsTest {
 protected:
  void SetUp() override {
    StockMovementCommandsTest::SetUp();
    ingredient("i1", 5);
    // created_at, id, type, ref_type; newest first, equal times by id.
    exec("INSERT INTO stock_movements (id, ingredient_id, type, quantity, ref_type, note, created_at) VALUES "
         "('a', 'i1', 'IN', '2.5', NULL, NULL, '2027-01-03T00:00:00+00:00'),"
         "('c', 'i1', 'IN', '1', 'xyz', NULL, '2027-01-02T00:00:00+00:00'),"
         "('b', 'i1', 'OUT', '-1', 'manual', 'x', '2027-01-02T00:00:00+00:00'),"
         "('d', 'i1', 'IN', '1', 'sale', NULL, '2027-01-01T00:00:00+00:00'),"
         "('e', 'i1', 'WASTE', '1', 'purchase', NULL, '2027-01-01T00:00:00+00:00'),"
         "('f', 'i1', 'IN', '1', 'sale_void', NULL, '2026-12-31T00:00:00+00:00')");
  }
  std::string ids(const OJson& page) {
    std::string out;
    for (const auto& entry : page["result"]) out += entry["id"].get<std::string>();
    return out;
  }
};

TEST_F(KardexPageTest, PagesAreFilteredAndCutByTheirArguments) {
  struct Case {
    Json args;
    const char* ids;
    Json next;  // null or the cursor
  };
  // limit 0 acts as 1. A cursor is "time|id" and the page starts after it: after b comes c, of
  // equal time, while a cursor with the time alone passes over both and starts at d. A missing or
  // unknown ref type, as in a and c, counts as manual. The type filter is upper case, unlike the
  // type given to create_stock_movements.
  const std::vector<Case> cases = {
      {Json::object(), "abcdef", nullptr},
      {{{"limit", nullptr}}, "abcdef", nullptr},
      {{{"limit", 0}}, "a", "2027-01-03T00:00:00+00:00|a"},
      {{{"limit", 5000}}, "abcdef", nullptr},
      {{{"cursor", "2027-01-02T00:00:00+00:00|b"}}, "cdef", nullptr},
      {{{"cursor", "2027-01-02T00:00:00+00:00"}}, "def", nullptr},
      {{{"cursor", ""}}, "", nullptr},
      {{{"origin", "manual"}}, "abc", nullptr},
      {{{"origin", "sale"}}, "d", nullptr},
      {{{"origin", "purchase"}}, "e", nullptr},
      {{{"origin", "sale_void"}}, "f", nullptr},
      {{{"origin", "bogus"}}, "", nullptr},
      {{{"type", "in"}}, "", nullptr},
      {{{"type", "IN"}}, "acdf", nullptr},
      {{{"from", "2027-01-02T00:00:00+00:00"}}, "abc", nullptr},
      {{{"limit", 3}, {"type", "IN"}, {"origin", "manual"}}, "ac", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto page = call("get_stock_movements", c.args);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(ids(*page), c.ids);
    EXPECT_EQ(Json::parse((*page)["nextCursor"].dump()), c.next);
    EXPECT_EQ((*page)["hasMore"], !c.next.is_null());
  }
  auto page = call("get_stock_movements", {{"limit", 1}});
  EXPECT_EQ(page->dump(),
            R"({"result":[{"id":"a","ingredientId":"i1","ingredientName":"Harina","unit":"kg","type":"IN",)"
            R"("quantity":"2.5","note":null,"origin":"manual","createdAt":"2027-01-03T00:00:00+00:00"}],)"
            R"("nextCursor":"2027-01-03T00:00:00+00:00|a","hasMore":true})");
  EXPECT_THAT(call("get_stock_movements", {{"limit", -1}}).error().get<std::string>(),
              HasSubstr("invalid args `limit`"));
}

TEST_F(KardexPageTest, AFullPageReportsMoreAndTheNextOneIsEmpty) {
  auto first = call("get_stock_movements", {{"limit", 3}});
  EXPECT_EQ(ids(*first), "abc");
  auto second = call("get_stock_movements", {{"limit", 3}, {"cursor", (*first)["nextCursor"]}});
  EXPECT_EQ(ids(*second), "def") << "the boundary at equal times neither repeats nor skips";
  // A full page is taken to have a successor: def ends the table but fills its three places, so it
  // still reports more, and the caller learns of the end from an empty third page.
  EXPECT_EQ((*second)["hasMore"], true);
  auto third = call("get_stock_movements", {{"limit", 3}, {"cursor", (*second)["nextCursor"]}});
  EXPECT_EQ(third->dump(), R"({"result":[],"nextCursor":null,"hasMore":false})");

  // These rows are older than the six of SetUp and bring the table to 1006, so a limit of 5000
  // taken literally would return more than the 1000 expected.
  exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 1000) "
       "INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at) "
       "SELECT printf('z%04d', k), 'i1', 'IN', '1', '2026-01-01T00:00:00+00:00' FROM n");
  auto capped = call("get_stock_movements", {{"limit", 5000}});
  EXPECT_EQ((*capped)["result"].size(), 1000u);
  EXPECT_EQ((*capped)["hasMore"], true);
}

}  // namespace
}  // namespace belmo::commands
