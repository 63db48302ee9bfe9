// A till whose backend hangs while thousands of sales are made, seen from
// outside: `belmo --headless` against the fake backend, the sales pipelined
// through the protocol. The drain goes on working over the growing queue
// meanwhile (the rows whose direct upload never started, the batches whose
// requests run out); none of that may hold the database long enough to
// refuse a sale. Once the backend answers, every sale goes up exactly once.
#include "settled_signed_in_till.hpp"

#include "db/connection.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(BusyWriterHeadlessTest, SalesMadeWhileTheBackendHangsOverALongQueueAreAllStoredAndGoUpOnce) {
  SettledSignedInTill till;
  // Given-up rows of earlier days stay in the queue: the queue is long, as
  // after minutes of sales with the backend away, without minutes of sales.
  {
    auto db = db::Connection::open(till.database.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, created_at, "
        "dead_at) SELECT 'customer', 'old-' || i, 'update', '{}', i, 5, 'Rechazado', '2999-01-01T00:00:00+00:00', "
        "'2020-01-01T00:00:00+00:00', '2020-01-01T00:00:00+00:00' FROM n"));
  }

  // Every request but the session's is taken and never answered.
  till.backend.script("*", support::PathPattern::regex("(?!auth/).*")).hang().persistent();
  constexpr int kSales = 2500;
  std::vector<std::string> ids;
  for (int i = 0; i < kSales; ++i) {
    ids.push_back("busy-" + std::to_string(i));
    till.child.send({{"id", ids.back()}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  }
  std::vector<std::string> refused;
  std::vector<std::string> sales;
  for (const std::string& id : ids) {
    const auto answer = till.child.answer_to(id, 30s);
    if (!answer || !answer->contains("ok")) {
      refused.push_back(id + ": " + (answer ? answer->dump() : "no answer"));
    } else {
      sales.push_back((*answer)["ok"]["id"]);
    }
  }
  ASSERT_TRUE(refused.empty()) << refused.size() << " sale(s) refused, first " << refused.front();
  EXPECT_EQ(till.child.console().find("database is locked"), std::string::npos);
  EXPECT_EQ(sql_number(till.database, "SELECT COUNT(*) FROM sales"), kSales + 1);

  // The backend answers again: every sale goes up, and none twice.
  till.backend.clear_scripts();
  EXPECT_TRUE(ask_command(till.child, "sync", json::object()).contains("ok"));
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(till.database, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") == 0; }, 60s))
      << "left in the queue: " << sql_number(till.database, "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL");
  const support::BusinessState server = till.backend.state("biz-1");
  EXPECT_EQ(server.count("sales"), static_cast<std::size_t>(kSales) + 1);
  std::vector<std::string> not_once;
  for (const std::string& id : sales) {
    if (till.resources.sale_arrival_count("biz-1", id) != 1) not_once.push_back(id);
  }
  EXPECT_TRUE(not_once.empty()) << not_once.size() << " sale(s) not uploaded exactly once, first "
                                << (not_once.empty() ? "" : not_once.front());
}

}  // namespace
}  // namespace belmo::app::test
