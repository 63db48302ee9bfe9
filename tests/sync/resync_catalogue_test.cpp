// The first steps of a full resynchronisation against the fake backend's
// lists: the entity-list step (create always; with prune, update what has no
// outbox row and delete what nothing keeps), the customers and company
// steps, the driver's order, failure lines and business checks, and the
// outbox staying empty while the gate runs it.

#include "config/store.hpp"
#include "modules/factories.hpp"
#include "modules/customers/services.hpp"
#include "outbox/queue.hpp"
#include "records/customer.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "scope/switch_lock.hpp"
#include "sync/resync/catalogue.hpp"
#include "sync/resync/company_step.hpp"
#include "sync/resync/gate.hpp"
#include "sync/resync/run.hpp"
#include "sync/resync_fixture.hpp"
#include "sync/runner_state.hpp"
#include "support/fake_stock_lists.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace belmo::sync::resync::test {
namespace {

using nlohmann::json;

class ResyncCatalogueTest : public ResyncStepTest {
 protected:
  template <class F>
  static auto suppressed(F&& step) {
    return outbox::with_outbox_suppressed(std::forward<F>(step));
  }
  std::string name_of(const std::string& table, const std::string& id) {
    return text("SELECT name FROM " + table + " WHERE id = '" + id + "'");
  }
};

// Only-remote categories are created with the server's id in both modes;
// only prune rewrites a differing one and removes one the server dropped.
TEST_F(ResyncCatalogueTest, CategoriesAreCreatedAlwaysAndPrunedOnlyWhenAsked) {
  for (const bool prune : {false, true}) {
    SCOPED_TRACE(prune);
    exec("DELETE FROM categories");
    exec("INSERT INTO categories (id, name, orden_index) VALUES ('c1', 'Bebidas', 1), ('c3', 'Igual', 3), "
         "('c9', 'Vieja', 9)");
    seed("categories", "c1", {{"name", "Bebidas frías"}, {"ordenIndex", 1}});
    seed("categories", "c2", {{"name", "Postres"}, {"ordenIndex", 2}});
    seed("categories", "c3", {{"name", "Igual"}, {"ordenIndex", 3}});

    ASSERT_TRUE(suppressed([&] { return sync_categories(prune); }).has_value());

    EXPECT_EQ(name_of("categories", "c2"), "Postres");
    EXPECT_EQ(scalar("SELECT orden_index FROM categories WHERE id = 'c2'"), 2);
    EXPECT_EQ(name_of("categories", "c1"), prune ? "Bebidas frías" : "Bebidas");
    EXPECT_EQ(ids("categories"), prune ? std::vector<std::string>({"c1", "c2", "c3"})
                                       : std::vector<std::string>({"c1", "c2", "c3", "c9"}));
  }
  EXPECT_TRUE(outbox_rows().empty());
}

// In prune mode an outbox row (dead ones too) keeps a record from being
// rewritten and from being deleted; a local reference keeps it from being
// deleted; a product is deleted (marked) whatever refers to it.
TEST_F(ResyncCatalogueTest, PruneSparesWhatTheOutboxOrALocalRowStillNeeds) {
  exec("INSERT INTO categories (id, name) VALUES ('c-used', 'Usada'), ('c-free', 'Libre')");
  exec("INSERT INTO zones (id, name) VALUES ('z-used', 'Usada'), ('z-queued', 'En cola'), ('z-free', 'Libre'), "
       "('z-edit', 'Local')");
  exec("INSERT INTO tables (id, name, zone_id) VALUES ('t-used', 'Usada', 'z-used'), ('t-free', 'Libre', 'z-used')");
  insert_product("p-used", "Tinto", 3500, std::string("c-used"));
  exec("INSERT INTO orders (id, created_at, destination, customer_id) VALUES ('o1', '2027-01-15T08:00:00+00:00', "
       "'Mesa', 'cu-order')");
  exec("INSERT INTO customers (id, name) VALUES ('cu-order', 'Ana'), ('cu-invoice', 'Beto'), ('cu-free', 'Caro')");
  exec("INSERT INTO order_details (order_id, table_id) VALUES ('o1', 't-used')");
  exec("INSERT INTO order_items (order_id, product_id, quantity, destination) VALUES ('o1', 'p-used', 1, 'Mesa')");
  insert_sale("s1");
  exec("INSERT INTO electronic_invoices (id, consecutive, created_at, customer_id, sale_id, cufe, cude) VALUES "
       "('ei1', '1', '2027-01-15T08:00:00+00:00', 'cu-invoice', 's1', 'x', 'y')");
  const auto dead = queue_row("zone", "z-queued", "delete", json{{"id", "z-queued"}});
  exec("UPDATE outbox SET dead_at = '2027-01-15T08:00:00+00:00' WHERE id = " + std::to_string(dead));
  queue_row("zone", "z-edit", "update", json{{"id", "z-edit"}, {"name", "Local"}});

  // The server lists one other record of each kind, so no list is empty,
  // and its own copy of the zone edited here.
  seed("categories", "c-new", {{"name", "Nueva"}, {"ordenIndex", 1}});
  seed("zones", "z-new", {{"name", "Nueva"}});
  seed("zones", "z-edit", {{"name", "Servidor"}});
  seed("tables", "t-new", {{"name", "Nueva"}, {"zoneId", "z-new"}});
  seed("products", "p-new", {{"name", "Pan"}, {"price", 1200}, {"code", "2"}, {"deliveryPrice", 1200},
                             {"category", nullptr}, {"ordenIndex", 0}, {"stationId", nullptr}});
  seed("customers", "cu-new", {{"name", "Dora"}});

  for (auto* step : {&sync_categories, &sync_zones, &sync_tables, &sync_products, &sync_customers}) {
    ASSERT_TRUE(suppressed([&] { return (*step)(true); }).has_value());
  }

  EXPECT_EQ(ids("categories"), (std::vector<std::string>{"c-new", "c-used"}));
  EXPECT_EQ(ids("zones"), (std::vector<std::string>{"z-edit", "z-new", "z-queued", "z-used"}));
  EXPECT_EQ(name_of("zones", "z-edit"), "Local");
  EXPECT_EQ(ids("tables"), (std::vector<std::string>{"t-new", "t-used"}));
  EXPECT_EQ(ids("products", "deleted_at IS NULL"), (std::vector<std::string>{"p-new"}));
  EXPECT_EQ(ids("products"), (std::vector<std::string>{"p-new", "p-used"}));
  EXPECT_EQ(ids("customers"), (std::vector<std::string>{"cu-invoice", "cu-new", "cu-order"}));
}

// A refused update or deletion is printed with the record's id and the pass
// goes on with the next record.
TEST_F(ResyncCatalogueTest, AFailedUpdateOrDeletionIsPrintedAndThePassGoesOn) {
  exec("INSERT INTO categories (id, name, orden_index) VALUES ('c1', 'Uno', 1), ('c2', 'Dos', 2), "
       "('c8', 'Ocho', 8), ('c9', 'Nueve', 9)");
  seed("categories", "c1", {{"name", "Uno nuevo"}, {"ordenIndex", 1}});
  seed("categories", "c2", {{"name", "Dos nuevo"}, {"ordenIndex", 2}});
  exec("CREATE TRIGGER refuse_c1 BEFORE UPDATE ON categories WHEN OLD.id = 'c1' "
       "BEGIN SELECT RAISE(ABORT, 'rechazada'); END");
  exec("CREATE TRIGGER refuse_c8 BEFORE DELETE ON categories WHEN OLD.id = 'c8' "
       "BEGIN SELECT RAISE(ABORT, 'rechazada'); END");

  EXPECT_TRUE(suppressed([] { return sync_categories(true); }).has_value());

  EXPECT_EQ(name_of("categories", "c1"), "Uno");
  EXPECT_EQ(name_of("categories", "c2"), "Dos nuevo");
  EXPECT_EQ(ids("categories"), (std::vector<std::string>{"c1", "c2", "c8"}));
  EXPECT_TRUE(err_has("Resync: no se pudo actualizar la categoría c1: "));
  EXPECT_TRUE(err_has("Resync: no se pudo borrar la categoría c8: "));
}

TEST_F(ResyncCatalogueTest, AnEmptyServerListNeverEmptiesTheLocalTable) {
  exec("INSERT INTO zones (id, name) VALUES ('z1', 'Salón'), ('z2', 'Terraza')");
  EXPECT_TRUE(suppressed([] { return sync_zones(true); }).has_value());
  EXPECT_EQ(ids("zones"), (std::vector<std::string>{"z1", "z2"}));
}

TEST_F(ResyncCatalogueTest, AProductDeletedHereButListedByTheServerIsRevived) {
  exec("INSERT INTO products (id, name, price, code, deleted_at) VALUES ('p1', 'Tinto', 3500, '1', "
       "'2027-01-14T08:00:00+00:00')");
  seed("products", "p1", {{"name", "Tinto"}, {"price", 3500}, {"code", "1"}, {"deliveryPrice", 0},
                          {"category", nullptr}, {"ordenIndex", 0}, {"stationId", nullptr}});
  ASSERT_TRUE(suppressed([] { return sync_products(false); }).has_value());
  EXPECT_EQ(ids("products", "deleted_at IS NULL"), (std::vector<std::string>{"p1"}));
}

// Customers: without prune a differing customer keeps its local data and a
// dropped one stays; a missing one arrives with all sixteen fields. The
// wrapped form of the list is not the customers' form.
TEST_F(ResyncCatalogueTest, CustomersWithoutPruneOnlyArriveWithEveryField) {
  exec("INSERT INTO customers (id, name) VALUES ('cu1', 'Ana'), ('cu9', 'Vieja')");
  seed("customers", "cu1", {{"name", "Ana María"}});
  const json full = {{"name", "Beto"},
                     {"identificationNumber", "900123"},
                     {"dv", "7"},
                     {"email", "beto@example.com"},
                     {"documentTypeId", "13"},
                     {"organizationTypeId", "2"},
                     {"typeLiabilityId", "117"},
                     {"municipalityId", "149"},
                     {"municipalityCode", "05001"},
                     {"regimeTypeId", "49"},
                     {"missingFields", "email"},
                     {"invoiceAvailable", true},
                     {"phone", "3001234567"},
                     {"address", "Calle 1"},
                     {"note", "VIP"}};
  seed("customers", "cu2", full);

  ASSERT_TRUE(suppressed([] { return sync_customers(false); }).has_value());

  EXPECT_EQ(name_of("customers", "cu1"), "Ana");
  EXPECT_EQ(ids("customers"), (std::vector<std::string>{"cu1", "cu2", "cu9"}));
  auto controller = modules::build_customer_controller();
  ASSERT_TRUE(controller.has_value());
  auto stored = customers::services::get_by_id(*controller, "cu2");
  ASSERT_TRUE(stored.has_value());
  records::Customer want;
  want.id = "cu2";
  want.name = "Beto";
  want.identification_number = "900123";
  want.dv = "7";
  want.email = "beto@example.com";
  want.document_type_id = "13";
  want.organization_type_id = "2";
  want.type_liability_id = "117";
  want.municipality_id = "149";
  want.municipality_code = "05001";
  want.regime_type_id = "49";
  want.missing_fields = "email";
  want.invoice_available = true;
  want.phone = "3001234567";
  want.address = "Calle 1";
  want.note = "VIP";
  EXPECT_EQ(*stored, want);

  backend_.script("GET", "customers").json({{"result", json::array({{{"id", "cu3"}, {"name", "Caro"}}})}}).once();
  auto wrapped = suppressed([] { return sync_customers(true); });
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error(), http::CommandError::parse_error());
  EXPECT_EQ(ids("customers"), (std::vector<std::string>{"cu1", "cu2", "cu9"}));
}

