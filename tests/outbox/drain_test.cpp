#include "outbox/drain.hpp"

#include "outbox/dead_letters.hpp"
#include "outbox/direct.hpp"
#include "outbox/readiness.hpp"

#include "outbox_fixture.hpp"
#include "runtime/connectivity.hpp"
#include "runtime/drain_signal.hpp"
#include "scope/switch_lock.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <vector>
#include <mutex>

namespace belmo::outbox::test {
namespace {

using DrainTest = OutboxTest;

bool said(const support::CapturedOutput& output, const std::string& text) {
  return (output.out() + output.err()).find(text) != std::string::npos;
}

nlohmann::json customer(const std::string& id) { return {{"id", id}, {"name", "Cliente " + id}}; }

// A count refused once keeps the entry recorded after it waiting: the entry
// goes up only after the count, so the server does not take it into the
// count. An entry of another ingredient does not wait.
TEST_F(DrainTest, AnEntryRecordedAfterACountOfItsIngredientGoesUpAfterTheCount) {
  const auto batch = [](const char* id, nlohmann::json movement) {
    movement["id"] = id;
    movement["type"] = movement.contains("setTo") ? "ADJUST" : "IN";
    return nlohmann::json{{"movements", nlohmann::json::array({movement})}};
  };
  const auto count = queue_row("stock_movement", "b-count", "create",
                               batch("m1", {{"ingredientId", "i1"}, {"setTo", 52}}));
  const auto entry = queue_row("stock_movement", "b-entry", "create",
                               batch("m2", {{"ingredientId", "i1"}, {"quantity", 5}}));
  const auto other = queue_row("stock_movement", "b-other", "create",
                               batch("m3", {{"ingredientId", "i2"}, {"quantity", 5}}));
  backend_.script("POST", "inventory/movements").status(500).once();
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(outbox_row(count)->row.attempts, 1);
  EXPECT_TRUE(outbox_row(entry).has_value()) << "the entry waits for the count";
  EXPECT_FALSE(outbox_row(other).has_value()) << "another ingredient's entry goes";

  make_rows_due();
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(outbox_count(), 0);
  const auto posts = backend_.requests("POST", "inventory/movements");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_NE(posts[2].body.find("setTo"), std::string::npos) << posts[2].body;
  EXPECT_NE(posts[3].body.find("\"m2\""), std::string::npos) << posts[3].body;
}

TEST_F(DrainTest, ASecondCallWhileAPassRunsIsSkipped) {
  queue_row("customer", "c1", "create", customer("c1"));
  std::unique_lock<std::mutex> running(drain_guard());
  ASSERT_TRUE(drain().has_value());
  EXPECT_TRUE(said(output(), "Outbox: ya hay un drenaje en curso, se omite este llamado"));
  EXPECT_EQ(backend_.count("POST", "customers"), 0u);
}

TEST_F(DrainTest, WithoutASessionNothingIsSent) {
  queue_row("customer", "c1", "create", customer("c1"));
  http::clear_user();
  ASSERT_TRUE(drain().has_value());
  EXPECT_TRUE(said(output(), "Outbox: sin sesión para el negocio abierto, no se sube nada"));
  EXPECT_EQ(backend_.journal().size(), 0u);
}

TEST_F(DrainTest, AnOutagePostponesTheRestWithoutSpendingAttempts) {
  const auto first = queue_row("customer", "c1", "create", customer("c1"));
  const auto second = queue_row("customer", "c2", "create", customer("c2"));
  const auto third = queue_row("customer", "c3", "create", customer("c3"));
  go_offline();
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(outbox_row(first)->row.attempts, 1);
  EXPECT_EQ(outbox_row(first)->row.last_error, "Network");
  const std::string now = util::to_rfc3339(util::now());
  for (const auto id : {second, third}) {
    EXPECT_EQ(outbox_row(id)->row.attempts, 0);
    EXPECT_GT(outbox_row(id)->next_attempt_at, now);
  }
  EXPECT_EQ(backend_.count("POST", "customers"), 1u);
}

// The API client reports a 503 as Network and a 408 as Timeout, as it does a
// request that got no reply. The row that got the reply keeps the status the
// server answered, and with it its back-off when the network comes back; the
// rows the pass postponed unsent wait for the network and are brought
// forward. A row that got no reply at all waits for the network too.
TEST_F(DrainTest, ARowTheServerAnsweredKeepsItsBackOffWhenTheNetworkReturns) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    const char* stored;
    bool brought_forward;
  };
  const std::vector<Case> cases = {
      {"503", [&] { backend_.script("POST", "customers").status(503).persistent(); }, "HttpStatus(503, None)", false},
      {"408", [&] { backend_.script("POST", "customers").status(408).persistent(); }, "HttpStatus(408, None)", false},
      {"no reply", [&] { backend_.script("POST", "customers").drop_connection().persistent(); }, "Network", true},
  };
  for (const Case& kase : cases) {
    SCOPED_TRACE(kase.name);
    exec("DELETE FROM outbox");
    backend_.clear_scripts();
    const auto sent = queue_row("customer", "c1", "create", customer("c1"));
    const auto unsent = queue_row("customer", "c2", "create", customer("c2"));
    kase.fault();
    ASSERT_TRUE(drain().has_value());
    EXPECT_EQ(outbox_row(sent)->row.last_error, kase.stored);
    EXPECT_EQ(outbox_row(sent)->row.attempts, 1);
    EXPECT_EQ(outbox_row(unsent)->row.attempts, 0);
    const std::string waited = outbox_row(sent)->next_attempt_at;
    ASSERT_TRUE(bring_forward_network_waits().has_value());
    const std::string now = util::to_rfc3339(util::now());
    EXPECT_LE(outbox_row(unsent)->next_attempt_at, now);
    if (kase.brought_forward) {
      EXPECT_LE(outbox_row(sent)->next_attempt_at, now);
    } else {
      EXPECT_EQ(outbox_row(sent)->next_attempt_at, waited);
    }
  }
}

