// The follow-up of a settled upload: conflicts reported, then the server's
// side of the entity chosen (merged reply, re-read after a refusal, the
// deferred payload, or nothing) and reconciled, or a re-check marker
// removed; and the hand-off to a background task while APPLY_LOCK is busy.
#include "reconcile_fixture.hpp"

#include "scope/switch_lock.hpp"
#include "sync/apply_lock.hpp"
#include "sync/reconcile/after_upload.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <future>
#include <thread>

namespace belmo::sync::test {
namespace {

using http::CommandError;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks what happens to the local copy of an entity once its upload is settled. Apart from two
// pure functions tested directly, a test prepares the local row, a marker and the server's answer,
// calls resolve_deferred_after_upload, and then looks at the row, the marker and the requests
// made. Normally the work is finished when the call returns; while another thread holds APPLY_LOCK
// it moves to a background task, which the last two tests wait for before their final checks.
// Sequence capability decides whether an accepted reply may be used, so tests relying on a merged
// reply switch it on first.
class AfterUploadTest : public ReconcileTest {};

// ---- the pure functions ----

TEST(MergeServerResult, TheServerWinsAndPayloadOnlyKeysStay) {
  const json result = {{"id", "p1"}, {"price", 4000}};
  struct Case {
    std::optional<std::string> payload;
    json expected;
  };
  // In the first case name survives because only the payload has it, price becomes the server's
  // 4000, and base, editedAt and editId are dropped as bookkeeping of the edit. A payload that is
  // absent, not JSON or not an object adds nothing, and the reply stands alone.
  const std::vector<Case> cases = {
      {R"({"id":"p1","name":"Tinto","price":3600,"base":{"price":3500},"editedAt":"x","editId":"e"})",
       {{"id", "p1"}, {"name", "Tinto"}, {"price", 4000}}},
      {std::nullopt, result},
      {"no es json", result},
      {"[1,2]", result},
      {"", result},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_server_result(c.payload, result), c.expected) << c.payload.value_or("<none>");
  }
}

TEST(PickReconcileValue, FetchOutcomesMapToTheValue) {
  const json fallback = {{"id", "p1"}, {"price", 1}};
  const json record = {{"id", "p1"}, {"price", 2}};
  EXPECT_EQ(pick_reconcile_value(RemoteEntity{RemoteEntity::Kind::Found, record}, fallback, "p1"), record);
  // A bare id in place of a record stands for a deletion.
  EXPECT_EQ(pick_reconcile_value(RemoteEntity{RemoteEntity::Kind::Gone, {}}, fallback, "p1"), json("p1"));
  // An empty answer says nothing about the entity, so not even the fallback is used; it is kept
  // for a failed request, as the next line shows.
  EXPECT_EQ(pick_reconcile_value(RemoteEntity{RemoteEntity::Kind::Empty, {}}, fallback, "p1"), std::nullopt);
  EXPECT_EQ(pick_reconcile_value(std::unexpected(CommandError::network()), fallback, "p1"), fallback);
  EXPECT_EQ(pick_reconcile_value(std::unexpected(CommandError::network()), std::nullopt, "p1"), std::nullopt);
}

// ---- the results, for a product ----

enum class Marker { None, Recheck, Event, EventWithoutPayload };
// How the fake backend answers a read of the product. Gone and DeletedFlag are two ways of saying
// the same thing, a 404 and a record marked deleted, and must end alike.
enum class Server { Untouched, Found, Gone, DeletedFlag, Empty, Unreachable };

TEST_F(AfterUploadTest, TheResultsOfAProductUpload) {
  // Each source has its own price, so the final row tells which one won: 3500 is the untouched
  // local row, 4000 the reply merged with this payload, 7000 the server's copy and 9000 the
  // deferred event. The payload's own 3600 must not turn up.
  const std::string payload = R"({"id":"p1","name":"Tinto local","price":3600,"base":{"price":3500}})";
  const json reply_with_result = {{"result", {{"id", "p1"}, {"price", 4000}, {"version", 4}}}};
  struct Case {
    std::string what;
    bool rejected;
    std::optional<json> reply;
    std::string op;
    bool capable;
    Marker marker;
    Server server;
    // expected
    std::int64_t price;  // -1: deleted here
    std::string name;
    // True only where no value could be obtained: the marker then stays, so the entity can still
    // be reconciled later.
    bool marker_left;
    bool asked;
  };
  // Accepted uploads are settled from the reply without a request, and a server that is not
  // sequence-capable has its result ignored. Refused ones read the server first and fall back to
  // the deferred payload only when the read fails, not when it comes back empty.
  const std::vector<Case> cases = {
      {"merged reply, no marker", false, reply_with_result, "update", true, Marker::None, Server::Untouched, 4000,
       "Tinto local", false, false},
      {"merged reply over a deferred event", false, reply_with_result, "update", true, Marker::Event,
       Server::Untouched, 4000, "Tinto local", false, false},
      {"not sequence-capable, no marker", false, reply_with_result, "update", false, Marker::None, Server::Untouched,
       3500, "Tinto", false, false},
      {"not sequence-capable, deferred event dropped", false, reply_with_result, "update", false, Marker::Event,
       Server::Untouched, 3500, "Tinto", false, false},
      {"delete with a deferred event: the record the server has no more goes here too", false, reply_with_result,
       "delete", true, Marker::Event, Server::Untouched, -1, "Tinto", false, false},
      {"reply without result, re-check marker", false, json::object(), "update", true, Marker::Recheck,
       Server::Untouched, 3500, "Tinto", false, false},
      // A refused update follows the server's copy even when no change of
      // it came meanwhile: the local edit was never taken.
      {"refused, no marker", true, std::nullopt, "update", true, Marker::None, Server::Found, 7000, "Tinto servidor",
       false, true},
      {"refused, re-check marker", true, std::nullopt, "update", true, Marker::Recheck, Server::Found, 7000,
       "Tinto servidor", false, true},
      {"refused, server has it", true, std::nullopt, "update", true, Marker::Event, Server::Found, 7000,
       "Tinto servidor", false, true},
      {"refused, 404", true, std::nullopt, "update", true, Marker::Event, Server::Gone, -1, "Tinto", false, true},
      {"refused, marked deleted", true, std::nullopt, "update", true, Marker::Event, Server::DeletedFlag, -1, "Tinto",
       false, true},
      {"refused, empty reply", true, std::nullopt, "update", true, Marker::Event, Server::Empty, 3500, "Tinto", true, true},
      {"refused, unreachable: the deferred payload", true, std::nullopt, "update", true, Marker::Event,
       Server::Unreachable, 9000, "Tinto remoto", false, true},
      {"refused, unreachable, no payload", true, std::nullopt, "update", true, Marker::EventWithoutPayload,
       Server::Unreachable, 3500, "Tinto", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases change or delete p1, so the row is rebuilt at 3500 each time.
    exec("DELETE FROM products WHERE id = 'p1'");
    insert_product("p1", "Tinto", 3500);
    exec("DELETE FROM remote_deferred");
    outbox::testing::reset_capabilities();
    runtime::testing::reset_connectivity();
    // The script that drops connections is persistent and would otherwise answer the reads of
    // later cases.
    backend_.clear_scripts();
    backend_.clear_journal();
    if (c.capable) outbox::mark_sequence_supported();
    switch (c.marker) {
      case Marker::None: break;
      case Marker::Recheck: mark_recheck("product", "p1"); break;
      case Marker::Event: mark_event("product", "p1", json{{"id", "p1"}, {"name", "Tinto remoto"}, {"price", 9000}}); break;
      // A marker with nothing to fall back on, which is what separates the last case from the one
      // before it.
      case Marker::EventWithoutPayload: mark("product", "p1", std::nullopt, std::nullopt); break;
    }
    switch (c.server) {
      case Server::Untouched: break;
      case Server::Found: seed("products", "p1", {{"name", "Tinto servidor"}, {"price", 7000}}); break;
      case Server::Gone: backend_.script("GET", "products/{id}").status(404).body("{}").once(); break;
      case Server::DeletedFlag:
        backend_.script("GET", "products/{id}").json({{"result", {{"id", "p1"}, {"deleted", true}}}}).once();
        break;
      case Server::Empty: backend_.script("GET", "products/{id}").json(json::object()).once(); break;
      // Persistent, unlike the single-use replies above, so that a repeated attempt cannot get
      // through.
      case Server::Unreachable: backend_.script("GET", "products/{id}").drop_connection().persistent(); break;
    }

    sync::resolve_deferred_after_upload(follow_up("product", "p1", c.rejected, c.reply, c.op, payload));

    // A deleted product is folded into -1, which lets one column of the table cover both outcomes.
    EXPECT_EQ(product_deleted("p1") ? -1 : price("p1"), c.price);
    if (!product_deleted("p1")) {
      EXPECT_EQ(product_name("p1"), c.name);
    }
    EXPECT_EQ(has_marker("product", "p1"), c.marker_left);
    // Only whether the server was asked matters; repeated attempts on a dropped connection do not
    // change the answer.
    EXPECT_EQ(gets("products") > 0, c.asked);
  }
  // Applying the server's side must not look like a local edit. A queued row here would send the
  // server's own values back to it.
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(AfterUploadTest, OtherModulesUseTheDeferredPayloadWithoutARequest) {
  // A refused category with a deferred event: its payload is applied.
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas')");
  mark_event("category", "c1", json{{"id", "c1"}, {"name", "Bebidas frías"}});
  // Refused, as in the product cases that read the server, but for a category the stored payload
  // is used directly.
  sync::resolve_deferred_after_upload(follow_up("category", "c1", true, std::nullopt));
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas frías");
  EXPECT_FALSE(has_marker("category", "c1"));

  // Ingredients never get a value: the deferred event is dropped unapplied,
  // a re-check marker deleted, even with a merged reply at hand.
  outbox::mark_sequence_supported();
  // The stock of 10 differs widely from the event's 99, as local stock must not be replaced by a
  // deferred copy.
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 10)");
  mark_event("ingredient", "i1", json{{"id", "i1"}, {"name", "Leche entera"}, {"stock", 99}});
  sync::resolve_deferred_after_upload(
      follow_up("ingredient", "i1", false, json{{"result", {{"id", "i1"}, {"name", "Leche entera"}}}}));
  EXPECT_EQ(text("SELECT name FROM ingredients WHERE id = 'i1'"), "Leche");
  EXPECT_FALSE(has_marker("ingredient", "i1"));
  mark_recheck("ingredient", "i1");
  sync::resolve_deferred_after_upload(follow_up("ingredient", "i1", true, std::nullopt));
  EXPECT_FALSE(has_marker("ingredient", "i1"));

  // Covers the whole test: neither the category nor the ingredient caused a read of any kind.
  EXPECT_EQ(backend_.count("GET", support::PathPattern::regex(".*")), 0u);
}

TEST_F(AfterUploadTest, ConflictsAreReportedOnlyForAnAcceptedUploadOfAKnownEntity) {
  // The 7 is not a field name; it must be skipped without losing the names on either side of it.
  const json reply = {{"conflicts", {"price", 7, "name"}}};

  sync::resolve_deferred_after_upload(follow_up("product", "p1", false, reply));
  auto reported = events("sync:conflicts");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0], (json{{"entity", "product"}, {"entityId", "p1"}, {"fields", {"price", "name"}}}));
  EXPECT_THAT(output().err() + output().out(),
              HasSubstr("[sync] conflicto en product p1: [\"price\", \"name\"] quedaron como en el servidor"));

