// Remote events taken through `apply` with every real part in play: the
// ledger, the version guard, the deferral behind local edits (with its
// kitchen step), the healing of a missing entity from the fake backend's
// by-id reads, the rewound window and the module appliers. Each case checks
// the outcome together with what it left in the local data, the ledger and
// the kitchen printer.
#include "order_sync_fixture.hpp"

#include "db/pool.hpp"
#include "db/sales_database.hpp"
#include "modules/ingredients/remote.hpp"
#include "outbox/sequence_capability.hpp"
#include "runtime/connectivity.hpp"
#include "support/fake_sync_entities.hpp"
#include "sync/apply.hpp"
#include "sync/ledger.hpp"
#include "sync/outcome.hpp"
#include "sync/rewind.hpp"
#include "sync/versions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace belmo::sync::test {
namespace {

using nlohmann::json;
using records::SyncEventType;
using records::SyncModule;

// The order fixture's business, printers and catalogue, with the backend's
// by-id reads, a ledger of the pass and the process memories that `apply`
// reads (sequence capability, rewind verdicts) back at their start.
class PipelineTest : public OrderSyncTest {
 protected:
  void SetUp() override {
    OrderSyncTest::SetUp();
    ::belmo::sync::testing::set_element_applier_for_tests({});
    ::belmo::sync::testing::reset_rewind_state();
    ::belmo::sync::testing::reset_ledger_prune();
    outbox::testing::reset_capabilities();
    ingredients::testing::lower_server_seq_capable();
    entities_.emplace(backend_);
    ledger_.emplace();
    exec("INSERT INTO ingredients (id, name, stock) VALUES ('a', 'Harina', 10)");
    output().clear();
  }

  void TearDown() override {
    settle_background_work();
    ledger_.reset();
    backend_.stop();
    entities_.reset();
    ingredients::testing::lower_server_seq_capable();
    outbox::testing::reset_capabilities();
    ::belmo::sync::testing::reset_rewind_state();
    OrderSyncTest::TearDown();
  }

  ApplyOutcome run(const records::Event& e, std::optional<std::int64_t> ceiling = std::nullopt) {
    return sync::apply(e, *ledger_, ApplyContext{ceiling, std::nullopt});
  }

  static records::Event make(std::string id, SyncModule module, SyncEventType type, json data,
                             std::optional<std::int64_t> seq = std::nullopt) {
    records::Event e;
    e.id = std::move(id);
    e.module = module;
    e.type = type;
    e.created_at = "2027-01-15T08:05:00Z";
    e.data = std::move(data);
    e.seq = seq;
    e.created_by = "otra-caja";
    return e;
  }

  void seed(const std::string& path, const std::string& id, json record) {
    entities_->seed(outbox::test::kBusiness, path, id, std::move(record));
  }
  static json server_order(const std::string& id, const std::vector<Line>& lines, const std::string& status) {
    json o = records::order_to_json_value(remote_order(id, lines));
    o["status"] = status;
    return o;
  }

  // The order's items as "product x quantity" joined by ",", "<none>" when
  // it has none.
  std::string items_of(const std::string& order) {
    return text("SELECT group_concat(product_id || 'x' || quantity, ',') FROM (SELECT * FROM order_items WHERE "
                "order_id = '" + order + "' ORDER BY product_id)");
  }
  std::int64_t count(const std::string& table, const std::string& where) {
    return scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where);
  }
  bool recorded(const std::string& event_id) { return count("applied_events", "event_id = '" + event_id + "'") == 1; }

  std::optional<support::FakeSyncEntities> entities_;
  std::optional<EventLedger> ledger_;
};

// ---- healing a missing entity ----