// Another request's reply can come while a row's failure to reach the
// backend is being written: the recovery it sets off finds the row still
// due and moves nothing, and the back-off written after it would hold the
// row while the backend answers, with nothing left to end it. Such a row is
// due again at once; with no reply in between it keeps its back-off.
TEST_F(DrainTest, ANoReplyWrittenAfterTheBackendAnsweredAgainLeavesTheRowDue) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered meanwhile" : "no answer");
    exec("DELETE FROM outbox");
    runtime::testing::reset_connectivity();
    const auto row = queue_row("customer", "c1", "create", customer("c1"));
    backend_.script("POST", "customers").drop_connection().persistent();
    // The failure's warning is logged after the client saw no reply and
    // before the row's wait is written.
    util::log::set_sink([answered](util::log::Stream, std::string_view line) {
      if (answered && line.find("falló, se reintenta con backoff") != std::string_view::npos) {
        runtime::note_backend_answer(runtime::kReplyReachableLabel);
      }
    });
    ASSERT_TRUE(drain().has_value());
    util::log::set_sink({});
    backend_.clear_scripts();
    ASSERT_EQ(outbox_row(row)->row.last_error, "Network");
    EXPECT_EQ(outbox_row(row)->row.attempts, 1);
    const std::string now = util::to_rfc3339(util::now());
    if (answered) {
      EXPECT_LE(outbox_row(row)->next_attempt_at, now);
    } else {
      EXPECT_GT(outbox_row(row)->next_attempt_at, util::to_rfc3339(util::now() + std::chrono::seconds(20)));
    }
  }
}

TEST_F(DrainTest, ABusinessSwitchMidPassStopsItAndTheNextPassSendsEachRowOnce) {
  for (const char* id : {"c1", "c2", "c3"}) queue_row("customer", id, "create", customer(id));
  std::atomic<bool> switched{false};
  backend_.route("POST", "customers", [&](const support::Request& request, support::BusinessState& state) {
    if (!switched.exchange(true)) scope::switches_waiting().fetch_add(1);  // a switch starts waiting now
    state.insert_once("customers", request.json_body()["id"].get<std::string>(), request.json_body());
    return support::Reply::json({{"result", request.json_body()}});
  });
  ASSERT_TRUE(drain().has_value());
  EXPECT_TRUE(said(output(), "Outbox: la sesión cambió de negocio a mitad de la vuelta, se corta"));
  EXPECT_EQ(outbox_count(), 2);
  EXPECT_EQ(outbox_rows()[0].row.attempts, 0);  // left as it was, still ready

  scope::switches_waiting().fetch_sub(1);
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(backend_.count("POST", "customers"), 3u);
}

TEST_F(DrainTest, AnAdoptedServerIdEndsThePassAndTheNextPassSendsTheRewrittenRows) {
  server().assign_server_ids("zones");
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Terraza')");
  queue_row("zone", "z1", "create", {{"id", "z1"}, {"name", "Terraza"}});
  queue_row("table", "t1", "create", {{"id", "t1"}, {"name", "Mesa 1"}, {"zoneId", "z1"}});
  ASSERT_TRUE(drain().has_value());
  const auto server_zone = server().server_id_for(kBusiness, "zones", "z1");
  ASSERT_TRUE(server_zone.has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM zones WHERE id = '" + *server_zone + "'"), 1);
  EXPECT_EQ(backend_.count("POST", "tables"), 0u);
  ASSERT_EQ(outbox_count(), 1);
  EXPECT_EQ(nlohmann::json::parse(outbox_rows()[0].row.payload)["zoneId"], *server_zone);

  ASSERT_TRUE(drain().has_value());
  const auto tables = backend_.requests("POST", "tables");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].json_body()["zoneId"], *server_zone);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(DrainTest, ARowWithoutAMappingIsADeadLetterThatBlocksNothing) {
  const auto station = queue_row("station", "st1", "create", {{"id", "st1"}});
  queue_row("sale", "s1", "create", sale_payload("s1"));
  ASSERT_TRUE(drain().has_value());
  const auto row = outbox_row(station);
  ASSERT_TRUE(row.has_value());
  EXPECT_TRUE(row->dead_at.has_value());
  EXPECT_EQ(row->row.last_error, "Entidad sin mapeo: station");
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "s1"), 1);
  EXPECT_EQ(backend_.count("POST", "sales/batch"), 1u);  // the dead station does not bound the batch
}