  // Refused, or an entity without a module: no report at all.
  sync::resolve_deferred_after_upload(follow_up("product", "p1", true, reply));
  sync::resolve_deferred_after_upload(follow_up("station", "s1", false, reply));
  // Still the one from the first call, since the events add up over the test.
  EXPECT_EQ(events("sync:conflicts").size(), 1u);
}

TEST_F(AfterUploadTest, PendingRowsOfTheEntityLeaveEverythingButTheConflictReport) {
  outbox::mark_sequence_supported();
  // The queued edit is newer than the settled upload. Writing the reply or the deferred event into
  // the row now would overwrite a change that has yet to be sent.
  queue_row("product", "p1", "update", {{"id", "p1"}, {"price", 3700}});
  mark_event("product", "p1", json{{"id", "p1"}, {"name", "Tinto remoto"}, {"price", 9000}});

  sync::resolve_deferred_after_upload(follow_up(
      "product", "p1", false, json{{"conflicts", {"price"}}, {"result", {{"id", "p1"}, {"price", 4000}}}}));

  EXPECT_EQ(events("sync:conflicts").size(), 1u);
  // Neither the reply's 4000 nor the event's 9000 reached the row.
  EXPECT_EQ(price("p1"), 3500);
  EXPECT_TRUE(has_marker("product", "p1"));
}