// The company step takes only the four identity keys, each only when the
// server sent a value; a failing request leaves the settings as they were.
TEST_F(ResyncCatalogueTest, TheCompanyStepTakesOnlyTheIdentityTheServerSent) {
  change_settings([](config::Config& c) {
    c.enterprise_name = "Local";
    c.enterprise_phone = "111";
    c.enterprise_nit = "900";
    c.kitchen_printer_name = "cocina";
    c.pin = "1234";
  });
  seed_company({{"id", "co-1"},
                {"name", "Café Central"},
                {"phone", nullptr},
                {"nit", ""},
                {"kitchenPrinterName", "otra"},
                {"pin", "9999"}});
  ASSERT_TRUE(sync_company_identity().has_value());
  config::Config after = config::config_snapshot();
  EXPECT_EQ(after.enterprise_name, "Café Central");
  EXPECT_EQ(after.enterprise_phone, "111");
  EXPECT_EQ(after.enterprise_nit, "");
  EXPECT_EQ(after.kitchen_printer_name, "cocina");
  EXPECT_EQ(after.pin, "1234");

  backend_.script("GET", "company").status(500).json({{"message", "falla"}}).once();
  const config::Config before = config::config_snapshot();
  EXPECT_FALSE(sync_company_identity().has_value());
  EXPECT_EQ(config::config_snapshot(), before);
}

