// Every field of a record survives each place the record passes through: its
// create command's answer, the kind's list, the upload the queue sends, a
// remote event this till applies, and the full resync's copy of the server's
// list. One record per kind, every field filled; a field that one
// of these places drops fails here, naming the kind, the place and the
// member. The few members a place leaves out on purpose are named with it.
#include "commands/command_fixture.hpp"

#include "commands/handlers/category_handler.hpp"
#include "commands/handlers/company_handler.hpp"
#include "commands/handlers/customer_handler.hpp"
#include "commands/handlers/order_handler.hpp"
#include "commands/handlers/expense_handler.hpp"
#include "commands/handlers/ingredient_handler.hpp"
#include "commands/handlers/product_handler.hpp"
#include "commands/handlers/recipe_handler.hpp"
#include "commands/handlers/sales_handler.hpp"
#include "commands/handlers/stock_movement_handler.hpp"
#include "commands/handlers/supplier_handler.hpp"
#include "commands/handlers/table_handler.hpp"
#include "commands/handlers/zone_handler.hpp"
#include "modules/expenses/resync.hpp"
#include "modules/suppliers/sync.hpp"
#include "outbox/drain.hpp"
#include "outbox/queue.hpp"
#include "records/sync_enums.hpp"
#include "records/sync_event.hpp"
#include "support/fake_business_api.hpp"
#include "support/fake_resync_lists.hpp"
#include "support/fake_stock_lists.hpp"
#include "sync/apply/element.hpp"
#include "sync/resync/catalogue.hpp"
#include "sync/resync/company_step.hpp"
#include "sync/resync/orders_step.hpp"
#include "sync/resync/recipes_step.hpp"
#include "sync/resync/run.hpp"
#include "sync/resync/sales_bootstrap.hpp"
#include "sync/resync/stock_steps.hpp"
#include "db/local_db.hpp"
#include "db/sales_database.hpp"
#include "util/clock.hpp"
#include "util/time.hpp"
#include "config/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace belmo::commands {
namespace {

struct RoundTripKind {
  std::string plural;  // the kind's name in its commands, its table and its backend path
  records::SyncModule module;
  // every member of the record, none null, but its id
  nlohmann::json full;
  // the members the till does not store, and so sends and answers nowhere
  std::set<std::string> not_stored = {};
  // the members a copy of the server's does not set here: the till's own
  std::set<std::string> not_from_server = {};
  // one record for the whole business (the company): the remote copy and the
  // full resync replace it, so it is forgotten here before each
  bool single = false;
  // what the server's copy holds beside the record as sent (a remote event
  // carries the server's copy)
  nlohmann::json server_members = nlohmann::json::object();
  std::function<std::expected<void, http::CommandError>()> resync = {};
  // the records this one names, stored first
  std::vector<std::string> setup = {};
  // A kind keyed by another record (a recipe by its product) names these.
  std::string id_member = "id";
  std::string create_command = {};  // "create_<plural>" when empty
  // the create command's arguments; {"data": record} when empty
  std::function<nlohmann::json(const nlohmann::json&)> create_args = {};
  std::string list_command = {};    // "get_<plural>" when empty
  records::SyncEventType remote_type = records::SyncEventType::CREATE;
  std::string upload_method = "POST";
  bool upload_path_has_id = false;  // PUT "<path>/<id>"
  std::string path = {};            // the plural when empty
  std::string local_table = {};     // the plural when empty
  std::string local_id_column = "id";
  // whether the kind's commands read one record by its id too
  // ("get_<plural>_by_id" {"id"})
  bool read_by_id = false;
  // Whether each member the list answers must be filled in `full`; a sale's
  // stored columns are held to its field table by the sale's own tests.
  bool every_member_filled = true;
};

template <class T>
std::expected<void, http::CommandError> without_value(std::expected<T, http::CommandError> done) {
  if (!done) return std::unexpected(done.error());
  return {};
}

std::expected<void, http::CommandError> resync_stock() {
  if (!sync::resync::run_sales_and_stock_steps(outbox::test::kBusiness, false)) {
    return std::unexpected(http::CommandError::unknown());
  }
  return {};
}

// Two minutes ago, as the till writes a time: today's sales list it, and the
// full resync reads it from the server's list of the day.
std::string two_minutes_ago() { return util::to_rfc3339(util::now() - std::chrono::minutes(2)); }

std::vector<RoundTripKind> round_trip_kinds() {
  using records::SyncModule;
  return {
      {.plural = "categories",
       .module = SyncModule::Category,
       .full = {{"name", "Bebidas"}, {"ordenIndex", 4}},
       .resync = [] { return sync::resync::sync_categories(false); }},
      {.plural = "products",
       .module = SyncModule::Product,
       .full = {{"name", "Café"},
                {"price", 2500},
                {"code", "17"},
                {"deliveryPrice", 2900},
                {"category", "c-1"},
                {"ordenIndex", 3},
                {"stationId", "st-1"}},
       // the catalogue keeps no position for a product: its create leaves 0
       // and every update stores 0
       .not_stored = {"ordenIndex"},
       .resync = [] { return sync::resync::sync_products(false); },
       .setup = {"INSERT INTO categories (id, name) VALUES ('c-1', 'Bebidas')",
                 "INSERT INTO stations (id, name) VALUES ('st-1', 'Barra')"}},
      {.plural = "customers",
       .module = SyncModule::Customer,
       .full = {{"name", "Ana"},
                {"identificationNumber", "900123"},
                {"dv", "7"},
                {"email", "ana@example.com"},
                {"documentTypeId", "3"},
                {"organizationTypeId", "2"},
                {"typeLiabilityId", "117"},
                {"municipalityId", "149"},
                {"municipalityCode", "11001"},
                {"regimeTypeId", "48"},
                {"missingFields", "email"},
                {"invoiceAvailable", true},
                {"phone", "3001234567"},
                {"address", "Calle 1"},
                {"note", "frecuente"}},
       .resync = [] { return sync::resync::sync_customers(false); }},
      {.plural = "suppliers",
       .module = SyncModule::Supplier,
       .full = {{"name", "Lácteos"}, {"phone", "0123"}, {"suppliesNote", "leche"}, {"note", "los lunes"}},
       .resync = [] { return suppliers::sync_suppliers(false); }},
      {.plural = "zones",
       .module = SyncModule::Zone,
       .full = {{"name", "Terraza"}},
       .resync = [] { return sync::resync::sync_zones(false); },
       .read_by_id = true},
      {.plural = "tables",
       .module = SyncModule::Table,
       .full = {{"name", "Mesa 1"}, {"zoneId", "z-1"}},
       .resync = [] { return sync::resync::sync_tables(false); },
       .setup = {"INSERT INTO zones (id, name) VALUES ('z-1', 'Terraza')"},
       .read_by_id = true},
      {.plural = "expenses",
       .module = SyncModule::Expense,
       .full = {{"amount", 5000},
                {"date", "2026-12-15"},
                {"category", "merchandise_supplies"},
                {"paymentMethod", "cash"},
                {"supplierId", "s-1"},
                {"note", "leche"}},
       .server_members = {{"source", "manual"},
                          {"createdAt", "2026-12-15T10:00:00Z"},
                          {"createdBy", nullptr},
                          {"inventoryMovementIds", nlohmann::json::array()}},
       .resync = [] { return expenses::sync_expenses(); },
       .setup = {"INSERT INTO suppliers (id, name) VALUES ('s-1', 'Lácteos')"}},
      {.plural = "ingredients",
       .module = SyncModule::Ingredient,
       .full = {{"name", "Leche"}, {"stock", 4.5}, {"criticalStock", 1.5}, {"stokeable", true}, {"unit", "l"}},
       .resync = resync_stock},
      {.plural = "recipes",
       .module = SyncModule::Recipe,
       .full = {{"components", {{{"ingredientId", "i-1"}, {"quantity", 2.5}}, {{"ingredientId", "i-2"}, {"quantity", 1.0}}}}},
       .resync = [] { return sync::resync::sync_recipes(); },
       .setup = {"INSERT INTO ingredients (id, name) VALUES ('i-1', 'Leche'), ('i-2', 'Café')",
                 "INSERT INTO products (id, name, price) VALUES ('recipes-1', 'Latte', 1), ('recipes-2', 'Tinto', 1)"},
       .id_member = "productId",
       .create_command = "save_recipe",
       .create_args = [](const nlohmann::json& full) { return full; },
       .list_command = "get_recipe",
       .remote_type = records::SyncEventType::UPDATE,
       .upload_method = "PUT",
       .upload_path_has_id = true,
       .path = "inventory/recipes",
       .local_table = "recipes",
       .local_id_column = "product_id"},
      {.plural = "orders",
       .module = SyncModule::Order,
       .full = {{"items", {{{"productId", "p-o"}, {"quantity", 2}, {"destination", "Llevar"}}}},
                {"destination", "Mesa"},
                {"note", "sin azúcar"},
                {"customerId", "cu-o"},
                {"kitchenNote", "rápido"},
                {"payments", {{{"paymentMethod", 1}, {"value", 5000}, {"origen", "caja"}}}},
                {"createdAt", "2026-12-15T10:00:00+00:00"},
                {"details", {{"tableId", "t-o"}}}},
       .server_members = {{"orderNumber", "1"}},
       .resync = [] { return sync::resync::sync_orders(); },
       .setup = {"INSERT INTO products (id, name, price) VALUES ('p-o', 'Café', 2500)",
                 "INSERT INTO customers (id, name) VALUES ('cu-o', 'Ana')",
                 "INSERT INTO zones (id, name) VALUES ('z-o', 'Salón')",
                 "INSERT INTO tables (id, name, zone_id) VALUES ('t-o', 'Mesa 9', 'z-o')"},
       // the list holds the business day's pending orders: this one, of an
       // earlier day, is read by its id
       .list_command = "get_orders_by_id"},
      {.plural = "sales",
       .module = SyncModule::Sale,
       .full = {{"items", {{{"productId", "p-s"}, {"quantity", 2}, {"productUnitPrice", 3500}, {"productName", "Café"}}}},
                {"destination", "Llevar"},
                {"note", "para llevar"},
                {"paymentMethod", 1},
                {"createdAt", two_minutes_ago()}},
       .resync = [] { return without_value(sync::resync::sync_sales()); },
       .setup = {"INSERT INTO products (id, name, price) VALUES ('p-s', 'Café', 3500)"},
       .create_command = "create_sale",
       .create_args = [](const nlohmann::json& full) { return nlohmann::json{{"sale", full}}; },
       .every_member_filled = false},
      {.plural = "company",
       .module = SyncModule::Company,
       .full = {{"lastSync", "2026-12-15T10:00:00Z"},
                {"name", "Café Central"},
                {"address", "Calle 1"},
                {"phone", "6011234567"},
                {"nit", "900123456-7"},
                {"printerName", "caja"},
                {"kitchenPrinterName", "cocina"},
                {"pin", "4321"},
                {"orderProduct", "code"},
                {"ticket", {{"printDeliveryDefault", true}}}},
       // the settings hold no id: the answers read it as null
       .not_stored = {"id"},
       .not_from_server = {"lastSync", "printerName", "kitchenPrinterName", "pin", "orderProduct", "ticket"},
       .single = true,
       .resync = [] { return sync::resync::sync_company_identity(); },
       .create_command = "update_company",
       .create_args = [](const nlohmann::json& full) { return nlohmann::json{{"id", full["id"]}, {"data", full}}; },
       .list_command = "get_company",
       .remote_type = records::SyncEventType::UPDATE,
       .upload_method = "PUT",
       .upload_path_has_id = true},
  };
}

class RecordRoundTripTest : public test::CommandTest {
 protected:
  RecordRoundTripTest()
      : CommandTest({register_category_commands, register_product_commands, register_customer_commands,
                     register_supplier_commands, register_zone_commands, register_table_commands,
                     register_expense_commands, register_ingredient_commands, register_recipe_commands, register_company_commands,
                     register_order_commands, register_sales_commands,
                     register_stock_movement_commands}) {}

