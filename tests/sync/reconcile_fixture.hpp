// The fixture of the reconciliation after uploads and of the orphan-marker
// settling: the order fixture's business "biz-1" (catalogue, printers,
// settable clock) with the by-id reads on the fake backend, the sequence
// capability, the connectivity and the re-fetch back-off back at their
// start, and helpers that store deferred markers, local orders and the
// follow-up of an upload. Everything runs on the test's thread unless a test
// starts a thread of its own.
#pragma once

#include "order_sync_fixture.hpp"

#include "modules/factories.hpp"
#include "modules/orders/services.hpp"
#include "outbox/neighbours.hpp"
#include "outbox/sequence_capability.hpp"
#include "support/fake_sync_entities.hpp"
#include "sync/order_diff.hpp"
#include "sync/outcome.hpp"
#include "sync/shared.hpp"
#include "sync/reconcile/orphan_markers.hpp"
#include "sync/reconcile/reconcile_entity.hpp"

#include <optional>
#include <string>

namespace belmo::sync::test {

class ReconcileTest : public OrderSyncTest {
 protected:
  void SetUp() override {
    OrderSyncTest::SetUp();
    outbox::testing::reset_capabilities();
    ::belmo::sync::testing::reset_refetch_backoff();
    entities_.emplace(backend_);
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    pool_ = *pool;
  }
  void TearDown() override {
    settle_background_work();
    pool_.reset();
    backend_.stop();
    entities_.reset();
    outbox::testing::reset_capabilities();
    ::belmo::sync::testing::reset_refetch_backoff();
    OrderSyncTest::TearDown();
  }

  // ---- the server ----

  void seed(const std::string& path, const std::string& id, nlohmann::json record) {
    entities_->seed(outbox::test::kBusiness, path, id, std::move(record));
  }
  std::size_t gets(const std::string& path) { return backend_.count("GET", support::PathPattern(path + "/{id}")); }

  // ---- markers ----

  // A marker as the event application or the outbox leaves it; `payload`
  // none stores NULL. `deferred_at` orders the orphan settling.
  void mark(const std::string& entity, const std::string& id, std::optional<std::string> event_id,
            std::optional<nlohmann::json> payload, const std::string& deferred_at = "2027-01-15T08:00:00+00:00") {
    auto c = connect();
    std::optional<std::string> text;
    if (payload) text = payload->dump();
    auto done = c.execute_with(
        "INSERT OR REPLACE INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) VALUES (?, ?, ?, "
        "?, ?)",
        entity, id, event_id, text, deferred_at);
    ASSERT_TRUE(done.has_value()) << done.error().text();
  }
  void mark_event(const std::string& entity, const std::string& id, std::optional<nlohmann::json> payload,
                  const std::string& deferred_at = "2027-01-15T08:00:00+00:00") {
    mark(entity, id, "ev-deferred", std::move(payload), deferred_at);
  }
  void mark_recheck(const std::string& entity, const std::string& id,
                    const std::string& deferred_at = "2027-01-15T08:00:00+00:00") {
    mark(entity, id, "needs-reconcile", std::nullopt, deferred_at);
  }
  bool has_marker(const std::string& entity, const std::string& id) {
    return scalar("SELECT COUNT(*) FROM remote_deferred WHERE entity = '" + entity + "' AND entity_id = '" + id +
                  "'") == 1;
  }

  // A dead outbox row of the entity (the server refused it).
  void dead_row(const std::string& entity, const std::string& id) {
    const std::int64_t row = queue_row(entity, id, "update", {{"id", id}});
    exec("UPDATE outbox SET dead_at = '2027-01-15T08:00:00+00:00' WHERE id = " + std::to_string(row));
  }

  // ---- local rows ----

  std::int64_t price(const std::string& product) {
    return scalar("SELECT COALESCE((SELECT CAST(price AS INTEGER) FROM products WHERE id = '" + product + "'), -1)");
  }
  std::string product_name(const std::string& product) {
    return text("SELECT name FROM products WHERE id = '" + product + "'");
  }
  bool product_deleted(const std::string& product) {
    return text("SELECT deleted_at IS NOT NULL FROM products WHERE id = '" + product + "'") == "1";
  }
  std::string order_status(const std::string& order) {
    return text("SELECT status FROM orders WHERE id = '" + order + "'");
  }
  std::int64_t item_quantity(const std::string& order, const std::string& product) {
    return scalar("SELECT COALESCE(SUM(quantity), 0) FROM order_items WHERE order_id = '" + order +
                  "' AND product_id = '" + product + "'");
  }
  std::int64_t sales() { return scalar("SELECT COUNT(*) FROM sales"); }

  // Stores the order locally as this till's own (nothing queued or printed).
  void store_local(const records::Order& order) {
    auto orders = modules::build_order_controller();
    ASSERT_TRUE(orders.has_value());
    auto stored = outbox::with_outbox_suppressed(
        [&] { return orders::services::create(*orders, order_header_copy(order)); });
    ASSERT_TRUE(stored.has_value()) << http::command_error_debug_fmt(stored.error());
  }
  void printed(const std::string& order, const std::string& product, const std::string& destination,
               std::int64_t quantity) {
    exec("INSERT INTO order_printed_deltas (order_id, product_id, destination, quantity) VALUES ('" + order + "', '" +
         product + "', '" + destination + "', " + std::to_string(quantity) + ")");
  }

  // ---- running ----

  ReconcileRequest request(const std::string& entity, const std::string& id, std::optional<nlohmann::json> value) {
    const auto module = outbox_entity_to_module(entity);
    return ReconcileRequest{entity, id, std::move(value), pool_, module.value_or(records::SyncModule::Unknown)};
  }
  void reconcile(const std::string& entity, const std::string& id, std::optional<nlohmann::json> value) {
    reconcile_entity(request(entity, id, std::move(value)));
  }

  static outbox::hooks::UploadFollowUp follow_up(std::string entity, std::string id, bool rejected,
                                                 std::optional<nlohmann::json> reply, std::string op = "update",
                                                 std::string payload = "{}") {
    outbox::hooks::UploadFollowUp f;
    f.rejected = rejected;
    f.reply = std::move(reply);
    f.entity = std::move(entity);
    f.entity_id = std::move(id);
    f.op = std::move(op);
    f.payload = std::move(payload);
    return f;
  }

  std::optional<support::FakeSyncEntities> entities_;
  db::SharedPool pool_;
};

}  // namespace belmo::sync::test