TEST_F(PipelineTest, AMissingOrderIsHealedOnlyWhileItIsOpenOnTheServer) {
  struct Case {
    std::string id;
    std::optional<std::string> server_status;  // none: 404
    ApplyOutcome outcome;
    std::int64_t stored;
  };
  const std::vector<Case> cases = {
      {"o-open", "pending", ApplyOutcome::Applied, 1},
      {"o-done", "finished", ApplyOutcome::Skipped, 0},
      {"o-none", std::nullopt, ApplyOutcome::Skipped, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    if (c.server_status) seed("orders", c.id, server_order(c.id, {{"p1", 1}}, *c.server_status));
    const auto update =
        make("ev-" + c.id, SyncModule::Order, SyncEventType::UPDATE,
             records::order_to_json_value(remote_order(c.id, {{"p1", 2}, {"p2", 1}})));

    EXPECT_EQ(run(update), c.outcome);
    EXPECT_EQ(count("orders", "id = '" + c.id + "'"), c.stored);
    if (c.stored) {
      EXPECT_EQ(items_of(c.id), "p1x2,p2x1");
    }
    EXPECT_TRUE(recorded(update.id));
    EXPECT_TRUE(ledger_load_parked(*ledger_).empty());
  }
  // Healing brings the order in silently: the kitchen already has it.
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(backend_.count("GET", support::PathPattern("orders/{id}")), cases.size());
}

// A product heals from the update itself, and the second application still
// goes through the version guard, which stores the update's version.
TEST_F(PipelineTest, AMissingProductIsCreatedFromItsUpdateAndKeepsItsVersion) {
  const auto update = make("ev-p9", SyncModule::Product, SyncEventType::UPDATE,
                           {{"id", "p9"}, {"name", "Empanada"}, {"price", 2800}, {"version", 5}});

  EXPECT_EQ(run(update), ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT name || '|' || price FROM products WHERE id = 'p9'"), "Empanada|2800");
  EXPECT_EQ(read_entity_version(SyncModule::Product, "p9"), 5);
  EXPECT_TRUE(recorded("ev-p9"));
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(backend_.count("GET", support::PathPattern::any()), 0u);
}

// Network trouble never uses up a parked event's attempts; a server that
// answers with an error does.
TEST_F(PipelineTest, AMissingOrderThatCannotBeFetchedIsParkedWithWhyAndCountedOnlyForServerErrors) {
  struct Case {
    std::string id;
    std::function<void()> arrange;
    std::string text_start;
    std::string text_end;
    std::int64_t attempts;
    bool asked;  // whether the server was asked for the order
  };
  const std::vector<Case> cases = {
      {"o-500", [&] { backend_.script("GET", support::PathPattern("orders/o-500")).status(500).persistent(); },
       "NotFound (sin auto-sanación: GET orders/o-500: ", ")", 1, true},
      {"o-drop", [&] { backend_.script("GET", support::PathPattern("orders/o-drop")).drop_connection().persistent(); },
       "NotFound (sin red para auto-sanar: GET orders/o-drop: ", "; se reintenta)", 0, true},
      {"o-offline", [] { runtime::mark_backend_unavailable(); }, "NotFound (sin red para auto-sanar; se reintenta)",
       "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    runtime::testing::reset_connectivity();
    c.arrange();
    const auto before = backend_.count("GET", support::PathPattern("orders/{id}"));
    const auto update = make("ev-" + c.id, SyncModule::Order, SyncEventType::UPDATE,
                             records::order_to_json_value(remote_order(c.id, {{"p1", 1}})));

    EXPECT_EQ(run(update), ApplyOutcome::Parked);
    EXPECT_EQ(backend_.count("GET", support::PathPattern("orders/{id}")) > before, c.asked);
    clock().advance(outbox::parked_retry_delay(1));  // past a counted attempt's back-off
    const auto parked = ledger_load_parked(*ledger_);
    const auto row = std::find_if(parked.begin(), parked.end(), [&](const auto& p) { return p.event.id == update.id; });
    ASSERT_NE(row, parked.end());
    EXPECT_TRUE(row->error.starts_with(c.text_start)) << row->error;
    EXPECT_TRUE(row->error.ends_with(c.text_end)) << row->error;
    EXPECT_EQ(row->attempts, c.attempts);
    EXPECT_FALSE(recorded(update.id));
    EXPECT_EQ(count("orders", "id = '" + c.id + "'"), 0);
  }
  backend_.clear_scripts();
}

// ---- the version guard ----

TEST_F(PipelineTest, AStaleProductUpdateIsCountedAppliedWithoutTouchingTheProduct) {
  struct Case {
    std::int64_t version;
    std::string name_after;
    std::int64_t stored_after;
  };
  const std::vector<Case> cases = {{6, "Tinto", 7}, {7, "Tinto doble", 7}, {9, "Tinto doble", 9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    exec("UPDATE products SET name = 'Tinto', price = 3500, version = 7 WHERE id = 'p1'");
    const auto update = make("ev-v" + std::to_string(c.version), SyncModule::Product, SyncEventType::UPDATE,
                             {{"id", "p1"}, {"name", "Tinto doble"}, {"price", 5000}, {"version", c.version}});

    EXPECT_EQ(run(update), ApplyOutcome::Applied);
    EXPECT_EQ(text("SELECT name FROM products WHERE id = 'p1'"), c.name_after);
    EXPECT_EQ(read_entity_version(SyncModule::Product, "p1"), c.stored_after);
    EXPECT_TRUE(recorded(update.id));
  }
  EXPECT_EQ(outbox_count(), 0);
}

// ---- holding back behind local edits ----

TEST_F(PipelineTest, AnOrderUpdateBehindALocalEditIsDeferredAndItsKitchenUnitsPrintOnce) {
  with_prints_suppressed(true, [&] {
    ASSERT_TRUE(OrderSyncTest::apply(order_event(SyncEventType::CREATE, remote_order("o1", {{"p1", 1}}), "seed")));
  });
  queue_row("order", "o1", "update", {{"id", "o1"}, {"base", {{"items", json::array()}}}});
  outbox::mark_sequence_supported();
  const auto update =
      make("ev-1", SyncModule::Order, SyncEventType::UPDATE,
           records::order_to_json_value(remote_order("o1", {{"p1", 3}})));

  EXPECT_EQ(run(update), ApplyOutcome::Deferred);
  EXPECT_EQ(text("SELECT event_id FROM remote_deferred WHERE entity = 'order' AND entity_id = 'o1'"), "ev-1");
  EXPECT_EQ(items_of("o1"), "p1x1");  // the local edit is not overwritten
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_EQ(text("SELECT quantity FROM order_printed_deltas WHERE order_id = 'o1' AND product_id = 'p1'"), "2");
  EXPECT_TRUE(recorded("ev-1"));

  // The same change handed over again prints nothing more.
  EXPECT_EQ(run(update), ApplyOutcome::Deferred);
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_EQ(text("SELECT quantity FROM order_printed_deltas WHERE order_id = 'o1' AND product_id = 'p1'"), "2");
  EXPECT_EQ(count("applied_events", "1"), 1);
}

TEST_F(PipelineTest, AnOrderUpdateIsAppliedOverALocalEditWhileTheServerMayNotSpeakSequences) {
  with_prints_suppressed(true, [&] {
    ASSERT_TRUE(OrderSyncTest::apply(order_event(SyncEventType::CREATE, remote_order("o1", {{"p1", 1}}), "seed")));
  });
  queue_row("order", "o1", "update", {{"id", "o1"}});
  const auto update =
      make("ev-1", SyncModule::Order, SyncEventType::UPDATE,
           records::order_to_json_value(remote_order("o1", {{"p1", 3}})));

  EXPECT_EQ(run(update), ApplyOutcome::Applied);
  EXPECT_EQ(items_of("o1"), "p1x3");
  EXPECT_EQ(count("remote_deferred", "entity_id = 'o1'"), 0);
}

// Only a queued edit holds a product update back: a queued create of the
// same product is what the server already sent back.
TEST_F(PipelineTest, AProductUpdateWaitsOnlyBehindAQueuedEdit) {
  struct Case {
    std::string op;
    ApplyOutcome outcome;
    std::string name_after;
  };
  for (const auto& c : std::vector<Case>{{"update", ApplyOutcome::Deferred, "Tinto"},
                                         {"create", ApplyOutcome::Applied, "Tinto doble"}}) {
    SCOPED_TRACE(c.op);
    exec("DELETE FROM outbox; DELETE FROM remote_deferred; UPDATE products SET name = 'Tinto' WHERE id = 'p1'");
    queue_row("product", "p1", c.op, {{"id", "p1"}, {"name", "Tinto"}});
    const auto update = make("ev-" + c.op, SyncModule::Product, SyncEventType::UPDATE,
                             {{"id", "p1"}, {"name", "Tinto doble"}, {"price", 5000}});

    EXPECT_EQ(run(update), c.outcome);
    EXPECT_EQ(text("SELECT name FROM products WHERE id = 'p1'"), c.name_after);
    EXPECT_EQ(count("remote_deferred", "entity = 'product' AND entity_id = 'p1'"),
              c.outcome == ApplyOutcome::Deferred ? 1 : 0);
    EXPECT_TRUE(recorded(update.id));
  }
}

// ---- stock movements ----

TEST_F(PipelineTest, AStockMovementMovesTheStockOnceAndNeverInsideTheRewoundWindow) {
  const json in = {{"ingredientId", "a"}, {"type", "IN"}, {"quantity", 2}};
  const auto movement = make("ev-m1", SyncModule::StockMovement, SyncEventType::CREATE, in, 30);
  EXPECT_EQ(run(movement), ApplyOutcome::Applied);
  EXPECT_EQ(run(movement), ApplyOutcome::Applied);
  EXPECT_DOUBLE_EQ(stock("a"), 12);
  EXPECT_EQ(count("stock_movements", "1"), 1);
  EXPECT_EQ(count("applied_events", "1"), 1);

  // Re-read after a rewind, even a movement this till never saw is only
  // recorded.
  const auto old = make("ev-m2", SyncModule::StockMovement, SyncEventType::CREATE, in, 30);
  EXPECT_EQ(run(old, 30), ApplyOutcome::Skipped);
  EXPECT_DOUBLE_EQ(stock("a"), 12);
  EXPECT_EQ(count("stock_movements", "1"), 1);
  EXPECT_TRUE(recorded("ev-m2"));
}

// ---- parking and the retry ----

TEST_F(PipelineTest, ASaleWhoseHistoryCannotBeAskedIsParkedUntilARetryFindsItReadable) {
  auto history = db::get_sales_pool();
  ASSERT_TRUE(history.has_value()) << history.error();
  const auto history_exec = [&](const std::string& sql) {
    auto c = (*history)->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->execute(sql).has_value()) << sql;
  };
  // The history's sales table out of reach, then back.
  history_exec("ALTER TABLE sales RENAME TO sales_away");
  const json sale = {{"id", "s-9"},
                     {"items", json::array({{{"productId", "p1"},
                                             {"productName", "Tinto"},
                                             {"productUnitPrice", 3500},
                                             {"quantity", 2}}})},
                     {"destination", "Mesa"},
                     {"createdAt", "2027-01-15T12:00:00Z"}};
  const auto create = make("ev-s9", SyncModule::Sale, SyncEventType::CREATE, sale, 50);

  // Two passes fail it: both count as attempts.
  EXPECT_EQ(run(create), ApplyOutcome::Parked);
  EXPECT_EQ(run(create), ApplyOutcome::Parked);
  clock().advance(outbox::parked_retry_delay(2));  // the next attempt is due
  auto parked = ledger_load_parked(*ledger_);
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].event.id, "ev-s9");
  EXPECT_EQ(parked[0].attempts, 2);
  EXPECT_FALSE(recorded("ev-s9"));
  EXPECT_EQ(count("sales", "id = 's-9'"), 0);

  history_exec("ALTER TABLE sales_away RENAME TO sales");
  EXPECT_EQ(retry_parked_events(*ledger_, ApplyContext{}), 1u);
  EXPECT_TRUE(ledger_load_parked(*ledger_).empty());
  EXPECT_FALSE(ledger_is_parked(*ledger_, "ev-s9"));
  EXPECT_TRUE(recorded("ev-s9"));
  EXPECT_EQ(count("sales", "id = 's-9'"), 1);
}

// ---- the rewound window ----

TEST_F(PipelineTest, AnInWindowCreateOfAMissingEntityIsAppliedFromTheServersRecord) {
  seed("suppliers", "s1", {{"name", "Lácteos del Valle"}, {"phone", "555"}});
  seed("suppliers", "s2", {{"name", "Panadería Sol"}});
  seed("orders", "o5", server_order("o5", {{"p1", 2}, {"p4", 1}}, "pending"));
  struct Case {
    records::Event received;
    std::string check;  // a query whose answer shows what was stored
    std::string stored;
  };
  const std::vector<Case> cases = {
      {make("ev-s1", SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s1"}, {"name", "Lácteos viejos"}}, 90),
       "SELECT name || '|' || phone FROM suppliers WHERE id = 's1'", "Lácteos del Valle|555"},
      // The received update alone would find no supplier to change.
      {make("ev-s2", SyncModule::Supplier, SyncEventType::UPDATE, {{"id", "s2"}, {"name", "Sol viejo"}}, 100),
       "SELECT name FROM suppliers WHERE id = 's2'", "Panadería Sol"},
      {make("ev-o5", SyncModule::Order, SyncEventType::CREATE,
            records::order_to_json_value(remote_order("o5", {{"p1", 1}})), 100),
       "SELECT group_concat(product_id || 'x' || quantity, ',') FROM (SELECT * FROM order_items WHERE order_id = "
       "'o5' ORDER BY product_id)",
       "p1x2,p4x1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received.id);
    EXPECT_EQ(run(c.received, 100), ApplyOutcome::Applied);
    EXPECT_EQ(text(c.check), c.stored);
    EXPECT_EQ(text("SELECT seq FROM applied_events WHERE event_id = '" + c.received.id + "'"),
              std::to_string(*c.received.seq));
  }
  // Re-read events print nothing, not even for an order new here.
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(outbox_count(), 0);

  // Above the ceiling the event is applied as it came, without asking.
  const auto gets = backend_.count("GET", support::PathPattern::any());
  EXPECT_EQ(run(make("ev-s3", SyncModule::Supplier, SyncEventType::CREATE, {{"id", "s3"}, {"name", "Nuevo"}}, 101),
                100),
            ApplyOutcome::Applied);
  EXPECT_EQ(text("SELECT name FROM suppliers WHERE id = 's3'"), "Nuevo");
  EXPECT_EQ(backend_.count("GET", support::PathPattern::any()), gets);
}

}  // namespace
}  // namespace belmo::sync::test