  void SetUp() override {
    CommandTest::SetUp();
    // An order prints its kitchen ticket: to an empty spool folder, where no
    // printer is reached.
    const auto spool = std::filesystem::path(app_->root()) / "spool";
    std::filesystem::create_directories(spool);
    setenv("BELMO_PRINT_SPOOL_DIR", spool.c_str(), 1);
    db::local_db().store(connect());
    // The sales' history file, as the start-up opens it.
    auto history = db::init_sales_database();
    ASSERT_TRUE(history.has_value()) << history.error();
    lists_.emplace(backend_);
    stock_lists_.emplace(backend_);
    business_api_.emplace(backend_);
  }
  void TearDown() override {
    settle_background_work();
    CommandTest::TearDown();
    business_api_.reset();
    stock_lists_.reset();
    lists_.reset();
    unsetenv("BELMO_PRINT_SPOOL_DIR");
  }

  // Whether `record` names `id` in its text member `member`. Read through a
  // checked pointer, not json::value: g++ 12 takes a found member inside
  // that for a null pointer (-Wnull-dereference).
  static bool names_id(const nlohmann::json& record, const std::string& member, const std::string& id) {
    const auto found = record.find(member);
    const std::string* text = found != record.end() ? found->get_ptr<const std::string*>() : nullptr;
    return text != nullptr && *text == id;
  }

