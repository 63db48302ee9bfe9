// Uploads through `belmo --headless` against the fake backend, where what is
// sent depends on ids and refusals: ids that can never be one path segment
// are refused at the create, rows stored with one before die unsent (and a
// void that could not be sent is not shown as the server's refusal), and a
// sale refused alone as an order already charged ends as the batch ends it.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "db/row.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kIdsBusiness = "biz-1";

json sale_with_id(const std::string& id) {
  json args = coffee_sale_args(1);
  args["sale"]["id"] = id;
  return args;
}

// The texts of one column of `sql`'s rows, read on a connection of its own.
std::vector<std::string> sql_texts(const fs::path& database, const std::string& sql) {
  auto db = db::Connection::open(database.string());
  if (!db) return {};
  auto rows = db->query_all(sql, [](const db::Row& r) { return r.text(0); });
  return rows ? *rows : std::vector<std::string>{};
}

// A till of its own application folder against one fake backend.
class UploadIdsHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override {
    child_.reset();
    app_.reset();
  }

  fs::path folder() const { return app_->app_dir() / "businesses" / kIdsBusiness; }
  fs::path database() const { return folder() / "database.sqlite"; }
  fs::path errors() const { return folder() / "errors.sqlite"; }

  HeadlessChild& start() {
    child_ = std::make_unique<HeadlessChild>(app_->root().string(),
                                             std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*child_, kIdsBusiness);
    return *child_;
  }

  void stop() {
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(), 0);
    child_.reset();
  }

  json ask(const std::string& cmd, json args) { return ask_command(*child_, cmd, std::move(args)); }

  json ok(const std::string& cmd, json args) {
    json answer = ask(cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json());
  }

  bool queue_empty_eventually() {
    return support::eventually([&] { return sql_number(database(), "SELECT COUNT(*) FROM outbox") == 0; }, 40s);
  }

  // Reads what the till printed until it is quiet for `quiet`.
  void pump(std::chrono::milliseconds quiet = 100ms) {
    while (child_->next_line(quiet)) {
    }
  }

  // The payloads of the events `name` the till printed so far.
  std::vector<json> events(const std::string& name) {
    pump();
    std::vector<json> out;
    for (const json& line : child_->lines()) {
      if (line.is_object() && line.value("event", "") == name) out.push_back(line.value("payload", json()));
    }
    return out;
  }

  std::optional<support::TempAppDir> app_;
  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  std::unique_ptr<HeadlessChild> child_;
};

TEST_F(UploadIdsHeadlessTest, TheCreatesRefuseDotIdsAsAnArgumentAndStoreNothing) {
  start();
  seed_coffee_product(database());
  struct Case {
    const char* cmd;
    const char* key;
    json args;  // the arguments, with "@" where the id goes
  };
  const std::vector<Case> cases = {
      {"create_sale", "sale", sale_with_id("@")},
      {"create_products", "data", {{"data", {{"id", "@"}, {"name", "Té"}, {"price", 900}}}}},
      {"create_categories", "data", {{"data", {{"id", "@"}, {"name", "Bebidas"}}}}},
      {"create_customers", "data", {{"data", {{"id", "@"}, {"name", "Ana"}}}}},
      {"create_suppliers", "data", {{"data", {{"id", "@"}, {"name", "Lácteos"}}}}},
      {"create_zones", "data", {{"data", {{"id", "@"}, {"name", "Terraza"}}}}},
      {"create_expenses", "data",
       {{"data", {{"id", "@"}, {"amount", 5000}, {"date", "2026-12-15"}, {"category", "utilities"}}}}},
      {"create_ingredients", "data",
       {{"data", {{"id", "@"}, {"name", "Leche"}, {"stock", 4}, {"criticalStock", 1}, {"stokeable", true}, {"unit", "l"}}}}},
      {"create_orders", "data",
       {{"data",
         {{"id", "@"},
          {"items", {{{"productId", "p1"}, {"quantity", 1}, {"destination", "Mesa"}}}},
          {"destination", "Mesa"}}}}},
  };
  for (const Case& c : cases) {
    for (const std::string id : {".", ".."}) {
      std::string text = c.args.dump();
      text.replace(text.find("\"@\""), 3, json(id).dump());
      const json answer = ask(c.cmd, json::parse(text));
      ASSERT_TRUE(answer.contains("error")) << c.cmd << " " << id << ": " << answer.dump();
      const std::string prefix = fmt::format("invalid args `{}` for command `{}`: ", c.key, c.cmd);
      EXPECT_TRUE(answer["error"].is_string() && answer["error"].get<std::string>().starts_with(prefix))
          << c.cmd << " " << id << ": " << answer.dump();
    }
  }
  // An id that merely holds dots is an id like any other.
  EXPECT_EQ(ok("create_customers", {{"data", {{"id", "..c"}, {"name", "Ana"}}}}).value("id", ""), "..c");
  EXPECT_EQ(sql_texts(database(), "SELECT entity || ' ' || entity_id FROM outbox"),
            std::vector<std::string>{"customer ..c"});
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM sales"), 0);
  stop();
}

