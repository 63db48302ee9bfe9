// An ingredient's stock on a till that shares the business with others, as
// `belmo --headless` keeps it against the fake backend: whatever order the
// changes reached this till in, the stock ends as the server's order of them
// makes it. The backend's log numbers every change and names the till that
// wrote it; this till's own writes enter it as they reach the backend.
#include "headless_child.hpp"

#include "db/connection.hpp"
#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_server_model.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kStockBusiness = "biz-1";

// A stock movement another till recorded, as the feed serves it.
json movement_elsewhere(const std::string& event_id, json data) {
  json event = {{"id", event_id}, {"module", "STOCK_MOVEMENT"}, {"type", "CREATE"}, {"data", std::move(data)},
                {"createdAt", "2026-12-15T10:00:00+00:00"}};
  return support::FakeSyncApi::other_till(event);
}

class StockOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(support::TempAppDir::Options{});
    feed_.feed_writes(resources_);
    child_ = std::make_unique<HeadlessChild>(app_->root().string(), std::map<std::string, std::string>{
                                                                         {"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*child_, kStockBusiness);
    sign_in(*child_, kStockBusiness);
  }

  void TearDown() override {
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(), 0);
  }

  fs::path database() const { return app_->app_dir() / "businesses" / kStockBusiness / "database.sqlite"; }

  json ok(const std::string& cmd, json args) {
    const json answer = ask_command(*child_, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump() << "\n" << child_->console();
    return answer.value("ok", json());
  }

  double stock() { return sql_number(database(), "SELECT stock FROM ingredients WHERE id = '" + ingredient_ + "'"); }
  double queued() { return sql_number(database(), "SELECT COUNT(*) FROM outbox"); }

  // Asks for the product list, which pulls in the background, until the
  // stock reads `expected`.
  bool stock_becomes(double expected, std::chrono::milliseconds within = 10s) {
    return support::eventually(
        [&] {
          if (stock() == expected) return true;
          ask_command(*child_, "get_products", json::object());
          std::this_thread::sleep_for(100ms);
          return stock() == expected;
        },
        within);
  }

  // An ingredient with `stock`, on the backend too, and the feed read to
  // its end, so that the next write's reply follows the cursor.
  void make_ingredient(double starting) {
    const json made = ok("create_ingredients", {{"data",
                                                 {{"name", "Leche"},
                                                  {"stock", starting},
                                                  {"criticalStock", 1},
                                                  {"stokeable", true},
                                                  {"unit", "l"}}}});
    ingredient_ = made.value("id", "");
    ASSERT_FALSE(ingredient_.empty());
    ASSERT_TRUE(support::eventually([&] { return queued() == 0; })) << child_->console();
  }

  void count(double set_to) {
    ok("create_stock_movements", {{"movements", {{{"ingredientId", ingredient_}, {"type", "adjust"}, {"setTo", set_to}}}}});
  }

  void move(double quantity) {
    ok("create_stock_movements",
       {{"movements", {{{"ingredientId", ingredient_}, {"type", quantity < 0 ? "out" : "in"}, {"quantity", quantity}}}}});
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::optional<support::TempAppDir> app_;
  std::unique_ptr<HeadlessChild> child_;
  std::string ingredient_;
};

// This till counts 80 while another till's change of the ingredient reaches
// the backend first and this till pulls it before the count's reply comes
// back: the server's order is the other change, then the count, so the count
// governs, whatever kind of change came before it.
TEST_F(StockOrderTest, AnOwnCountGovernsAChangeTheServerOrderedBeforeIt) {
  struct Case {
    const char* what;
    json data;
  };
  make_ingredient(100);
  const std::vector<Case> cases = {
      {"a manual entry", {{"type", "IN"}, {"quantity", 5}, {"refType", "manual"}, {"refId", "m-other"}}},
      {"a purchase", {{"type", "IN"}, {"quantity", 7}, {"refType", "purchase"}, {"refId", "e-other"}}},
  };
  double counted = 80;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json data = c.data;
    data["ingredientId"] = ingredient_;
    // The count's request waits at the backend until the other change is in
    // its log and this till has pulled it.
    backend_.script("POST", "inventory/movements").delay(1500ms).once();
    count(counted);
    const std::string event_id = "ev-other-" + std::to_string(++n);
    feed_.append(kStockBusiness, movement_elsewhere(event_id, data));
    ASSERT_TRUE(support::eventually([&] {
      ask_command(*child_, "get_products", json::object());
      return sql_number(database(), "SELECT COUNT(*) FROM applied_events WHERE event_id = '" + event_id + "'") == 1;
    })) << "the pull applies the other change before the count's reply comes back\n" << child_->console();
    ASSERT_GT(queued(), 0) << "the count's upload has not settled yet";
    ASSERT_TRUE(support::eventually([&] { return queued() == 0; }, 15s)) << child_->console();
    EXPECT_TRUE(stock_becomes(counted)) << "the count comes after it in the server's order: " << stock() << "\n"
                                        << child_->console();
    counted -= 10;
  }
}

// A movement recorded after a count goes up after it, however long the
// count's request takes: the server's order is the count, then the
// movement, and the movement counts.
TEST_F(StockOrderTest, AnOwnMovementMadeAfterAnOwnCountReachesTheServerAfterIt) {
  make_ingredient(50);
  // The count's request waits at the backend; the movement's would not.
  backend_.script("POST", "inventory/movements").delay(1500ms).once();
  count(60);
  ASSERT_TRUE(backend_.wait_for("POST", "inventory/movements", 1));
  move(10);
  ASSERT_TRUE(support::eventually([&] { return queued() == 0; }, 30s)) << child_->console();
  EXPECT_TRUE(stock_becomes(70)) << stock() << "\n" << child_->console();
}

// Another till's sale reaches the server, then another till's count that was
// made before the sale but received after it: the server took the sale out
// of the count's effective stock, and this till, pulling both, deducts the
// sale once.
TEST_F(StockOrderTest, ASaleTheServerHadWhenItReceivedACountIsNotDeductedAgain) {
  make_ingredient(100);
  ok("create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  ok("save_recipe", {{"productId", "p1"}, {"components", {{{"ingredientId", ingredient_}, {"quantity", 1}}}}});
  ASSERT_TRUE(support::eventually([&] { return queued() == 0; })) << child_->console();
  json sale = {{"id", "s-other"},
               {"items", {{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 1500}, {"quantity", 1}}}},
               {"destination", "Llevar"},
               {"paymentMethod", 0},
               {"createdAt", "2026-12-15T10:05:00Z"}};
  feed_.append(kStockBusiness, support::FakeSyncApi::other_till(
                                   {{"id", "ev-sale"}, {"module", "SALE"}, {"type", "CREATE"}, {"data", sale}}));
  feed_.append(kStockBusiness, movement_elsewhere("ev-count", {{"ingredientId", ingredient_},
                                                               {"type", "ADJUST"},
                                                               {"quantity", -51},
                                                               {"setTo", 50},
                                                               {"countedAt", "2026-12-15T10:00:00Z"},
                                                               {"receivedAt", "2026-12-15T10:10:00Z"},
                                                               {"effectiveStock", 49},
                                                               {"refType", "manual"},
                                                               {"refId", "count-other"}}));
  ASSERT_TRUE(support::eventually([&] {
    ask_command(*child_, "get_products", json::object());
    return sql_number(database(), "SELECT COUNT(*) FROM applied_events WHERE event_id = 'ev-count'") == 1;
  })) << child_->console();
  EXPECT_EQ(stock(), 49) << child_->console();
}

// One till against the fake backend as the server behaves: it returns a
// voided sale's stock as movements inside the void's own range.
class ServerStockTest : public ::testing::Test {
 protected:
  struct Till {
    std::unique_ptr<HeadlessChild> child;
    fs::path root;
    fs::path database() const { return root / "businesses" / kStockBusiness / "database.sqlite"; }
  };

  Till start() {
    auto& app = apps_.emplace_back(support::TempAppDir::Options{});
    Till till;
    till.root = app.app_dir();
    till.child = std::make_unique<HeadlessChild>(
        app.root().string(), std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*till.child, kStockBusiness);
    sign_in(*till.child, kStockBusiness);
    return till;
  }

  static json ok(Till& till, const std::string& cmd, json args) {
    const json answer = ask_command(*till.child, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump() << "\n" << till.child->console();
    return answer.value("ok", json());
  }
  static double customer_here(const Till& till) {
    return sql_number(till.database(), "SELECT COUNT(*) FROM customers WHERE id = 'cu1'");
  }
  // Another till creates customer cu1; this till, which has not pulled it,
  // deletes it. The delete reaches the server, its reply does not, and its
  // next attempts fail until the pull has brought the creation here.
  void delete_behind_its_create(Till& till) {
    backend_.with_state(kStockBusiness, [](support::BusinessState& state) {
      state.upsert("customers", "cu1", {{"id", "cu1"}, {"name", "Ana"}});
    });
    // Until the delete is made here, this till's pulls do not get the
    // creation: on a busy machine one can come at any moment (the one its
    // notice channel's connection asks for, the one the append's own notice
    // sets off) and would bring the customer before it is deleted.
    feed_.hold_back(kStockBusiness);
    feed_.append(kStockBusiness, support::FakeSyncApi::other_till({{"id", "ev-customer"},
                                                                   {"module", "CUSTOMER"},
                                                                   {"type", "CREATE"},
                                                                   {"data", {{"id", "cu1"}, {"name", "Ana"}}}}));
    backend_.script("DELETE", "customers/cu1").drop_after_route().once();
    backend_.script("DELETE", "customers/cu1").drop_connection().persistent();
    ok(till, "delete_customers", {{"id", "cu1"}});
    feed_.release(kStockBusiness);
    ASSERT_TRUE(
        support::eventually([&] { return !resources_.record(kStockBusiness, "customers", "cu1").has_value(); }))
        << till.child->console();
    ASSERT_TRUE(pulls_until(till, [&] { return customer_here(till) == 1; })) << till.child->console();
  }
  static double queued(const Till& till) { return sql_number(till.database(), "SELECT COUNT(*) FROM outbox"); }
  static bool settles(Till& till) {
    return support::eventually([&] { return queued(till) == 0; }, 15s);
  }
  // Asks for pulls until the queue is empty: a row failed by the network
  // goes up again at the server's first answer after the failures, which a
  // pull brings, instead of at the end of its backoff.
  static bool settles_while_pulling(Till& till) {
    return support::eventually(
        [&] {
          ask_command(*till.child, "get_products", json::object());
          std::this_thread::sleep_for(200ms);
          return queued(till) == 0;
        },
        90s);
  }
  // Pulls (the product list asks for one) until `done` holds.
  static bool pulls_until(Till& till, const std::function<bool()>& done) {
    return support::eventually(
        [&] {
          ask_command(*till.child, "get_products", json::object());
          std::this_thread::sleep_for(100ms);
          return done();
        },
        15s);
  }

  // An ingredient of 100 and "p1", which takes 5 of it.
  std::string stock_and_product(Till& till) {
    const json made = ok(till, "create_ingredients", {{"data",
                                                       {{"name", "Leche"},
                                                        {"stock", 100},
                                                        {"criticalStock", 1},
                                                        {"stokeable", true},
                                                        {"unit", "l"}}}});
    const std::string ingredient = made.value("id", "");
    ok(till, "create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
    ok(till, "save_recipe", {{"productId", "p1"}, {"components", {{{"ingredientId", ingredient}, {"quantity", 5}}}}});
    EXPECT_TRUE(settles(till)) << till.child->console();
    return ingredient;
  }

  static double stock_of(const Till& till, const std::string& ingredient) {
    return sql_number(till.database(), "SELECT stock FROM ingredients WHERE id = '" + ingredient + "'");
  }

  // What the pull did with this till's own delete as the server took it,
  // which came with the creation: left it (the delete still waits here) or,
  // as when the delete's direct attempt was in flight, deferred it. The
  // till is stopped: its database is made to hold the one or the other.
  enum class Echo { Skipped, Deferred };
  void leave_echo(const Till& till, Echo echo) {
    auto db = db::Connection::open(till.database().string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("DELETE FROM remote_deferred WHERE entity = 'customer' AND entity_id = 'cu1'"));
    if (echo == Echo::Deferred) {
      ASSERT_TRUE(db->execute("INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
                              "VALUES ('customer', 'cu1', 'ev-own-delete', '\"cu1\"', '2026-12-15T10:00:00+00:00')"));
    }
  }

  // The till ends as in a power cut right after the delete settled and
  // before it looked at the record again: once restarted, the customer goes
  // here too.
  void power_cut_after_the_delete_settles(Echo echo) {
    Till till = start();
    stock_and_product(till);
    delete_behind_its_create(till);
    if (HasFatalFailure()) return;
    const auto customers_here = [&] { return customer_here(till); };
    till.child->close_input();
    ASSERT_EQ(till.child->wait_exit(), 0);
    leave_echo(till, echo);
    if (HasFatalFailure()) return;
    backend_.clear_scripts();
    // The next session sends the delete at once, and ends the moment it
    // has settled.
    const std::string root = apps_.back().root().string();
    till.child = std::make_unique<HeadlessChild>(
        root, std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()},
                                                 {"BELMO_KILL_POINT", "drain-before-follow-up"}});
    // The session sets the drain off at once, and on a busy machine the till
    // can reach the kill point before it has written the sign-in's answer:
    // what is checked is the queue and the end.
    send_sign_in(*till.child, kStockBusiness);
    ASSERT_TRUE(support::eventually([&] { return queued(till) == 0; }, 30s)) << till.child->console();
    ASSERT_EQ(till.child->wait_exit(10s), 137) << till.child->console();
    ASSERT_EQ(customers_here(), 1) << till.child->console();
    till.child = std::make_unique<HeadlessChild>(
        root, std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    sign_in(*till.child, kStockBusiness);
    EXPECT_TRUE(pulls_until(till, [&] { return customers_here() == 0; })) << till.child->console();
    till.child->close_input();
    EXPECT_EQ(till.child->wait_exit(), 0);
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  support::FakeServerModel model_{backend_, resources_, feed_};
  std::deque<support::TempAppDir> apps_;
};

// A sale voided on the till that made it, the same day, with its stock left
// to the server: the server's return comes inside the void's own reply, and
// this till gets it back all the same.
TEST_F(ServerStockTest, TheVoidingTillGetsItsOwnVoidsStockBack) {
  Till till = start();
  const std::string ingredient = stock_and_product(till);
  ok(till, "create_sale", {{"sale", {{"id", "s1"}, {"items", {{{"productId", "p1"}, {"quantity", 1},
                                                               {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                                     {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  ASSERT_TRUE(settles(till)) << till.child->console();
  ASSERT_EQ(stock_of(till, ingredient), 95);
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 95);

  ok(till, "delete_sale", {{"saleId", "s1"}});
  ASSERT_TRUE(settles(till)) << till.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 100) << "the server gave the stock back";
  EXPECT_TRUE(pulls_until(till, [&] { return stock_of(till, ingredient) == 100; }))
      << stock_of(till, ingredient) << "\n" << till.child->console();
  till.child->close_input();
  EXPECT_EQ(till.child->wait_exit(), 0);
}

// Till B voids a sale of till A that it has not pulled yet: the void is
// queued all the same and the server takes it. When B then pulls A's sale,
// the sale is voided on B too, with its stock back, as on the server.
TEST_F(ServerStockTest, ASaleVoidedBeforeItArrivedIsVoidedWhenItDoes) {
  Till a = start();
  const std::string ingredient = stock_and_product(a);
  Till b = start();
  ASSERT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 100; })) << b.child->console();

  // B pulls nothing for now.
  backend_.script("GET", "sync").status(503).json({{"message", "en mantenimiento"}}).persistent();
  ok(a, "create_sale", {{"sale", {{"id", "s-a"}, {"items", {{{"productId", "p1"}, {"quantity", 1},
                                                              {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                                  {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  ASSERT_TRUE(settles(a)) << a.child->console();
  ok(b, "delete_sale", {{"saleId", "s-a"}});
  ASSERT_TRUE(settles(b)) << b.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 100) << "voided on the server";

  backend_.clear_scripts();
  EXPECT_TRUE(pulls_until(b, [&] {
    return sql_number(b.database(), "SELECT status FROM sales WHERE id = 's-a'") == 0 && stock_of(b, ingredient) == 100;
  })) << "status " << sql_number(b.database(), "SELECT status FROM sales WHERE id = 's-a'") << ", stock "
      << stock_of(b, ingredient) << "\n" << b.child->console();
  // B, started last, holds a copy of A's input: it ends first.
  b.child->close_input();
  EXPECT_EQ(b.child->wait_exit(), 0);
  a.child->close_input();
  EXPECT_EQ(a.child->wait_exit(), 0);
}

// Till A makes and voids a sale that till B has not pulled; B, offline,
// voids it too, and its void is still waiting to go up when B pulls A's
// sale and A's void. The sale ends voided on B, with its stock back once,
// as on the server.
TEST_F(ServerStockTest, TheServersVoidOfASaleThisTillVoidedBeforeItArrivedIsNotHeldBack) {
  Till a = start();
  const std::string ingredient = stock_and_product(a);
  Till b = start();
  ASSERT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 100; })) << b.child->console();

  backend_.script("GET", "sync").status(503).json({{"message", "en mantenimiento"}}).persistent();
  ok(a, "create_sale", {{"sale", {{"id", "s-a"}, {"items", {{{"productId", "p1"}, {"quantity", 1},
                                                              {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                                  {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  ASSERT_TRUE(settles(a)) << a.child->console();
  ok(a, "delete_sale", {{"saleId", "s-a"}});
  ASSERT_TRUE(settles(a)) << a.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 100) << "voided on the server";

  auto refuse_voids = [&] {
    backend_.script("DELETE", "sales/s-a").drop_connection().persistent();
  };
  refuse_voids();
  ok(b, "delete_sale", {{"saleId", "s-a"}});
  backend_.clear_scripts();
  refuse_voids();
  EXPECT_TRUE(pulls_until(b, [&] {
    return sql_number(b.database(), "SELECT status FROM sales WHERE id = 's-a'") == 0 && stock_of(b, ingredient) == 100;
  })) << "status " << sql_number(b.database(), "SELECT status FROM sales WHERE id = 's-a'") << ", stock "
      << stock_of(b, ingredient) << "\n" << b.child->console();

  // B's void went to its backoff while the link refused it, each failure
  // doubling the wait (on a slow machine, past the test's patience). The
  // first answer of the server after those failures sends it again at once:
  // the pulls asked for here bring that answer.
  backend_.clear_scripts();
  ASSERT_TRUE(settles_while_pulling(b)) << b.child->console();
  EXPECT_EQ(sql_number(b.database(), "SELECT status FROM sales WHERE id = 's-a'"), 0);
  EXPECT_EQ(stock_of(b, ingredient), 100);
  b.child->close_input();
  EXPECT_EQ(b.child->wait_exit(), 0);
  a.child->close_input();
  EXPECT_EQ(a.child->wait_exit(), 0);
}

// Till B sells while till A's change of the recipe is on the server but not
// yet pulled by B, and then with a change of its own that has not reached
// the server yet: each time the server deducts by the recipe it had when it
// took the sale, and so does B once the sale has its place.
TEST_F(ServerStockTest, ASaleDeductsByTheRecipeTheServerHadWhenItTookIt) {
  Till a = start();
  const std::string ingredient = stock_and_product(a);
  Till b = start();
  auto takes = [&](Till& till, double quantity) {
    ok(till, "save_recipe",
       {{"productId", "p1"}, {"components", {{{"ingredientId", ingredient}, {"quantity", quantity}}}}});
  };
  auto sell = [&](Till& till, const std::string& id) {
    ok(till, "create_sale", {{"sale", {{"id", id}, {"items", {{{"productId", "p1"}, {"quantity", 1},
                                                               {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                                       {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  };
  auto recipe_of = [](const Till& till) {
    return sql_number(till.database(), "SELECT COALESCE(SUM(quantity), 0) FROM recipes WHERE product_id = 'p1'");
  };
  ASSERT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 100 && recipe_of(b) == 5; }))
      << b.child->console();

  // A's recipe takes 2 from now on; B, which pulls nothing, still has 5.
  backend_.script("GET", "sync").status(503).json({{"message", "en mantenimiento"}}).persistent();
  takes(a, 2);
  ASSERT_TRUE(settles(a)) << a.child->console();
  sell(b, "s1");
  ASSERT_TRUE(settles(b)) << b.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 98) << "the server took 2";
  backend_.clear_scripts();
  EXPECT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 98 && recipe_of(b) == 2; }))
      << stock_of(b, ingredient) << "\n" << b.child->console();

  // B's recipe takes 3 from now on, but its change waits at the backend
  // while the sale goes up: the server takes 2 for it, by the recipe it
  // still has.
  backend_.script("PUT", "inventory/recipes/p1").delay(2000ms).once();
  takes(b, 3);
  sell(b, "s2");
  ASSERT_TRUE(settles(b)) << b.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 96) << b.child->console();
  EXPECT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 96; }))
      << stock_of(b, ingredient) << "\n" << b.child->console();
  EXPECT_TRUE(pulls_until(a, [&] { return stock_of(a, ingredient) == 96 && recipe_of(a) == 3; }))
      << stock_of(a, ingredient) << "\n" << a.child->console();
  EXPECT_EQ(recipe_of(b), 3);
  b.child->close_input();
  EXPECT_EQ(b.child->wait_exit(), 0);
  a.child->close_input();
  EXPECT_EQ(a.child->wait_exit(), 0);
}

// This till deletes a customer that another till created and that it has
// not pulled yet; the server takes the delete, but its reply is lost. The
// pull then brings the creation while the delete waits to go up again: once
// it has (the server, which has the customer no more, writes nothing new),
// the customer is gone here too, as on the server.
TEST_F(ServerStockTest, ADeleteWhoseReplyWasLostLeavesTheRecordGoneAfterTheCreateItFollows) {
  Till till = start();
  stock_and_product(till);
  delete_behind_its_create(till);
  if (HasFatalFailure()) return;
  const auto customers_here = [&] { return customer_here(till); };
  backend_.clear_scripts();
  // The pulls' replies are the server's first answers after the failures:
  // the delete goes up again at once.
  ASSERT_TRUE(settles_while_pulling(till)) << till.child->console();
  EXPECT_TRUE(pulls_until(till, [&] { return customers_here() == 0; })) << till.child->console();
  till.child->close_input();
  EXPECT_EQ(till.child->wait_exit(), 0);
}

// The same, but the till ends as in a power cut right after the delete
// settled and before it looked at the record again: once restarted, it
// removes the customer all the same, whatever the pull had done with the
// delete's own echo.
TEST_F(ServerStockTest, ADeleteSettledJustBeforeAPowerCutStillLeavesTheRecordGone) {
  power_cut_after_the_delete_settles(Echo::Skipped);
}

TEST_F(ServerStockTest, ADeleteSettledJustBeforeAPowerCutLeavesTheRecordGoneThoughItsEchoWasDeferred) {
  power_cut_after_the_delete_settles(Echo::Deferred);
}

// Till A's sale reaches the server, which deducts it, but the reply is
// lost and the upload keeps failing; till B counts the ingredient after the
// sale was made, and A pulls the count while its sale still waits; then A
// voids the sale. The server gives the sale's stock back after the count,
// and so does A.
TEST_F(ServerStockTest, ASaleTheServerTookBeforeACountGivesItsStockBackWhenVoided) {
  Till a = start();
  const std::string ingredient = stock_and_product(a);
  Till b = start();
  ASSERT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 100; })) << b.child->console();

  // Whichever way the sale goes up first (its own push or the drain's
  // batch) the server takes it and the reply is lost; then every attempt
  // fails (the server would only answer it as a duplicate).
  for (const char* route : {"sales", "sales/batch"}) {
    backend_.script("POST", route).drop_after_route().once();
    backend_.script("POST", route).drop_connection().persistent();
  }
  ok(a, "create_sale", {{"sale", {{"id", "s1"}, {"items", {{{"productId", "p1"}, {"quantity", 1},
                                                            {"productUnitPrice", 1500}, {"productName", "Café"}}}},
                                  {"destination", "Llevar"}, {"paymentMethod", 0}}}});
  ASSERT_TRUE(support::eventually([&] { return model_.stock(kStockBusiness)[ingredient] == 95; }, 15s))
      << a.child->console();
  std::this_thread::sleep_for(50ms);  // the count comes after the sale was made
  ok(b, "create_stock_movements",
     {{"movements", {{{"ingredientId", ingredient}, {"type", "adjust"}, {"setTo", 90}}}}});
  ASSERT_TRUE(settles(b)) << b.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 90);
  ASSERT_TRUE(pulls_until(a, [&] { return stock_of(a, ingredient) == 90; })) << a.child->console();
  ok(a, "delete_sale", {{"saleId", "s1"}});

  backend_.clear_scripts();
  ASSERT_TRUE(settles_while_pulling(a)) << a.child->console();
  ASSERT_EQ(model_.stock(kStockBusiness)[ingredient], 95) << "the server gave the sale's 5 back after the count";
  EXPECT_TRUE(pulls_until(a, [&] { return stock_of(a, ingredient) == 95; }))
      << stock_of(a, ingredient) << "\n" << a.child->console();
  EXPECT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 95; })) << stock_of(b, ingredient);
  b.child->close_input();
  EXPECT_EQ(b.child->wait_exit(), 0);
  a.child->close_input();
  EXPECT_EQ(a.child->wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