TEST_F(AfterUploadTest, ARecheckDeleteSparesADeferredEventStoredMeanwhile) {
  // What the conditional delete leaves: only "needs-reconcile" goes.
  mark_event("product", "p1", json{{"id", "p1"}});
  clear_reconcile_marker(pool_, "product", "p1");
  EXPECT_TRUE(has_marker("product", "p1"));
  // The same entity is marked again, this time for a re-check, so the identical call now has
  // something it may delete.
  mark_recheck("product", "p1");
  clear_reconcile_marker(pool_, "product", "p1");
  EXPECT_FALSE(has_marker("product", "p1"));
}

// ---- APPLY_LOCK busy ----

// Holds APPLY_LOCK on a thread of its own, as a pull does, until released.
class ApplyLockHolder {
 public:
  // Returns only once the lock is really held. Without that wait a test could call the follow-up
  // before the thread got the lock, and the work would be done at once.
  ApplyLockHolder() {
    std::promise<void> held;
    auto ready = held.get_future();
    // The promise moves into the thread, which fulfils it; the lambda must be mutable because
    // set_value changes the captured object.
    thread_ = std::thread([this, held = std::move(held)]() mutable {
      // Locked and unlocked by this same thread, as a mutex requires; the guard lets go when the
      // wait below ends.
      std::lock_guard lock(apply_lock());
      held.set_value();
      release_.get_future().wait();
    });
    ready.wait();
  }
  // Covers a test that leaves early: destroying a thread that is still joinable would end the
  // process.
  ~ApplyLockHolder() { release(); }
  void release() {
    // Makes a second call harmless, such as the destructor's after an explicit release. Setting
    // the promise twice would throw.
    if (!thread_.joinable()) return;
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

TEST_F(AfterUploadTest, AReconciliationAskedDuringAPullRunsAfterIt) {
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas')");
  mark_event("category", "c1", json{{"id", "c1"}, {"name", "Bebidas frías"}});
  ApplyLockHolder pull;

  // Must return although the lock is taken; waiting for it here would hang the test, which
  // releases it further down.
  sync::resolve_deferred_after_upload(follow_up("category", "c1", true, std::nullopt));

  // Handed to the background: nothing applied while the lock is held.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas");
  EXPECT_TRUE(has_marker("category", "c1"));

  pull.release();
  EXPECT_TRUE(support::eventually([&] { return !has_marker("category", "c1"); }, std::chrono::seconds(10)));
  // The marker may vanish before the task has quite ended, so the task is waited for before the
  // row is read.
  settle_background_work();
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas frías");
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(AfterUploadTest, ABackgroundReconciliationForAnotherBusinessIsDropped) {
  exec("INSERT INTO categories (id, name) VALUES ('c1', 'Bebidas')");
  mark_event("category", "c1", json{{"id", "c1"}, {"name", "Bebidas frías"}});
  ApplyLockHolder pull;
  {
    // A switch to "biz-2" under way: the task waits for it, then sees it.
    auto switching = scope::business_switch_lock().write();
    // Called while this thread holds the switch lock for writing, so the task cannot check the
    // business until the block ends. By then the settings name "biz-2", and the outcome does not
    // depend on timing.
    sync::resolve_deferred_after_upload(follow_up("category", "c1", true, std::nullopt));
    change_settings([](config::Config& c) { c.business_id = "biz-2"; });
  }
  // The message has to appear while the holder still has APPLY_LOCK, so the task gives up on the
  // business before it needs that lock.
  EXPECT_TRUE(support::eventually(
      [&] {
        return output().err().find("[sync] reconciliación de category c1 descartada: cambió el negocio") !=
               std::string::npos;
      },
      std::chrono::seconds(10)));
  pull.release();
  settle_background_work();
  // Put back so that the checks below and the teardown run under the fixture's own business.
  change_settings([](config::Config& c) { c.business_id = outbox::test::kBusiness; });
  // Dropping the task loses nothing: the marker and its payload stay for a later reconciliation
  // under the right business.
  EXPECT_TRUE(has_marker("category", "c1"));
  EXPECT_EQ(text("SELECT name FROM categories WHERE id = 'c1'"), "Bebidas");
}

}  // namespace
}  // namespace belmo::sync::test
