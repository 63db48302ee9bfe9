// Reconciling one entity with the server's copy: unsent local changes win,
// an older server copy is ignored, otherwise the server wins (non-orders as
// a remote event, orders closed or merged with the kitchen additions), the
// marker goes at the end and nothing is ever queued for upload.
#include "reconcile_fixture.hpp"

#include "sync/versions.hpp"
#include "util/time.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using nlohmann::json;
using records::Destination;
using ::testing::HasSubstr;
using ::testing::Not;

class ReconcileEntityTest : public ReconcileTest {};

json product_copy(json version, std::int64_t price = 9000) {
  json p = {{"id", "p1"}, {"name", "Tinto doble"}, {"price", price}};
  if (!version.is_null()) p["version"] = std::move(version);
  return p;
}

json order_json(const records::Order& order, std::optional<std::string> status = std::nullopt) {
  json j = records::order_to_json_value(order);
  if (status) j["status"] = *status;
  return j;
}

TEST_F(ReconcileEntityTest, UnsentLocalChangesWinAndNothingIsTouched) {
  queue_row("product", "p1", "update", {{"id", "p1"}, {"price", 3600}});
  mark_event("product", "p1", product_copy(nullptr));
  output().clear();

  reconcile("product", "p1", product_copy(nullptr));

  EXPECT_EQ(price("p1"), 3500);
  EXPECT_TRUE(has_marker("product", "p1"));
  EXPECT_THAT(output().out() + output().err(), Not(HasSubstr("[sync]")));
}

TEST_F(ReconcileEntityTest, TheVersionGuardKeepsANewerLocalRow) {
  struct Case {
    std::string what;
    std::optional<std::int64_t> local;
    json copy_version;  // null: the copy has none
    bool applied;
    std::string version_after;
  };
  const std::vector<Case> cases = {
      {"older copy", 5, 3, false, "5"},
      {"same version as text", 5, "5", true, "5"},
      {"newer copy", 5, 8, true, "8"},
      {"a fraction is no version", 5, 5.0, true, "5"},
      {"copy without version", 5, nullptr, true, "5"},
      {"no local version", std::nullopt, 3, true, "3"},
  };
  for (const auto& c : cases) {
    exec("UPDATE products SET name = 'Tinto', price = 3500, version = " +
         (c.local ? std::to_string(*c.local) : std::string("NULL")) + " WHERE id = 'p1'");
    mark_event("product", "p1", json::object());

    reconcile("product", "p1", product_copy(c.copy_version));

    EXPECT_EQ(price("p1"), c.applied ? 9000 : 3500) << c.what;
    EXPECT_EQ(text("SELECT version FROM products WHERE id = 'p1'"), c.version_after) << c.what;
    EXPECT_FALSE(has_marker("product", "p1")) << c.what;
  }
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, NonOrderCopiesArriveAsRemoteEvents) {
  // Absent: only the marker goes.
  mark_event("product", "p1", product_copy(nullptr));
  reconcile("product", "p1", std::nullopt);
  EXPECT_FALSE(has_marker("product", "p1"));
  EXPECT_EQ(price("p1"), 3500);

  // A product marked deleted on the server is removed here.
  reconcile("product", "p2", json{{"id", "p2"}, {"deleted", true}});
  EXPECT_TRUE(product_deleted("p2"));

  // The entity id as a text: removed.
  reconcile("product", "p3", json("p3"));
  EXPECT_TRUE(product_deleted("p3"));

  // A category update is applied as one.
  exec("INSERT INTO categories (id, name) VALUES ('c9', 'Bebidas')");
  reconcile("category", "c9", json{{"id", "c9"}, {"name", "Bebidas frías"}});
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c9'"), "Bebidas frías");

  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, AnUpdateOfAMissingEntityBecomesACreateOnlyAfterNotFound) {
  // The order applier answers NotFound for a missing order: created.
  const records::Event update = reconcile_event(records::SyncModule::Order, "o3",
                                                order_json(remote_order("o3", {{"p3", 2}})));
  EXPECT_EQ(update.id, "reconcile-o3");
  EXPECT_EQ(update.type, records::SyncEventType::UPDATE);
  EXPECT_FALSE(update.seq.has_value());
  EXPECT_TRUE(util::parse_rfc3339(update.created_at).has_value()) << update.created_at;
  EXPECT_THAT(update.created_at, ::testing::EndsWith("+00:00"));
  ASSERT_TRUE(apply_with_create_fallback(update));
  EXPECT_EQ(item_quantity("o3", "p3"), 2);

  // The category applier answers another error: not retried.
  const auto refused = apply_with_create_fallback(
      reconcile_event(records::SyncModule::Category, "c8", json{{"id", "c8"}, {"name", "Postres"}}));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(text("SELECT COUNT(*) FROM categories WHERE id = 'c8'"), "0");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, AFailedApplicationIsLoggedAndStillRemovesTheMarker) {
  mark_event("product", "p1", json::object());

  reconcile("product", "p1", json{{"id", "p1"}, {"price", "mucho"}});

  EXPECT_FALSE(has_marker("product", "p1"));
  EXPECT_THAT(output().err(), HasSubstr("[sync] no se pudo reconciliar product p1 tras subir: "));
  EXPECT_EQ(price("p1"), 3500);
}