TEST_F(DrainTest, AnIdThatCannotBeAPathSegmentIsRefusedUnsent) {
  // libcurl would remove a ".." segment and send the request to the
  // collection, or above it.
  struct Case {
    const char* entity;
    const char* id;
    const char* op;
  };
  std::vector<std::int64_t> rows;
  for (const Case& c : {Case{"customer", "..", "update"}, Case{"customer", ".", "delete"}, Case{"sale", "..", "delete"},
                        Case{"order", "", "finish"}}) {
    rows.push_back(queue_row(c.entity, c.id, c.op, {{"id", c.id}, {"name", "x"}}));
  }
  ASSERT_TRUE(drain().has_value());
  for (const auto id : rows) {
    const auto row = outbox_row(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->dead_at.has_value()) << id;
    EXPECT_NE(row->row.last_error.value_or("").find("Identificador no válido para la ruta de la API"),
              std::string::npos)
        << id;
  }
  for (const auto& request : backend_.journal()) {
    EXPECT_TRUE(request.path.find("customers") == std::string::npos && request.path.find("sales") == std::string::npos &&
                request.path.find("orders") == std::string::npos)
        << request.method << " " << request.path;
  }
}

TEST_F(DrainTest, ARowItsDirectAttemptHoldsIsLeftOutAndTheDrainIsWokenWhenTheAttemptEnds) {
  const std::string now = util::to_rfc3339(util::now());
  // The attempt ends without touching the row (a transient failure): the
  // pass left the row alone, due, and the end of the attempt wakes the drain,
  // whose next pass sends it.
  const auto waiting = queue_row("customer", "c1", "create", customer("c1"));
  exec("UPDATE outbox SET next_attempt_at = '" + now + "' WHERE id = " + std::to_string(waiting));
  auto ticket = try_claim_entity("customer", "c1", "create", waiting);
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(drain().has_value());
  EXPECT_FALSE(said(output(), "espera: intento directo en vuelo"));
  EXPECT_EQ(outbox_row(waiting)->next_attempt_at, now);
  EXPECT_EQ(backend_.count("POST", "customers"), 0u);
  // Its schedule leaves the held row out: nothing to wait for but the wake.
  auto next = next_retry_at();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  runtime::Notify::Ticket wake = runtime::drain_signal()->ticket();
  direct_attempt_guard_drop(*ticket);
  EXPECT_TRUE(wake.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(outbox_row(waiting)->next_attempt_at, now);
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(backend_.count("POST", "customers"), 1u);
  EXPECT_EQ(outbox_count(), 0);

  // The attempt's own outcome set the row's next attempt: that time holds,
  // and the drain, woken, finds it in the schedule.
  const auto failed = queue_row("customer", "c2", "create", customer("c2"));
  exec("UPDATE outbox SET next_attempt_at = '" + now + "' WHERE id = " + std::to_string(failed));
  ticket = try_claim_entity("customer", "c2", "create", failed);
  ASSERT_TRUE(ticket.has_value());
  ASSERT_TRUE(drain().has_value());
  next = next_retry_at();
  ASSERT_TRUE(next.has_value());
  EXPECT_FALSE(next->has_value());
  const util::Instant later_at = util::now() + std::chrono::minutes(5);
  const std::string later = util::to_rfc3339(later_at);
  exec("UPDATE outbox SET attempts = 1, last_error = 'HttpStatus(500, None)', next_attempt_at = '" + later +
       "' WHERE id = " + std::to_string(failed));
  wake = runtime::drain_signal()->ticket();
  direct_attempt_guard_drop(*ticket);
  EXPECT_TRUE(wake.wait_for(std::chrono::milliseconds(0)));
  EXPECT_EQ(outbox_row(failed)->next_attempt_at, later);
  next = next_retry_at();
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(util::to_rfc3339(**next), later);
}

TEST_F(DrainTest, OrderSalesWaitWhileOwnOrderSalesIsEmpty) {
  queue_row("sale", "order-o1", "create", sale_payload("order-o1"));
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(outbox_count(), 1);  // neither deleted as foreign nor sent
  EXPECT_EQ(server().sale_arrival_count(kBusiness, "order-o1"), 0);
  exec("INSERT INTO own_order_sales (sale_id, created_at) VALUES ('order-o1', 'x')");
  ASSERT_TRUE(drain().has_value());
  EXPECT_EQ(server().sale_recorded_count(kBusiness, "order-o1"), 1);
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::outbox::test