  // The record `id` as the kind's commands answer it, or null.
  nlohmann::json listed(const RoundTripKind& kind, const std::string& id) {
    if (kind.single) {
      auto record = call(kind.list_command);
      EXPECT_TRUE(record.has_value()) << record.error();
      return record ? nlohmann::json::parse(record->dump()) : nlohmann::json();
    }
    if (kind.module == records::SyncModule::Sale) {
      auto sales = call("get_sales", nlohmann::json::object());
      EXPECT_TRUE(sales.has_value()) << sales.error();
      if (!sales) return nullptr;
      for (const auto& sale : *sales) {
        if (sale.value("id", "") == id) return nlohmann::json::parse(sale.dump());
      }
      return nullptr;
    }
    if (kind.list_command == "get_orders_by_id") {
      auto order = call("get_orders_by_id", {{"data", id}});
      return order ? nlohmann::json::parse(order->dump()) : nlohmann::json();
    }
    if (kind.list_command == "get_recipe") {
      auto components = call("get_recipe", {{"productId", id}});
      EXPECT_TRUE(components.has_value()) << components.error();
      if (!components) return nullptr;
      return {{"productId", id}, {"components", nlohmann::json::parse(components->dump())}};
    }
    auto list = call(kind.list_command.empty() ? "get_" + kind.plural : kind.list_command);
    EXPECT_TRUE(list.has_value()) << list.error();
    if (!list) return nullptr;
    const nlohmann::json& records = list->is_object() && list->contains("result") ? (*list)["result"] : *list;
    for (const auto& record : records) {
      if (names_id(record, kind.id_member, id)) return nlohmann::json::parse(record.dump());
    }
    return nullptr;
  }