// ---- orders ----

TEST_F(ReconcileEntityTest, AClosedServerOrderClosesTheLocalOneWithoutASale) {
  struct Case {
    std::string status;
    std::string status_after;  // "<none>": deleted
  };
  const std::vector<Case> cases = {
      {"finished", "finished"},
      {"canceled", "<none>"},
      {"cancelled", "<none>"},
  };
  for (const auto& c : cases) {
    const std::string id = "o-" + c.status;
    store_local(remote_order(id, {{"p1", 1}}));
    mark_event("order", id, json::object());
    printed(id, "p1", "Mesa", 1);
    forget_events();
    output().clear();

    reconcile("order", id, order_json(remote_order(id, {{"p1", 2}, {"p2", 1}}), c.status));

    EXPECT_EQ(order_status(id), c.status_after) << c.status;
    EXPECT_THAT(output().out(), HasSubstr("[sync] el pedido " + id + " está " + c.status +
                                          " en el servidor: se cierra local (no se reabre)"));
    EXPECT_FALSE(has_marker("order", id)) << c.status;
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas WHERE order_id = '" + id + "'"), 0);
    EXPECT_EQ(sync_orders_events(), 1u) << c.status;
  }
  // The finished one took the server's items before it was closed.
  EXPECT_EQ(item_quantity("o-finished", "p1"), 2);
  EXPECT_EQ(item_quantity("o-finished", "p2"), 1);
  EXPECT_EQ(sales(), 0);
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, AFinishedOrderKeepsItsLocalItemsWhenTheServerCopyCannotBeTaken) {
  // Unreadable server items.
  store_local(remote_order("o1", {{"p1", 3}}));
  json unreadable = order_json(remote_order("o1", {{"p1", 1}}), "finished");
  unreadable["items"] = "roto";
  reconcile("order", "o1", unreadable);
  EXPECT_EQ(order_status("o1"), "finished");
  EXPECT_EQ(item_quantity("o1", "p1"), 3);
  EXPECT_THAT(output().out(),
              HasSubstr("[sync] el pedido cobrado o1 llegó en una forma ilegible: se cierra con los ítems locales"));

  // Server items this till cannot store (one product on two lines): the
  // update fails, finish goes on with the local items.
  store_local(remote_order("o2", {{"p1", 3}}));
  reconcile("order", "o2", order_json(remote_order("o2", {{"p1", 1}, {"p1", 1}}), "finished"));
  EXPECT_THAT(output().err(), HasSubstr("[sync] no se pudieron tomar los ítems del servidor para el pedido cobrado o2"));
  EXPECT_EQ(order_status("o2"), "finished");
  EXPECT_EQ(item_quantity("o2", "p1"), 3);

  // Already finished here: the server's items are still taken (only the
  // till's own edits are closed), and it stays finished.
  reconcile("order", "o2", order_json(remote_order("o2", {{"p1", 5}}), "finished"));
  EXPECT_EQ(order_status("o2"), "finished");
  EXPECT_EQ(item_quantity("o2", "p1"), 5);
  EXPECT_EQ(sales(), 0);
}

