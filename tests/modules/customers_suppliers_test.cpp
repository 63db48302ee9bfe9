// The customer and supplier stores (the base their update rows carry, the
// expenses a supplier delete lets go), their direct pushes against the fake
// backend, the supplier resync and the start-up supplier backfill, on the
// business "biz-1" of the outbox fixture.
#include "outbox/outbox_fixture.hpp"

#include "modules/customers/repository.hpp"
#include "modules/entity_push/members.hpp"
#include "modules/suppliers/repository.hpp"
#include "modules/suppliers/sync.hpp"
#include "outbox/direct.hpp"
#include "scope/scoped_passes.hpp"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace belmo {
namespace {

using Json = nlohmann::json;
using records::Customer;
using records::Supplier;
using ::testing::HasSubstr;

// Holds the two stores on the open business's pool, with helpers that take the entity's name, so
// one test body can run for customers and suppliers alike.
class CustomersSuppliersTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    auto pool = db::get_pool();
    ASSERT_TRUE(pool.has_value()) << pool.error();
    customers_.emplace(*pool);
    suppliers_.emplace(*pool);
  }
  void TearDown() override {
    // Resets the hooks while the base fixture's databases are still there.
    scope::hooks::testing::reset_hooks();
    OutboxTest::TearDown();
  }

  // A create (queued) and a tracked update of the name, in the store of
  // `entity`.
  void create(const std::string& entity, const std::string& id) {
    const bool done = entity == "customer" ? customers_->create({.id = id, .name = "Antes"}).has_value()
                                           : suppliers_->create({.id = id, .name = "Antes"}).has_value();
    ASSERT_TRUE(done);
  }
  void update(const std::string& entity, const std::string& id, const std::string& name) {
    // The two stores return different record types, so the lambda reduces both to success or error
    // and the checks below serve either one. An update that queues no row counts as a failure
    // here.
    auto [done, row] = outbox::track_command_changes([&]() -> std::expected<void, http::CommandError> {
      if (entity == "customer") {
        auto stored = customers_->update(id, {.id = id, .name = name});
        if (!stored) return std::unexpected(stored.error());
        return {};
      }
      auto stored = suppliers_->update(id, {.id = id, .name = name});
      if (!stored) return std::unexpected(stored.error());
      return {};
    });
    ASSERT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
    ASSERT_TRUE(row.has_value());
  }

  void clear_tables() {
    // Expenses are deleted before suppliers because they point to them.
    for (const char* table : {"outbox", "expenses", "customers", "suppliers"}) exec(std::string("DELETE FROM ") + table);
  }

  // Optional because the pool they need exists only after the base SetUp.
  std::optional<customers::CustomerRepository> customers_;
  std::optional<suppliers::SupplierRepository> suppliers_;
};