// Rows stored before the ids were checked: a sale "." voided while the till
// is online (its direct attempt), a sale ".." voided offline (the drain), and
// a customer "." changed online. None can be sent; each says so, and none is
// presented as a refusal of the server.
TEST_F(UploadIdsHeadlessTest, RowsOfStoredDotIdsDieUnsentAndTheirVoidsAreNotTheServersRefusal) {
  start();
  seed_coffee_product(database());
  sign_in(*child_, kIdsBusiness);
  ok("create_sale", sale_with_id("s-one"));
  ok("create_sale", sale_with_id("s-two"));
  ok("create_customers", {{"data", {{"id", "c-one"}, {"name", "Ana"}}}});
  ASSERT_TRUE(queue_empty_eventually()) << child_->console();
  stop();
  {
    auto db = db::Connection::open(database().string());
    ASSERT_TRUE(db);
    // The items follow their sale to its new id.
    ASSERT_TRUE(db->execute("PRAGMA foreign_keys = OFF"));
    const std::vector<std::string> tables =
        sql_texts(database(),
                  "SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' AND "
                  "p.name = 'sale_id'");
    ASSERT_FALSE(tables.empty());
    for (const auto& [from, to] : std::map<std::string, std::string>{{"s-one", "."}, {"s-two", ".."}}) {
      auto renamed = db->execute_with("UPDATE sales SET id = ? WHERE id = ?", to, from);
      ASSERT_TRUE(renamed && *renamed == 1) << (renamed ? "no row" : renamed.error().text());
      for (const std::string& table : tables) {
        auto moved = db->execute_with("UPDATE " + table + " SET sale_id = ? WHERE sale_id = ?", to, from);
        ASSERT_TRUE(moved) << table << ": " << moved.error().text();
      }
    }
    ASSERT_TRUE(db->execute("UPDATE customers SET id = '.' WHERE id = 'c-one'"));
  }
  backend_.clear_journal();

  start();
  // Offline: the void of ".." waits in the queue for the drain.
  ok("delete_sale", {{"saleId", ".."}});
  EXPECT_EQ(sql_number(database(), "SELECT status FROM sales WHERE id = '..'"), 0);
  sign_in_later(*child_, database(), kIdsBusiness);
  ok("delete_sale", {{"saleId", "."}});
  ok("update_customers", {{"id", "."}, {"data", {{"id", "."}, {"name", "Ana María"}}}});

  ASSERT_TRUE(support::eventually([&] { return events("sale-void-reverted").size() >= 2; }, 30s)) << child_->console();
  std::map<std::string, std::string> messages;
  for (const json& payload : events("sale-void-reverted")) messages[payload.value("saleId", "")] = payload.value("message", "");
  ASSERT_EQ(messages.size(), 2u) << child_->console();
  for (const auto& names : child_->event_member_names("sale-void-reverted")) {
    EXPECT_EQ(names, (std::vector<std::string>{"saleId", "message"}));
  }
  for (const std::string id : {".", ".."}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(sql_number(database(), "SELECT status FROM sales WHERE id = '" + id + "'"), 1);
    EXPECT_EQ(messages[id].find("El servidor"), std::string::npos) << messages[id];
    EXPECT_NE(messages[id].find("no se envió"), std::string::npos) << messages[id];
    EXPECT_NE(messages[id].find("La venta vuelve a estar activa."), std::string::npos) << messages[id];
  }
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL") == 1; }, 30s))
      << child_->console();
  const std::vector<std::string> dead = sql_texts(database(), "SELECT entity || ' ' || entity_id || ' ' || op || ': ' || "
                                                              "last_error FROM outbox WHERE dead_at IS NOT NULL");
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_TRUE(dead[0].starts_with("customer . update: ")) << dead[0];
  EXPECT_NE(dead[0].find("no se envió"), std::string::npos) << dead[0];
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL"), 0);

  const std::vector<std::string> logged =
      sql_texts(errors(), "SELECT message FROM error_log WHERE entity_id IN ('.', '..') ORDER BY id");
  EXPECT_GE(logged.size(), 3u);
  for (const std::string& message : logged) {
    EXPECT_EQ(message.find("rechazad"), std::string::npos) << message;
    EXPECT_NE(message.find("no se envió"), std::string::npos) << message;
  }
  for (const auto& request : backend_.journal()) {
    EXPECT_TRUE(request.method == "POST" || request.method == "GET") << request.method << " " << request.target;
  }
  stop();
}