TEST_F(ReconcileEntityTest, AClosedServerOrderWithoutALocalOneOnlyClearsAndNotifies) {
  mark_event("order", "o9", json::object());
  printed("o9", "p1", "Mesa", 2);

  reconcile("order", "o9", order_json(remote_order("o9", {{"p1", 2}}), "canceled"));

  EXPECT_EQ(order_status("o9"), "<none>");
  EXPECT_FALSE(has_marker("order", "o9"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas"), 0);
  EXPECT_EQ(sync_orders_events(), 1u);
}

TEST_F(ReconcileEntityTest, AnOpenServerOrderOverwritesTheLocalOneAndPrintsOnlyWhatNobodyPrinted) {
  // The server has Tinto (Mesa) 3 and Pan (Llevar) 1; this till Tinto 1,
  // and a remote change already printed one Tinto.
  store_local(remote_order("o1", {{"p1", 1}, {"p3", 1}}));
  printed("o1", "p1", "Mesa", 1);
  mark_event("order", "o1", json::object());
  const auto server = remote_order("o1", {{"p1", 3}, {"p2", 1, Destination::Llevar}});

  reconcile("order", "o1", order_json(server, "Finished"));  // not a closing status

  EXPECT_EQ(order_status("o1"), "pending");
  EXPECT_EQ(item_quantity("o1", "p1"), 3);
  EXPECT_EQ(item_quantity("o1", "p2"), 1);
  EXPECT_EQ(item_quantity("o1", "p3"), 0);  // only the local order had it
  // Tinto on station s1, Pan on s2: one ticket each, once.
  auto kitchen = jobs("cocina");
  ASSERT_EQ(kitchen.size(), 2u);
  const std::string all = kitchen[0] + kitchen[1];
  EXPECT_THAT(all, HasSubstr("Tinto"));
  EXPECT_THAT(all, HasSubstr("Pan"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas WHERE order_id = 'o1'"), 0);
  EXPECT_FALSE(has_marker("order", "o1"));
  EXPECT_EQ(sync_orders_events(), 1u);

  // The same copy again: everything is known here now.
  reconcile("order", "o1", order_json(server));
  EXPECT_EQ(kitchen_jobs(), 2u);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, PrintedQuantitiesAndLargerLocalQuantitiesAreNotPrintedAgain) {
  store_local(remote_order("o1", {{"p1", 1}, {"p4", 5}}));
  printed("o1", "p1", "Mesa", 2);
  const auto server = remote_order("o1", {{"p1", 3}, {"p2", 1, Destination::Llevar}, {"p4", 2}});

  reconcile("order", "o1", order_json(server));

  auto kitchen = jobs("cocina");
  ASSERT_EQ(kitchen.size(), 1u);
  EXPECT_THAT(kitchen[0], HasSubstr("Pan"));
  EXPECT_THAT(kitchen[0], Not(HasSubstr("Tinto")));
  EXPECT_THAT(kitchen[0], Not(HasSubstr("Arepa")));
  EXPECT_EQ(item_quantity("o1", "p4"), 2);  // the server's lower quantity wins
}

TEST_F(ReconcileEntityTest, AnOpenServerOrderMissingHereIsCreatedAndPrintedWhenItIsToday) {
  reconcile("order", "o5", order_json(remote_order("o5", {{"p1", 2}})));
  EXPECT_EQ(order_status("o5"), "pending");
  EXPECT_EQ(item_quantity("o5", "p1"), 2);
  EXPECT_EQ(kitchen_jobs(), 1u);

  auto yesterday = remote_order("o6", {{"p1", 2}});
  yesterday.created_at = util::to_rfc3339(util::now() - std::chrono::hours(24));
  reconcile("order", "o6", order_json(yesterday));
  EXPECT_EQ(order_status("o6"), "pending");
  EXPECT_EQ(kitchen_jobs(), 1u);
  EXPECT_THAT(output().out(), HasSubstr("[impresión] orden #7 omitida"));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(ReconcileEntityTest, AFailedOrderWriteKeepsThePrintedQuantitiesAndPrintsNothing) {
  store_local(remote_order("o1", {{"p1", 1}}));
  printed("o1", "p1", "Mesa", 1);
  mark_event("order", "o1", json::object());

  // One product on two lines: the local order cannot store it.
  reconcile("order", "o1", order_json(remote_order("o1", {{"p1", 2}, {"p1", 2}})));

  EXPECT_THAT(output().err(), HasSubstr("[sync] no se pudo reconciliar order o1 tras subir: "));
  EXPECT_EQ(kitchen_jobs(), 0u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas WHERE order_id = 'o1'"), 1);
  EXPECT_FALSE(has_marker("order", "o1"));
}

TEST_F(ReconcileEntityTest, AnOrderGoneOnTheServerIsRemovedWithItsPrintedQuantities) {
  store_local(remote_order("o1", {{"p1", 1}}));
  printed("o1", "p1", "Mesa", 1);

  reconcile("order", "o1", json("o1"));

  EXPECT_EQ(order_status("o1"), "<none>");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM order_printed_deltas"), 0);
  EXPECT_EQ(outbox_count(), 0);
}

}  // namespace
}  // namespace belmo::sync::test