// An update row can carry a base, the record as it was before the edit. Which base it gets depends
// on what is already queued for that record, and the three parts below go through a queued create,
// an idle update and an update being uploaded.
TEST_F(CustomersSuppliersTest, UpdateRowsCarryTheBaseTheQueueDecides) {
  for (const auto& [entity, table] : std::vector<std::pair<std::string, std::string>>{{"customer", "customers"},
                                                                                    {"supplier", "suppliers"}}) {
    SCOPED_TRACE(entity);
    clear_tables();
    // The payloads of the entity's update rows, in queue order.
    auto updates = [&] {
      std::vector<Json> out;
      for (const auto& r : outbox_rows()) {
        if (r.row.op == "update") out.push_back(Json::parse(r.row.payload));
      }
      return out;
    };

    // While the create row is queued: no base, no edit time.
    create(entity, "q1");
    update(entity, "q1", "Uno");
    ASSERT_EQ(updates().size(), 1u);
    EXPECT_FALSE(updates()[0].contains("base"));
    EXPECT_FALSE(updates()[0].contains("editedAt"));
    EXPECT_EQ(updates()[0]["name"], "Uno");

    // Two updates while the first row is idle: both carry the first base.
    clear_tables();
    // Inserted past the store, so no create row is in the queue.
    exec("INSERT INTO " + table + " (id, name) VALUES ('i1', 'Antes')");
    update(entity, "i1", "Uno");
    // By now the stored name is "Uno", but the row before it hasn't left yet, so the base must
    // stay "Antes", the state from before both edits.
    update(entity, "i1", "Dos");
    auto rows = updates();
    ASSERT_EQ(rows.size(), 2u);
    for (const Json& payload : rows) {
      EXPECT_EQ(payload["base"]["id"], "i1");
      EXPECT_EQ(payload["base"]["name"], "Antes");
      EXPECT_THAT(payload["editedAt"].get<std::string>(), HasSubstr("+00:00"));
    }
    EXPECT_EQ(rows[1]["name"], "Dos");

    // While the first is being uploaded, the next carries its own
    // before-image.
    clear_tables();
    exec("INSERT INTO " + table + " (id, name) VALUES ('a1', 'Antes')");
    update(entity, "a1", "Uno");
    {
      // Marks the first update as being uploaded for as long as this block lasts. Its content is
      // on its way, so the second update starts from "Uno" instead of "Antes".
      outbox::InFlightRow uploading(outbox_rows().at(0).row.id);
      update(entity, "a1", "Dos");
    }
    rows = updates();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["base"]["name"], "Uno");
  }
}

// Deleting a supplier empties supplier_id in its expenses but keeps the expenses. e2 belongs to
// another supplier and must not change.
TEST_F(CustomersSuppliersTest, DeletingASupplierLetsGoOfItsExpensesAndQueuesNothingForThem) {
  exec("INSERT INTO suppliers (id, name) VALUES ('s1', 'Lácteos'), ('s2', 'Panadería')");
  exec("INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) VALUES "
       "('e1', 5000, '2027-01-02', 'services', 's1', '2027-01-02T10:00:00+00:00'), "
       "('e2', 7000, '2027-01-02', 'services', 's2', '2027-01-02T10:00:00+00:00')");
  auto [done, row] = outbox::track_command_changes([&] { return suppliers_->remove("s1"); });
  ASSERT_TRUE(done.has_value()) << http::command_error_debug_fmt(done.error());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses WHERE id = 'e1' AND supplier_id IS NULL"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM expenses WHERE id = 'e2' AND supplier_id = 's2'"), 1);
  const auto rows = outbox_rows();
  // The delete of the supplier is the one row queued, although e1 was changed as well.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].row.entity, "supplier");
  EXPECT_EQ(rows[0].row.op, "delete");
  EXPECT_EQ(rows[0].row.payload, "s1");
}

// ---- the pushes ----

struct PushMember {
  // The name used in outbox rows; path is the backend's route and table the local table.
  std::string entity;
  std::string path;
  std::string table;
  Json stored;  // the create row's payload
  std::function<void()> create;
  // Takes the outbox row along with the id, since a finished delete has to remove that row.
  std::function<void(std::int64_t row, const std::string& id)> remove;
};

// Describes both kinds of record in the same terms, so the push tests can run the same steps for
// each. Both use the id "l1".
std::vector<PushMember> push_members() {
  return {
      {"customer", "customers", "customers", {{"id", "l1"}, {"name", "Ana"}},
       [] { entity_push::customers::create(Customer{.id = "l1", .name = "Ana", .invoice_available = false}); },
       [](std::int64_t row, const std::string& id) { entity_push::customers::remove(row, id); }},
      {"supplier", "suppliers", "suppliers", {{"id", "l1"}, {"name", "Ana"}},
       [] { entity_push::suppliers::create(Supplier{.id = "l1", .name = "Ana"}); },
       [](std::int64_t row, const std::string& id) { entity_push::suppliers::remove(row, id); }},
  };
}