// A failing step is printed and the run goes on with the next one: a
// creation failing on the second of three records ends the categories step
// (the third is not created, nothing is pruned), as does a failed request.
TEST_F(ResyncCatalogueTest, AFailingStepIsReportedAndTheRunGoesOn) {
  struct Case {
    const char* name;
    bool refuse_second_create;
    bool fail_request;
  };
  for (const Case& c : {Case{"creation", true, false}, Case{"request", false, true}}) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM categories");
    exec("DELETE FROM products");
    exec("DROP TRIGGER IF EXISTS refuse_c2");
    exec("INSERT INTO categories (id, name) VALUES ('c-old', 'Vieja')");
    for (const char* id : {"c1", "c2", "c3"}) seed("categories", id, {{"name", id}, {"ordenIndex", 1}});
    seed("products", "p1", {{"name", "Pan"}, {"price", 1200}, {"code", "2"}, {"deliveryPrice", 1200},
                            {"category", nullptr}, {"ordenIndex", 0}, {"stationId", nullptr}});
    if (c.refuse_second_create) {
      exec("CREATE TRIGGER refuse_c2 BEFORE INSERT ON categories WHEN NEW.id = 'c2' "
           "BEGIN SELECT RAISE(ABORT, 'rechazada'); END");
    }
    if (c.fail_request) backend_.script("GET", "categories").status(503).json({{"message", "caído"}}).once();
    output().clear();

    EXPECT_TRUE(suppressed([] { return run_full_resync(kBusiness, true); }));

    EXPECT_EQ(ids("categories"), c.refuse_second_create ? std::vector<std::string>({"c-old", "c1"})
                                                        : std::vector<std::string>({"c-old"}));
    EXPECT_TRUE(err_has("Full resync: fallo sincronizando categorías: "));
    EXPECT_EQ(ids("products"), (std::vector<std::string>{"p1"}));
  }
  exec("DROP TRIGGER IF EXISTS refuse_c2");
}

