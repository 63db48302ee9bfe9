// Every change the till queues reaches the server exactly once, whatever the
// backend does meanwhile: server errors and overload on a share of the
// requests, connections dropped before the server ran the request and after
// it stored the change, bodies cut short or not JSON, replies slower than the
// client waits, expired sessions; and a sale made while nothing listens is
// uploaded within seconds of the backend answering again, by the till alone.
#include "proof/fault_fixture.hpp"

#include "support/eventually.hpp"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace belmo::proof {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The requests of the changes that the backend answered through its routes
// and those it received at all (the refresh left out).
struct Traffic {
  std::size_t received = 0;
  std::size_t served = 0;
};

class BackendFaultsTest : public FaultTest {
 protected:
  Traffic traffic() {
    Traffic t;
    for (const auto& r : backend().journal()) {
      if (r.api_path() != "auth/refresh") ++t.received;
    }
    t.served = server().writes(kFaultBusiness).size();
    return t;
  }
};

TEST(FaultShareTest, AShareRuleAnswersItsShareOfTheRequestsTheSameWayForTheSameSeed) {
  const auto pattern = [](std::uint64_t seed) {
    support::FakeBackend backend;
    backend.route("GET", "ping", [](const support::Request&, support::BusinessState&) { return support::Reply::json({}); });
    backend.script("GET", "ping").status(503).share(1, 4, seed).persistent();
    httplib::Client client("127.0.0.1", backend.port());
    std::string statuses;
    for (int i = 0; i < 200; ++i) {
      auto reply = client.Get("/api/ping");
      statuses += reply && reply->status == 503 ? 'x' : '.';
    }
    return statuses;
  };
  const std::string first = pattern(7);
  const auto failed = std::count(first.begin(), first.end(), 'x');
  EXPECT_GT(failed, 25);
  EXPECT_LT(failed, 75);
  EXPECT_EQ(pattern(7), first);
  EXPECT_NE(pattern(8), first);
}

TEST_F(BackendFaultsTest, ServerErrorsAndOverloadOnAShareOfRequests) {
  auto& b = backend();
  b.script("*", change_routes()).status(500).json({{"message", "fallo interno"}}).share(1, 6, 11).persistent();
  b.script("*", change_routes()).status(503).share(1, 6, 12).persistent();
  b.script("*", change_routes()).status(429).header("Retry-After", "1").share(1, 8, 13).persistent();
  b.script("*", change_routes()).status(429).json({{"message", "demasiadas"}}).share(1, 8, 14).persistent();
  b.script("*", change_routes()).status(408).share(1, 8, 15).persistent();
  start_till();
  // A refusal of the server's own among the failures: that sale, and only
  // that row, ends dead.
  server().reject_sale("sale-refused", "Venta con datos inválidos");
  ok("create_sale", {{"sale",
                      {{"id", "sale-refused"},
                       {"items", {{{"productId", "p1"}, {"quantity", 1}, {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                       {"destination", "Llevar"},
                       {"paymentMethod", 0}}}});
  make_mix("a");
  make_mix("b");
  recover();
  const Traffic t = traffic();
  EXPECT_GT(t.received, t.served) << "the backend failed no request";
  expect_every_change_once({"sale sale-refused create"});
  // The refusal left its entry in the error log, which the secret scan
  // reads at the end.
  EXPECT_GT(app::test::sql_number(app_->app_dir() / "businesses" / kFaultBusiness / "errors.sqlite",
                                  "SELECT COUNT(*) FROM error_log"),
            0);
}

TEST_F(BackendFaultsTest, ConnectionsDroppedBeforeAndAfterTheServerStoredTheChange) {
  auto& b = backend();
  b.script("*", change_routes()).drop_connection().share(1, 5, 21).persistent();
  b.script("*", change_routes()).drop_after_route().share(1, 4, 22).persistent();
  // A body cut short: after the server stored the change (its 2xx status
  // came through), and on an error reply of a proxy (the route never ran).
  b.script("*", change_routes()).truncate_after_route().share(1, 10, 23).persistent();
  b.script("*", change_routes()).truncate_body().status(502).body(R"({"message": "puerta de enlace"})").share(1, 10, 24).persistent();
  start_till();
  make_mix("a");
  make_mix("b");
  recover();
  const Traffic t = traffic();
  EXPECT_GT(t.received, t.served) << "the backend dropped no connection";
  expect_every_change_once();
}

TEST_F(BackendFaultsTest, MalformedRepliesAndExpiredSessions) {
  auto& b = backend();
  b.script("*", change_routes()).status(200).body(R"({"result": {"id": )").share(1, 5, 31).persistent();
  b.script("*", change_routes()).status(200).body("<html>proxy</html>", "text/html").share(1, 8, 32).persistent();
  b.script("*", change_routes()).status(401).json({{"message", "token expirado"}}).share(1, 5, 33).persistent();
  // The share can miss every request of a run: the first change the shares
  // leave alone is answered so.
  b.script("*", change_routes()).status(401).json({{"message", "token expirado"}}).once();
  start_till();
  make_mix("a");
  make_mix("b");
  recover();
  EXPECT_GT(sessions_->refresh_count(), 0) << "no 401 led to a refresh";
  expect_every_change_once();
}

// The server takes longer than the client waits and stores the change after
// the client gave up: the retry must find it there and not make it again.
TEST_F(BackendFaultsTest, RepliesSlowerThanTheClientsLimitStoreTheChangeOnce) {
  auto& b = backend();
  b.script("POST", "sales").delay(11s).once();
  b.script("POST", "sales/batch").delay(11s).once();
  b.script("POST", "customers").delay(11s).once();
  b.script("POST", "orders").delay(11s).once();
  start_till();
  make_mix("a");
  recover(60s);
  expect_every_change_once();
}

// Nothing listens while the sale is made (connection refused); when the
// backend answers again, the till uploads it by itself within seconds.
TEST_F(BackendFaultsTest, ASaleRecordedWhileTheBackendIsDownIsUploadedSoonAfterItAnswers) {
  start_till();
  const int port = backend().port();
  stop_backend();
  const std::string id = record_sale(2, 1);
  ASSERT_FALSE(id.empty());
  // The till has tried and failed: the row holds the failure.
  ASSERT_TRUE(support::eventually(
      [&] {
        for (const auto& row : queue_rows()) {
          if (row.entity_id == id && !row.last_error.empty()) return true;
        }
        return false;
      },
      20s))
      << till().console();

  restart_backend_on(port);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(support::eventually([&] { return server().sale_recorded_count(kFaultBusiness, id) == 1; }, 20s))
      << till().console();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back);
  EXPECT_LT(waited, 5s) << "uploaded " << waited.count() << " ms after the backend answered again";
  EXPECT_TRUE(support::eventually([&] { return queue_size() == 0; }, 10s));
  expect_every_change_once();
}

}  // namespace
}  // namespace belmo::proof