// The server may store a new record under an id of its own. The push still settles the create by
// the local id and leaves both the local record and the later edit under "l1".
TEST_F(CustomersSuppliersTest, ACreateAnsweredWithAnotherIdChangesNothingHere) {
  for (const PushMember& m : push_members()) {
    SCOPED_TRACE(m.entity);
    clear_tables();
    // From here on the fake backend answers a create with an id it chose itself.
    server().assign_server_ids(m.path);
    exec("INSERT INTO " + m.table + " (id, name) VALUES ('l1', 'Ana')");
    queue_row(m.entity, "l1", "create", m.stored, util::now() + std::chrono::seconds(20));
    // This edit waits behind the create. It must outlive the push and keep its id.
    const auto edit = queue_row(m.entity, "l1", "update", m.stored, util::now() + std::chrono::hours(1));
    output().clear();
    m.create();

    // Makes sure the server really gave another id, without which the checks below would prove
    // nothing.
    ASSERT_TRUE(server().server_id_for(outbox::test::kBusiness, m.path, "l1").has_value());
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + m.table + " WHERE id = 'l1'"), 1);
    const auto rows = outbox_rows();
    ASSERT_EQ(rows.size(), 1u) << "the create row is gone, by the local id";
    EXPECT_EQ(rows[0].row.id, edit);
    EXPECT_EQ(rows[0].row.entity_id, "l1");
    // The mark that a direct attempt is running must be gone once the push returns.
    EXPECT_FALSE(outbox::direct_attempt_in_flight(m.entity, "l1"));
    EXPECT_THAT(output().out(), ::testing::Not(HasSubstr("respuesta"))) << "the reply is not printed";
    EXPECT_THAT(output().err(), ::testing::Not(HasSubstr("No se pudo")));
  }
}

TEST_F(CustomersSuppliersTest, CreateBodiesLeaveOutOnlyTheCustomersOptionalKeys) {
  for (const PushMember& m : push_members()) {
    SCOPED_TRACE(m.entity);
    clear_tables();
    exec("INSERT INTO " + m.table + " (id, name) VALUES ('l1', 'Ana')");
    queue_row(m.entity, "l1", "create", m.stored, util::now() + std::chrono::seconds(20));
    // Forgets earlier requests, so the POST counted below is the one from this push.
    backend_.clear_journal();
    m.create();
    const auto posts = backend_.requests("POST", support::PathPattern(m.path));
    ASSERT_EQ(posts.size(), 1u);
    const Json body = posts[0].json_body();
    if (m.entity == "customer") {
      // These three keys are left out when they have no value; others, such as dv, are sent as
      // null.
      for (const char* absent : {"email", "documentTypeId", "organizationTypeId"}) EXPECT_FALSE(body.contains(absent)) << absent;
      EXPECT_EQ(body.size(), 13u);
      EXPECT_EQ(body["dv"], nullptr);
      EXPECT_EQ(body["invoiceAvailable"], false);
    } else {
      // The supplier's body is compared whole: its empty fields are all sent as null.
      EXPECT_EQ(body, (Json{{"id", "l1"}, {"name", "Ana"}, {"phone", nullptr}, {"suppliesNote", nullptr}, {"note", nullptr}}));
    }
    EXPECT_EQ(outbox_count(), 0);
  }
}

// A 404 means the record is already gone on the server, which is what the delete wanted, so the
// row leaves the queue.
TEST_F(CustomersSuppliersTest, ADeleteAnswered404IsDone) {
  for (const PushMember& m : push_members()) {
    SCOPED_TRACE(m.entity);
    clear_tables();
    // The question mark would start a query string if it were put into the address as it is, so
    // the id also tests the escaping.
    const auto row = queue_row(m.entity, "g?1", "delete", "g?1", util::now() + std::chrono::seconds(20));
    backend_.script("DELETE", support::PathPattern(m.path + "/{id}")).status(404).once();
    backend_.clear_journal();
    m.remove(row, "g?1");
    EXPECT_FALSE(outbox_row(row).has_value());
    const auto deletes = backend_.requests("DELETE", support::PathPattern(m.path + "/{id}"));
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].target, "/api/" + m.path + "/g%3F1") << "the id is one path segment";
  }
}