  // The body of the upload that wrote `id` on the kind's path (or its
  // element in a batch of the path's "batch").
  nlohmann::json uploaded(const RoundTripKind& kind, const std::string& id) {
    const std::string path = kind.path.empty() ? kind.plural : kind.path;
    for (const auto& request : backend_.journal()) {
      if (request.method != kind.upload_method) continue;
      nlohmann::json body = request.json_body();
      if (request.api_path() == path + "/batch" && body.is_object() && body.contains(kind.plural)) {
        for (const auto& element : body[kind.plural]) {
          if (element.is_object() && names_id(element, kind.id_member, id)) return element;
        }
        continue;
      }
      if (request.api_path() != (kind.upload_path_has_id ? path + "/" + id : path)) continue;
      if (body.is_object() && names_id(body, kind.id_member, id)) return body;
    }
    return nullptr;
  }

  // The record `id` is no longer here.
  void forget(const RoundTripKind& kind, const std::string& id) {
    if (kind.single) {
      change_settings([](config::Config& c) {
        c.enterprise_name.clear();
        c.enterprise_address.clear();
        c.enterprise_phone.clear();
        c.enterprise_nit.clear();
      });
      return;
    }
    if (kind.module == records::SyncModule::Sale) exec("DELETE FROM sale_items WHERE sale_id = '" + id + "'");
    exec("DELETE FROM " + (kind.local_table.empty() ? kind.plural : kind.local_table) + " WHERE " +
         kind.local_id_column + " = '" + id + "'");
  }