// The business check before the first step and between steps: a waiting
// switch or a session of another business ends the run before its next
// request; the second half never starts.
TEST_F(ResyncCatalogueTest, TheRunStopsAtTheNextBusinessCheck) {
  scope::switches_waiting().store(1);
  backend_.clear_journal();
  EXPECT_FALSE(suppressed([] { return run_full_resync(kBusiness, false); }));
  EXPECT_EQ(requests(), 0u);
  scope::switches_waiting().store(0);

  EXPECT_FALSE(suppressed([] { return run_full_resync("biz-2", false); }));
  EXPECT_EQ(requests(), 0u);

  // A switch that starts while the categories list is on its way: that step
  // finishes, products are never asked for.
  seed("categories", "c1", {{"name", "Bebidas"}, {"ordenIndex", 1}});
  backend_.script("GET", "categories").delay(std::chrono::milliseconds(300)).once();
  bool result = true;
  std::thread run([&] { result = suppressed([] { return run_full_resync(kBusiness, false); }); });
  ASSERT_TRUE(support::eventually([&] { return gets("categories") == 1; }, std::chrono::seconds(5)));
  scope::switches_waiting().store(1);
  run.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ids("categories"), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(gets("products"), 0u);
  EXPECT_EQ(second_half_calls_.load(), 0);
}

// A whole run, both halves, asks the server for the list of every kind that
// has a backend resource: a kind placed in the run's switch among those it
// does not read, with no step of its own, fails here. Stock movements alone
// are left out on purpose: they are the stock's history, never a list the
// run reads again.
TEST_F(ResyncCatalogueTest, AWholeRunAsksForTheListOfEveryKind) {
  testing::replace_sales_and_stock_steps({});
  support::FakeStockLists stock_lists(backend_);
  backend_.clear_journal();
  EXPECT_TRUE(suppressed([] { return run_full_resync(kBusiness, false); }));
  for (const records::EntityKind& kind : records::entity_kinds()) {
    if (kind.path.empty() || kind.module == records::SyncModule::StockMovement) continue;
    EXPECT_GE(gets(kind.path), 1u) << kind.debug << ": GET " << kind.path;
  }
}

// Through the gate, every step of the first half writes with the outbox
// suppressed: the server's records arrive and nothing is queued back.
TEST_F(ResyncCatalogueTest, ARunThroughTheGateQueuesNothing) {
  seed("categories", "c1", {{"name", "Bebidas"}, {"ordenIndex", 1}});
  seed("products", "p1", {{"name", "Tinto"}, {"price", 3500}, {"code", "1"}, {"deliveryPrice", 3500},
                          {"category", "c1"}, {"ordenIndex", 0}, {"stationId", nullptr}});
  seed("zones", "z1", {{"name", "Salón"}});
  seed("tables", "t1", {{"name", "Mesa 1"}, {"zoneId", "z1"}});
  seed("customers", "cu1", {{"name", "Ana"}});
  seed_company({{"name", "Café Central"}});
  change_settings([](config::Config& c) { c.bootstrapped = false; });

  run_full_resync_if_due(FullResyncRequest{std::nullopt, kBusiness, true});

  EXPECT_EQ(ids("categories"), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids("products"), (std::vector<std::string>{"p1"}));
  EXPECT_EQ(ids("tables"), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(ids("customers"), (std::vector<std::string>{"cu1"}));
  EXPECT_EQ(config::config_snapshot().enterprise_name, "Café Central");
  EXPECT_EQ(gets("orders"), 1u);
  EXPECT_EQ(second_half_calls_.load(), 1);
  EXPECT_EQ(config::config_snapshot().bootstrapped, true);
  EXPECT_TRUE(outbox_rows().empty());
}

}  // namespace
}  // namespace belmo::sync::resync::test