// A sale sent alone (the batch route missing: the direct push and the
// drain's fallback both POST "sales") refused with 409 "ORDER_ALREADY_CHARGED"
// dies with its reason, its dropped copy recorded and the user told once.
TEST_F(UploadIdsHeadlessTest, ASaleRefusedAloneAsAlreadyChargedEndsAsInTheBatch) {
  backend_.script("POST", "sales/batch").status(404).json({{"message", "no existe"}}).persistent();
  start();
  seed_coffee_product(database());
  resources_.reject_sale("order-A1", "La orden ya fue cobrada en otra caja", "ORDER_ALREADY_CHARGED");
  resources_.reject_sale("order-B2", "La orden ya fue cobrada en otra caja", "ORDER_ALREADY_CHARGED");
  ok("create_sale", sale_with_id("order-B2"));
  sign_in_later(*child_, database(), kIdsBusiness);
  ok("create_sale", sale_with_id("order-A1"));

  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL") == 2; }, 40s))
      << child_->console();
  // Time for a second notice, were one to come.
  pump(1s);
  for (const std::string id : {"order-A1", "order-B2"}) {
    SCOPED_TRACE(id);
    const std::vector<std::string> reason =
        sql_texts(database(), "SELECT last_error FROM outbox WHERE entity = 'sale' AND op = 'create' AND entity_id = '" +
                                  id + "' AND dead_at IS NOT NULL");
    ASSERT_EQ(reason.size(), 1u);
    EXPECT_NE(reason[0].find("ORDER_ALREADY_CHARGED: La orden ya fue cobrada en otra caja"), std::string::npos)
        << reason[0];
    EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = '" + id + "'"), 1);
    EXPECT_EQ(sql_number(database(), "SELECT synced_at IS NULL FROM sales WHERE id = '" + id + "'"), 1);
    int told = 0;
    for (const json& payload : events("sale-duplicate-dropped")) {
      if (payload.dump().find(id) != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1) << child_->console();
    for (const auto& names : child_->event_member_names("sale-duplicate-dropped")) {
      EXPECT_EQ(names, (std::vector<std::string>{"saleId", "orderId", "message", "businessId"}));
    }
    EXPECT_EQ(resources_.sale_recorded_count(kIdsBusiness, id), 0);
  }
  EXPECT_TRUE(backend_.requests("POST", "sales").size() >= 2u);
  stop();
}

}  // namespace
}  // namespace belmo::app::test