  std::optional<support::FakeResyncLists> lists_;
  std::optional<support::FakeStockLists> stock_lists_;
  std::optional<support::FakeBusinessApi> business_api_;
};

// Whether `seen` holds `value`: an object every member of it (and may hold
// more, as an order's line holds its product's name), an array as many
// elements each holding its own, anything else equal.
bool answer_holds(const nlohmann::json& seen, const nlohmann::json& value) {
  if (value.is_object()) {
    if (!seen.is_object()) return false;
    for (const auto& [member, inner] : value.items()) {
      if (!seen.contains(member) || !answer_holds(seen[member], inner)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    if (!seen.is_array() || seen.size() != value.size()) return false;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!answer_holds(seen[i], value[i])) return false;
    }
    return true;
  }
  return seen == value;
}

// Each member of `full` that `seen` (at `place`) lacks or holds otherwise,
// but those the place leaves out on purpose.
void expect_kept(const nlohmann::json& seen, const nlohmann::json& full, const std::set<std::string>& left_out,
                 const std::string& place) {
  SCOPED_TRACE(place);
  ASSERT_TRUE(seen.is_object()) << "no record: " << seen.dump();
  for (const auto& [member, value] : full.items()) {
    if (left_out.contains(member)) continue;
    EXPECT_TRUE(answer_holds(seen.value(member, nlohmann::json()), value)) << member << " " << value.dump() << " in "
                                                                      << seen.dump();
  }
}

// A member of the answer that `full` does not fill is a field added to the
// record and not to this table: it could be dropped anywhere unseen.
void expect_all_filled(const nlohmann::json& seen, const RoundTripKind& kind) {
  if (!seen.is_object()) return;
  for (const auto& [member, value] : seen.items()) {
    if (member == kind.id_member || kind.full.contains(member) || kind.server_members.contains(member)) continue;
    ADD_FAILURE() << member << " of " << kind.plural << " is answered but not filled here: " << seen.dump();
  }
}

nlohmann::json with_record_id(nlohmann::json record, const std::string& member, const std::string& id) {
  record[member] = id;
  return record;
}

TEST_F(RecordRoundTripTest, EveryFieldOfEveryKindIsKeptEverywhereTheRecordGoes) {
  for (const RoundTripKind& kind : round_trip_kinds()) {
    SCOPED_TRACE(kind.plural);
    for (const std::string& sql : kind.setup) exec(sql);
    const std::string id = kind.plural + "-1";
    const nlohmann::json full = with_record_id(kind.full, kind.id_member, id);

    const nlohmann::json args = kind.create_args ? kind.create_args(full) : nlohmann::json{{"data", full}};
    auto created = call(kind.create_command.empty() ? "create_" + kind.plural : kind.create_command, args);
    ASSERT_TRUE(created.has_value()) << created.error();
    // A recipe's answer is its lines alone.
    if (kind.module != records::SyncModule::Recipe) {
      expect_kept(nlohmann::json::parse(created->dump()), full, kind.not_stored, "the create's answer");
    }
    const nlohmann::json stored = listed(kind, id);
    expect_kept(stored, full, kind.not_stored, "the list");
    if (kind.every_member_filled) expect_all_filled(stored, kind);
    if (kind.read_by_id) {
      auto read = call("get_" + kind.plural + "_by_id", {{"id", id}});
      ASSERT_TRUE(read.has_value()) << read.error();
      expect_kept(nlohmann::json::parse(read->dump()), full, kind.not_stored, "the read by id");
    }

    settle_background_work();
    make_rows_due();
    for (int pass = 0; pass < 3 && outbox_count() > 0; ++pass) ASSERT_TRUE(outbox::drain().has_value());
    const nlohmann::json sent = uploaded(kind, id);
    expect_kept(sent, full, kind.not_stored, "the upload");

    std::set<std::string> not_taken = kind.not_stored;
    not_taken.insert(kind.not_from_server.begin(), kind.not_from_server.end());

    // A record another till made arrives as a remote event, as the server
    // keeps what was sent.
    if (kind.single) forget(kind, id);
    const std::string pulled = kind.plural + "-2";
    nlohmann::json remote = with_record_id(sent.is_object() ? sent : full, kind.id_member, pulled);
    remote.update(kind.server_members);
    records::Event event;
    event.id = "ev-" + pulled;
    event.module = kind.module;
    event.type = kind.remote_type;
    event.created_at = "2026-12-15T10:00:00Z";
    event.data = remote;
    event.seq = 7;
    auto applied = outbox::with_outbox_suppressed([&] { return sync::apply_element_event(event); });
    ASSERT_TRUE(applied.has_value()) << http::command_error_debug_fmt(applied.error());
    expect_kept(listed(kind, pulled), with_record_id(full, kind.id_member, pulled), not_taken, "the pulled event");

    // The full resync stores what the server lists and this till lacks: the
    // record uploaded above, once it is gone here.
    forget(kind, id);
    auto resynced = kind.resync();
    ASSERT_TRUE(resynced.has_value()) << http::command_error_debug_fmt(resynced.error());
    expect_kept(listed(kind, id), full, not_taken, "the full resync");
  }
}

// A stock movement has a shape of its own at each place (the command's
// input, the kardex row, the upload's element, the feed's event) and no
// full resync, which does not read the stock's history: each member is
// followed to the row and to what leaves the till.
TEST_F(RecordRoundTripTest, EveryFieldOfAStockMovementIsKeptFromItsCommandAndFromTheFeed) {
  exec("INSERT INTO ingredients (id, name, stock, unit) VALUES ('i-m', 'Harina', 10, 'kg')");
  const nlohmann::json input = {
      {"ingredientId", "i-m"}, {"type", "in"}, {"quantity", 2.5}, {"unitCost", 1200}, {"note", "compra"}};
  auto recorded = call("create_stock_movements", {{"movements", {input}}});
  ASSERT_TRUE(recorded.has_value()) << recorded.error();

  // The movement's row; its own columns, then its origin's.
  const auto row = [&](const std::string& where) {
    auto c = connect();
    auto rows = c.query_all("SELECT ingredient_id, type, quantity, CAST(unit_cost AS TEXT), note, ref_type, ref_id "
                            "FROM stock_movements WHERE " + where,
                            [](const db::Row& r) {
                              std::string line;
                              for (int i = 0; i < r.column_count(); ++i) {
                                if (i > 0) line += '|';
                                line += r.is_null(i) ? std::string("NULL") : r.text(i);
                              }
                              return line;
                            });
    EXPECT_TRUE(rows.has_value()) << rows.error().text();
    if (!rows || rows->size() != 1) return std::string("not one row");
    return rows->front();
  };
  // A manual movement is marked as the command's own.
  EXPECT_THAT(row("note = 'compra'"), ::testing::StartsWith("i-m|IN|2.5|1200|compra|manual|"));

  auto page = call("get_stock_movements", nlohmann::json::object());
  ASSERT_TRUE(page.has_value()) << page.error();
  const nlohmann::json listed = nlohmann::json::parse(page->dump())["result"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_TRUE(answer_holds(listed[0], {{"ingredientId", "i-m"}, {"type", "IN"}, {"quantity", "2.5"}, {"note", "compra"}}))
      << listed.dump();

  settle_background_work();
  make_rows_due();
  for (int pass = 0; pass < 3 && outbox_count() > 0; ++pass) ASSERT_TRUE(outbox::drain().has_value());
  nlohmann::json sent;
  for (const auto& request : backend_.journal()) {
    if (request.method == "POST" && request.api_path() == "inventory/movements") sent = request.json_body();
  }
  ASSERT_TRUE(sent.is_object() && sent.contains("movements")) << sent.dump();
  EXPECT_TRUE(answer_holds(sent["movements"], nlohmann::json::array({{{"ingredientId", "i-m"},
                                                               {"type", "IN"},
                                                               {"quantity", 2.5},
                                                               {"unitCost", 1200},
                                                               {"note", "compra"}}})))
      << sent.dump();

  // Another till's movement, with every member the feed gives one.
  records::Event event;
  event.id = "ev-m";
  event.module = records::SyncModule::StockMovement;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00Z";
  event.data = {{"ingredientId", "i-m"}, {"type", "WASTE"}, {"quantity", -1.5}, {"unitCost", 900},
                {"refType", "waste_report"}, {"refId", "r-1"}, {"note", "merma"}};
  event.seq = 7;
  auto applied = outbox::with_outbox_suppressed([&] { return sync::apply_element_event(event); });
  ASSERT_TRUE(applied.has_value()) << http::command_error_debug_fmt(applied.error());
  EXPECT_EQ(row("note = 'merma'"), "i-m|WASTE|-1.5|900|merma|waste_report|r-1");
}

}  // namespace
}  // namespace belmo::commands