// ---- the supplier resync ----

class SupplierSyncTest : public CustomersSuppliersTest {
 protected:
  // Replaces the whole list the server holds for this business, so nothing from an earlier step
  // remains.
  void on_server(const std::vector<Json>& list) {
    backend_.with_state(outbox::test::kBusiness, [&](support::BusinessState& state) {
      state.collections.erase("suppliers");
      for (const Json& s : list) state.upsert("suppliers", s["id"].get<std::string>(), s);
    });
  }
  // Without a phone the key is left out altogether, not set to null.
  static Json supplier(const std::string& id, const std::string& name, std::optional<std::string> phone = {}) {
    Json s = {{"id", id}, {"name", name}};
    if (phone) s["phone"] = *phone;
    return s;
  }
  // Runs the resync with queueing suppressed, as its writes repeat what the server already has and
  // must not be sent back.
  std::expected<void, http::CommandError> sync(bool prune) {
    return outbox::with_outbox_suppressed([&] { return suppliers::sync_suppliers(prune); });
  }
  // Gives the stored suppliers as "id:name" or "id:name:phone", in the order the store lists them,
  // which the expected lists show to be by name.
  std::vector<std::string> local() {
    auto listed = suppliers_->get_all();
    EXPECT_TRUE(listed.has_value());
    std::vector<std::string> out;
    for (const auto& s : listed.value_or(std::vector<Supplier>{})) {
      out.push_back(s.id + ":" + s.name + (s.phone ? ":" + *s.phone : ""));
    }
    return out;
  }
};

// s1 exists on both sides and keeps its local name and phone; s3 is unknown to the server and
// stays.
TEST_F(SupplierSyncTest, WithoutPruningOnlyTheMissingOnesAreAdded) {
  exec("INSERT INTO suppliers (id, name, phone) VALUES ('s1', 'A viejo', '300'), ('s3', 'C', NULL)");
  on_server({supplier("s1", "A nuevo"), supplier("s2", "B", "311")});
  ASSERT_TRUE(sync(false).has_value());
  EXPECT_THAT(local(), ::testing::ElementsAre("s1:A viejo:300", "s2:B:311", "s3:C"));
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(SupplierSyncTest, PruningRewritesAndRemovesOnlyWhatNothingHoldsHere) {
  // s3 is free to be removed. s4 and s6 will have queued rows and s5 an expense, which protects
  // them; s1 loses its phone and s7 is equal on both sides.
  exec("INSERT INTO suppliers (id, name, phone) VALUES ('s1', 'A', '300'), ('s3', 'Libre', NULL), "
       "('s4', 'D local', NULL), ('s5', 'Con gasto', NULL), ('s6', 'En cola', NULL), ('s7', 'Igual', NULL)");
  exec("INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) VALUES "
       "('e1', 5000, '2027-01-02', 'services', 's5', '2027-01-02T10:00:00+00:00')");
  // Dead rows count as pending too.
  queue_row("supplier", "s4", "update", {{"id", "s4"}});
  // The edit of s4 has given up, yet it still protects the local name from the server's.
  exec("UPDATE outbox SET dead_at = '2027-01-01T00:00:00+00:00' WHERE entity_id = 's4'");
  queue_row("supplier", "s6", "update", {{"id", "s6"}});
  server().list_suppliers_bare(true);
  // s3, s5 and s6 are missing from this list, so they are the candidates for removal, and only s3
  // has nothing that holds it.
  on_server({supplier("s1", "A"), supplier("s2", "B"), supplier("s4", "D servidor"), supplier("s7", "Igual")});

  ASSERT_TRUE(sync(true).has_value());
  EXPECT_THAT(local(), ::testing::ElementsAre("s1:A", "s2:B", "s5:Con gasto", "s4:D local", "s6:En cola", "s7:Igual"))
      << "s1's phone cleared, s3 removed";
  // The two are the rows this test queued for s4 and s6.
  EXPECT_EQ(outbox_count(), 2) << "the resync queues nothing";
}

// An empty list is not taken as an order to delete all local suppliers, even with pruning on.
TEST_F(SupplierSyncTest, AnEmptyServerListRemovesNothing) {
  exec("INSERT INTO suppliers (id, name) VALUES ('s1', 'A')");
  on_server({});
  ASSERT_TRUE(sync(true).has_value());
  EXPECT_THAT(local(), ::testing::ElementsAre("s1:A"));
}

// Creates run before updates and deletes, and the first failure ends the pass. What was created
// until then stays, since nothing is rolled back.
TEST_F(SupplierSyncTest, TheFirstFailingCreateEndsThePass) {
  // s0 would be removed and s9 renamed if the pass got beyond the creates.
  exec("INSERT INTO suppliers (id, name) VALUES ('s0', 'Solo aquí'), ('s9', 'Viejo')");
  exec("CREATE TRIGGER refuse_s3 BEFORE INSERT ON suppliers WHEN NEW.id = 's3' BEGIN SELECT RAISE(ABORT, 'no'); END");
  on_server({supplier("s1", "A"), supplier("s2", "B"), supplier("s3", "C"), supplier("s4", "D"),
             supplier("s9", "Nuevo")});
  auto done = sync(true);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), http::CommandError::unknown());
  // s1 and s2 came before the refused s3 and remain; s4 came after it and was not tried.
  EXPECT_THAT(local(), ::testing::ElementsAre("s1:A", "s2:B", "s0:Solo aquí", "s9:Viejo"))
      << "no update or delete ran";

  // When the list can't be fetched, the resync fails before it touches a row, and the four
  // suppliers stay.
  backend_.script("GET", "suppliers").status(500).json({{"message", "caído"}}).once();
  EXPECT_FALSE(sync(true).has_value());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppliers"), 4);
}

// ---- the start-up backfill ----

TEST_F(SupplierSyncTest, TheBackfillFillsOnlyAnEmptyBootstrappedBusiness) {
  on_server({supplier("s1", "A"), supplier("s2", "B", "311")});
  struct Case {
    const char* name;
    bool bootstrapped;
    bool one_local;
    std::vector<std::string> expected;
  };
  // Each of the first two cases breaks one condition; the last meets both.
  const std::vector<Case> cases = {
      {"not bootstrapped", false, false, {}},
      {"one local supplier", true, true, {"s0:Propio"}},
      {"bootstrapped and empty", true, false, {"s1:A", "s2:B:311"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_tables();
    if (c.one_local) exec("INSERT INTO suppliers (id, name) VALUES ('s0', 'Propio')");
    change_settings([&](config::Config& config) { config.bootstrapped = c.bootstrapped; });
    backend_.clear_journal();
    // Goes through the start-up pass, so its conditions are tested along with the backfill.
    scope::backfill_at_start(&suppliers::backfill_suppliers);
    EXPECT_EQ(local(), c.expected);
    EXPECT_EQ(outbox_count(), 0);
    // Only the last case may ask the server. The other two must be turned down before any request
    // is made.
    EXPECT_EQ(backend_.count("GET", "suppliers"), c.expected.empty() || c.one_local ? 0u : 1u);
  }

  clear_tables();
  output().clear();
  backend_.script("GET", "suppliers").status(500).json({{"message", "caído"}}).once();
  // Called directly this time. The failure is reported on the error output, there is no result to
  // check, and the table stays empty, so a later start can try again.
  suppliers::backfill_suppliers();
  EXPECT_THAT(output().err(), HasSubstr("Backfill de suppliers: no se pudo traer del servidor (se reintenta en el "
                                        "próximo arranque): "));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM suppliers"), 0);
}

}  // namespace
}  // namespace belmo
