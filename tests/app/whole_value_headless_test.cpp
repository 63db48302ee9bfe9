// Two tills of one business (`belmo --headless` each, folders of their
// own) change the same recipe, the company's settings or one open order,
// against the fake backend, whose feed records every write with the device
// that made it. The server's order puts the first till's change before the
// second's, while the second till meets the first's change only after its
// own: it pulls it later, or pulls it while its own write is still on its
// way, so that its own write's reply steps the cursor right over its own
// event. Every till ends with what the server holds.
#include "headless_child.hpp"

#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "biz-1";

// One till: its folder, its process and the device id it writes with.
struct ValueTill {
  support::TempAppDir app{support::TempAppDir::Options{}};
  std::unique_ptr<HeadlessChild> child;
  std::string device;

  fs::path database() const { return app.app_dir() / "businesses" / kBusiness / "database.sqlite"; }
  double queued() const { return sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL"); }
  // Changes of the server held back here that the follow-up of a settled
  // upload has not dealt with yet.
  double held_back() const {
    return sql_number(database(), "SELECT COUNT(*) FROM remote_deferred WHERE event_id IS NOT 'needs-reconcile'");
  }
};

class WholeValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_.feed_writes(resources_, true);
    feed_.refuse_connection_url(403, 1000);  // pulls come from the tills' own requests
    for (ValueTill* till : {&a_, &b_}) {
      till->child = std::make_unique<HeadlessChild>(
          till->app.root().string(), std::map<std::string, std::string>{
                                         {"BELMO_API_BASE_URL", backend_.base_url()},
                                         {"BELMO_PRINT_SPOOL_DIR", (till->app.root() / "spool").string()}});
      open_local_business(*till->child, kBusiness);
      sign_in(*till->child, kBusiness);
      till->device = device_of(*till);
      ASSERT_FALSE(till->device.empty());
    }
    ASSERT_NE(a_.device, b_.device);
  }

  void TearDown() override {
    // Till B, started last, holds a copy of A's input too: it ends first.
    for (ValueTill* till : {&b_, &a_}) {
      till->child->close_input();
      EXPECT_EQ(till->child->wait_exit(), 0) << till->child->console();
    }
  }

  static std::string device_of(const ValueTill& till) {
    std::ifstream in(till.app.app_dir() / "config.toml");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("device_id")) continue;
      const auto first = line.find('"');
      const auto last = line.rfind('"');
      if (first != std::string::npos && last > first) return line.substr(first + 1, last - first - 1);
    }
    return {};
  }

  json ok(ValueTill& till, const std::string& cmd, json args) {
    const json answer = ask_command(*till.child, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump() << "\n" << till.child->console();
    return answer.value("ok", json());
  }

  std::int64_t server_seq() {
    const json log = backend_.state(kBusiness).extra.value("sync_log", json::array());
    return log.empty() ? 0 : log.back().value("seq", std::int64_t{0});
  }

  // Whether the till has asked the feed from `seq` on, or acknowledged it.
  bool taken_in(const ValueTill& till, std::int64_t seq) {
    for (const support::Request& request : backend_.requests("*", support::PathPattern::any())) {
      const auto device = request.headers.find("x-device-id");
      if (device == request.headers.end() || device->second != till.device) continue;
      if (request.method == "GET" && request.path.ends_with("/sync")) {
        const auto at = request.query.find("sinceSeq=");
        if (at != std::string::npos && std::stoll(request.query.substr(at + 9)) >= seq) return true;
      }
      if (request.method == "POST" && request.path.ends_with("/sync/ack")) {
        const json body = json::parse(request.body, nullptr, false);
        if (body.is_object() && body.value("ackedSeq", std::int64_t{0}) >= seq) return true;
      }
    }
    return false;
  }

  // The till's queue is empty, what an upload's follow-up looks at again is
  // dealt with (it may run after the queue row went, behind a pull), and it
  // has taken in the feed to its end (the product list asks for a pull in
  // the background). A page of other tills' customers is applied one change
  // at a time: on a machine busy with other tests, 1,500 of them take more
  // than half a minute, hence the long limit (the wait ends when settled).
  void settled(ValueTill& till) {
    ASSERT_TRUE(support::eventually(
        [&] {
          if (till.queued() != 0 || till.held_back() != 0) return false;
          const std::int64_t seq = server_seq();
          if (seq == 0 || taken_in(till, seq)) return true;
          ok(till, "get_products", json::object());
          std::this_thread::sleep_for(200ms);
          return false;
        },
        120s))
        << "queued " << till.queued() << ", held back " << till.held_back() << ", feed at " << server_seq() << "\n"
        << till.child->console();
  }

  void both_settled() {
    settled(a_);
    settled(b_);
    settled(a_);
  }

  void uploaded(const ValueTill& till) {
    ASSERT_TRUE(support::eventually([&] { return till.queued() == 0; }, 20s)) << till.child->console();
  }

  // Catalogue the test needs, made on till A and pulled by till B.
  void catalogue() {
    for (const char* id : {"p1", "p2", "p3"}) {
      ok(a_, "create_products", {{"data", {{"id", id}, {"name", std::string("Producto ") + id}, {"price", 1000}}}});
    }
    for (const char* id : {"leche", "cafe"}) {
      ok(a_, "create_ingredients",
         {{"data", {{"id", id}, {"name", id}, {"stock", 100}, {"criticalStock", 1}, {"stokeable", true}, {"unit", "u"}}}});
    }
    both_settled();
  }

  // The other till's write, applied by the server while this till's own
  // write of the same route waits before its route runs: the waiting till
  // pulls the other till's event meanwhile, and its own event then follows
  // its cursor directly.
  void hold_next(const char* method, const char* route) {
    held_ = {method, route, backend_.count(method, route)};
    backend_.script(method, support::PathPattern(route)).delay(4s).once();
  }
  // The held write has arrived (and waits).
  void held_arrived() {
    ASSERT_TRUE(backend_.wait_for(held_.method, held_.route, held_.before + 1)) << b_.child->console();
  }

  // ValueTill B pulls until it has applied the other till's event at `seq`.
  void b_pulls_through(std::int64_t seq) {
    const std::string event = "write-" + std::to_string(seq);
    ASSERT_TRUE(support::eventually(
        [&] {
          if (sql_number(b_.database(), "SELECT COUNT(*) FROM applied_events WHERE event_id = '" + event + "'") == 1) {
            return true;
          }
          ok(b_, "get_products", json::object());
          std::this_thread::sleep_for(100ms);
          return false;
        },
        3s))
        << b_.child->console();
  }

  // Pulls answer 503 until released; the notice channel stays refused.
  void hold_pulls() {
    backend_.script("GET", support::PathPattern("sync")).status(503).json({{"message", "mantenimiento"}}).persistent();
  }
  void release_pulls() {
    backend_.clear_scripts();
    feed_.refuse_connection_url(403, 1000);
    feed_.end_streams(kBusiness);
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  ValueTill a_;
  ValueTill b_;
  struct Held {
    std::string method;
    std::string route;
    std::size_t before = 0;
  } held_;
};

json components(const char* ingredient, double quantity) {
  return json::array({{{"ingredientId", ingredient}, {"quantity", quantity}}});
}

// Both tills save a recipe for "p1": A's reaches the server first. B meets
// A's recipe after its own is on the server: in a later pull, or in a pull
// made while its own upload waits at the server (whose reply then steps B's
// cursor over its own event). Every till keeps B's recipe, as the server
// does; the next sale on each till deducts B's ingredient.
TEST_F(WholeValueTest, TheServersLastRecipeStandsOnEveryTill) {
  catalogue();
  for (const bool step_over : {false, true}) {
    SCOPED_TRACE(step_over ? "own reply steps over" : "pulled later");
    const double a_quantity = step_over ? 3 : 1;
    const double b_quantity = step_over ? 4 : 2;
    if (step_over) {
      hold_next("PUT", "inventory/recipes/{id}");
      ok(b_, "save_recipe", {{"productId", "p1"}, {"components", components("cafe", b_quantity)}});
      held_arrived();
      ok(a_, "save_recipe", {{"productId", "p1"}, {"components", components("leche", a_quantity)}});
      uploaded(a_);
      b_pulls_through(server_seq());
      uploaded(b_);
    } else {
      hold_pulls();
      ok(a_, "save_recipe", {{"productId", "p1"}, {"components", components("leche", a_quantity)}});
      uploaded(a_);
      ok(b_, "save_recipe", {{"productId", "p1"}, {"components", components("cafe", b_quantity)}});
      uploaded(b_);
      release_pulls();
    }
    both_settled();

    const auto server = resources_.record(kBusiness, "inventory/recipes", "p1");
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ((*server)["components"], components("cafe", b_quantity));
    for (ValueTill* till : {&a_, &b_}) {
      SCOPED_TRACE(till == &a_ ? "till A" : "till B");
      EXPECT_EQ(ok(*till, "get_recipe", {{"productId", "p1"}}), components("cafe", b_quantity))
          << till->child->console();
    }
  }
}

// B's recipe is on the server when A's comes after it, and B pulls A's
// before it deals with its own reply: while the reply is on the way back
// (A's is held back, B's upload has not ended), or after it came but behind
// a pull that read past it. The reply says only what B wrote: A's recipe is
// the server's last and stands on both tills.
TEST_F(WholeValueTest, ARecipeTheServerTookAfterThisTillsWhileItsReplyWasOnTheWayStands) {
  catalogue();
  {
    // B's pull waits at the server while B's recipe goes up and A's follows
    // it: the pull then brings A's recipe before B's reply is dealt with.
    SCOPED_TRACE("the reply is dealt with after a pull that read past it");
    backend_.script("GET", support::PathPattern("sync")).delay(3s).persistent();
    const std::size_t pulls = backend_.count("GET", "sync");
    ok(b_, "get_products", json::object());
    ASSERT_TRUE(backend_.wait_for("GET", "sync", pulls + 1)) << b_.child->console();
    ok(b_, "save_recipe", {{"productId", "p2"}, {"components", components("cafe", 2)}});
    uploaded(b_);
    ok(a_, "save_recipe", {{"productId", "p2"}, {"components", components("leche", 1)}});
    uploaded(a_);
    backend_.clear_scripts();
    both_settled();
    for (ValueTill* till : {&a_, &b_}) {
      SCOPED_TRACE(till == &a_ ? "till A" : "till B");
      EXPECT_EQ(ok(*till, "get_recipe", {{"productId", "p2"}}), components("leche", 1)) << till->child->console();
    }
  }

  backend_.script("PUT", support::PathPattern("inventory/recipes/{id}")).delay_after_route(4s).once();
  const std::size_t before = backend_.count("PUT", "inventory/recipes/{id}");
  ok(b_, "save_recipe", {{"productId", "p1"}, {"components", components("cafe", 2)}});
  ASSERT_TRUE(backend_.wait_for("PUT", "inventory/recipes/{id}", before + 1)) << b_.child->console();
  ASSERT_TRUE(support::eventually(
      [&] {
        const auto held = resources_.record(kBusiness, "inventory/recipes", "p1");
        return held && (*held)["components"] == components("cafe", 2);
      },
      3s));
  ok(a_, "save_recipe", {{"productId", "p1"}, {"components", components("leche", 1)}});
  uploaded(a_);
  b_pulls_through(server_seq());
  uploaded(b_);
  both_settled();

  const auto server = resources_.record(kBusiness, "inventory/recipes", "p1");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ((*server)["components"], components("leche", 1));
  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(ok(*till, "get_recipe", {{"productId", "p1"}}), components("leche", 1)) << till->child->console();
  }
}

// The same for the company's settings (the ticket header's name and
// address): B's change comes last in the server's order and stands on both
// tills.
TEST_F(WholeValueTest, TheServersLastCompanyStandsOnEveryTill) {
  both_settled();
  const auto company = [](const std::string& name) {
    return json{{"id", "empresa-1"}, {"data", {{"name", name}, {"address", "Calle " + name}, {"nit", "900"}}}};
  };
  for (const bool step_over : {false, true}) {
    SCOPED_TRACE(step_over ? "own reply steps over" : "pulled later");
    const std::string a_name = step_over ? "Panadería A2" : "Panadería A";
    const std::string b_name = step_over ? "Panadería B2" : "Panadería B";
    if (step_over) {
      hold_next("PUT", "company/{id}");
      ok(b_, "update_company", company(b_name));
      held_arrived();
      ok(a_, "update_company", company(a_name));
      uploaded(a_);
      b_pulls_through(server_seq());
      uploaded(b_);
    } else {
      hold_pulls();
      ok(a_, "update_company", company(a_name));
      uploaded(a_);
      ok(b_, "update_company", company(b_name));
      uploaded(b_);
      release_pulls();
    }
    both_settled();

    const auto server = resources_.record(kBusiness, "company", "empresa-1");
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->value("name", ""), b_name);
    for (ValueTill* till : {&a_, &b_}) {
      SCOPED_TRACE(till == &a_ ? "till A" : "till B");
      const json held = ok(*till, "get_company", json::object());
      EXPECT_EQ(held.value("name", ""), b_name) << till->child->console();
      EXPECT_EQ(held.value("address", ""), "Calle " + b_name);
    }
  }
}

// B's write waits at the server while A's change of the same record is
// taken (seq N) and B pulls it; then B's write is taken (N + 1) and its reply
// is held on the way back while B pulls again, so that the pull reads B's
// own event while its upload is not settled. Then the reply comes. B ends
// with its own value, the server's last, for the company and for a recipe.
TEST_F(WholeValueTest, AnOwnWriteReadByAPullBeforeItsReplyIsSettledStands) {
  catalogue();
  const auto company = [](const std::string& name) {
    return json{{"id", "empresa-1"}, {"data", {{"name", name}, {"address", "Calle " + name}, {"nit", "900"}}}};
  };
  struct Case {
    const char* name;
    const char* route;
    std::function<void(ValueTill&, bool)> write;  // B's value when true, A's otherwise
    std::function<bool(ValueTill&)> holds_b;      // whether the till holds B's value
  };
  const Case cases[] = {
      {"company", "company/{id}",
       [&](ValueTill& till, bool b) { ok(till, "update_company", company(b ? "Panadería B3" : "Panadería A3")); },
       [&](ValueTill& till) { return ok(till, "get_company", json::object()).value("name", "") == "Panadería B3"; }},
      {"recipe", "inventory/recipes/{id}",
       [&](ValueTill& till, bool b) {
         ok(till, "save_recipe", {{"productId", "p3"}, {"components", b ? components("cafe", 5) : components("leche", 6)}});
       },
       [&](ValueTill& till) { return ok(till, "get_recipe", {{"productId", "p3"}}) == components("cafe", 5); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string to_server = std::string(c.name) + "-to-server";
    const std::string back = std::string(c.name) + "-back";
    const std::size_t before = backend_.count("PUT", c.route);
    backend_.script("PUT", support::PathPattern(c.route)).hold_until(to_server).hold_reply_until(back).once();
    c.write(b_, true);
    ASSERT_TRUE(backend_.wait_for("PUT", c.route, before + 1)) << b_.child->console();
    c.write(a_, false);
    uploaded(a_);
    b_pulls_through(server_seq());
    const std::int64_t a_seq = server_seq();
    backend_.open_gate(to_server);
    ASSERT_TRUE(support::eventually([&] { return server_seq() == a_seq + 1; }, 10s));
    // B's own event is in the feed; its reply is not back yet.
    ASSERT_TRUE(support::eventually(
        [&] {
          if (taken_in(b_, a_seq + 1)) return true;
          ok(b_, "get_products", json::object());
          std::this_thread::sleep_for(50ms);
          return false;
        },
        10s))
        << b_.child->console();
    backend_.open_gate(back);
    both_settled();
    for (ValueTill* till : {&a_, &b_}) {
      SCOPED_TRACE(till == &a_ ? "till A" : "till B");
      EXPECT_TRUE(c.holds_b(*till)) << till->child->console();
    }
  }
}

// Two waiters edit one open table order, whose events carry no version:
// A adds bread, then B adds juice to what it holds; the server keeps B's
// order. B pulls A's edit only afterwards: its own edit stands, both tills
// hold the server's items, and B charges them.
TEST_F(WholeValueTest, AnOrderEditedOnTwoTillsIsTheServersOnBothAndChargedAsSuch) {
  catalogue();
  const auto item = [](const char* product, int quantity) {
    return json{{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  };
  ok(a_, "create_orders", {{"data", {{"id", "O1"}, {"items", {item("p1", 1)}}, {"destination", "Mesa"}}}});
  both_settled();
  ASSERT_EQ(sql_number(b_.database(), "SELECT COUNT(*) FROM orders WHERE id = 'O1'"), 1) << b_.child->console();

  hold_pulls();
  ok(a_, "update_orders", {{"id", "O1"}, {"data", {{"items", {item("p1", 1), item("p2", 1)}}, {"destination", "Mesa"}}}});
  uploaded(a_);
  ok(b_, "update_orders", {{"id", "O1"}, {"data", {{"items", {item("p1", 1), item("p3", 2)}}, {"destination", "Mesa"}}}});
  uploaded(b_);
  release_pulls();
  both_settled();

  // What a till holds of the order's lines: product and quantity.
  const auto lines = [](const json& items) {
    std::map<std::string, double> out;
    for (const json& line : items) out[line.value("productId", "")] += line.value("quantity", 0.0);
    return out;
  };
  const std::map<std::string, double> expected{{"p1", 1}, {"p3", 2}};
  const auto server = resources_.record(kBusiness, "orders", "O1");
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(lines((*server)["items"]), expected);
  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM order_items WHERE order_id = 'O1'"), 2);
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM order_items WHERE order_id = 'O1' AND "
                                           "product_id = 'p3' AND quantity = 2"),
              1)
        << till->child->console();
  }

  ok(b_, "update_orders_finish", {{"id", "O1"}, {"data", {{"paymentMethod", 3}}}});
  both_settled();
  const auto sale = resources_.record(kBusiness, "sales", "order-O1");
  ASSERT_TRUE(sale.has_value()) << b_.child->console();
  EXPECT_EQ(lines((*sale)["items"]), expected);
  EXPECT_EQ(resources_.sale_recorded_count(kBusiness, "order-O1"), 1);
}

// Two waiters edit one open table order whose events carry no version: B
// adds juice, then A adds bread, and the server keeps A's order. B, which
// has not pulled A's edit, charges the order: the server charges the order
// as it holds it. Both tills end with the server's items.
TEST_F(WholeValueTest, AnOrderChargedOnATillThatMissedTheOtherEditHoldsTheServersItems) {
  catalogue();
  const auto item = [](const char* product, int quantity) {
    return json{{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  };
  ok(a_, "create_orders", {{"data", {{"id", "O1"}, {"items", {item("p1", 1)}}, {"destination", "Mesa"}}}});
  both_settled();
  ASSERT_EQ(sql_number(b_.database(), "SELECT COUNT(*) FROM orders WHERE id = 'O1'"), 1) << b_.child->console();

  hold_pulls();
  ok(b_, "update_orders", {{"id", "O1"}, {"data", {{"items", {item("p1", 1), item("p3", 2)}}, {"destination", "Mesa"}}}});
  uploaded(b_);
  ok(a_, "update_orders", {{"id", "O1"}, {"data", {{"items", {item("p1", 1), item("p2", 1)}}, {"destination", "Mesa"}}}});
  uploaded(a_);
  ok(b_, "update_orders_finish", {{"id", "O1"}, {"data", {{"paymentMethod", 3}}}});
  uploaded(b_);
  release_pulls();
  both_settled();

  const auto server = resources_.record(kBusiness, "orders", "O1");
  ASSERT_TRUE(server.has_value());
  ASSERT_EQ((*server)["items"].size(), 2u) << server->dump();
  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM order_items WHERE order_id = 'O1'"), 2);
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM order_items WHERE order_id = 'O1' AND "
                                           "product_id = 'p2' AND quantity = 1"),
              1)
        << till->child->console();
  }
}

// A charges an open table order while B, which has not pulled the charge,
// edits it: the server refuses B's edit. B's order then holds what the
// server charged, as A's does, and no edit of B's stays on it.
TEST_F(WholeValueTest, AnEditTheServerRefusedOnAChargedOrderLeavesTheServersItems) {
  catalogue();
  const auto item = [](const char* product, int quantity) {
    return json{{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  };
  ok(a_, "create_orders", {{"data", {{"id", "O1"}, {"items", {item("p1", 2)}}, {"destination", "Mesa"}}}});
  both_settled();
  ASSERT_EQ(sql_number(b_.database(), "SELECT COUNT(*) FROM orders WHERE id = 'O1'"), 1) << b_.child->console();

  hold_pulls();
  ok(a_, "update_orders_finish", {{"id", "O1"}, {"data", {{"paymentMethod", 3}}}});
  uploaded(a_);
  ok(b_, "update_orders", {{"id", "O1"}, {"data", {{"items", {item("p1", 2), item("p2", 1)}}, {"destination", "Mesa"}}}});
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(b_.database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL") == 1; }, 20s))
      << b_.child->console();
  release_pulls();
  both_settled();

  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM order_items WHERE order_id = 'O1'"), 1)
        << till->child->console();
    EXPECT_EQ(sql_number(till->database(), "SELECT quantity FROM order_items WHERE order_id = 'O1' AND product_id = 'p1'"),
              2);
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM orders WHERE id = 'O1' AND status = 'finished'"), 1);
  }
}

// B edits an open order; A edits it too and deletes it soon after: the
// server takes B's edit, A's edit, changes of other kinds, then A's delete.
// B pulls all of it in one page while its own edit's reply waits at the
// server, so A's edit is held back here; the reply comes while the page's
// other changes are being written, and the delete after them finds no
// queued row of B's and is applied at once. The order is gone from B as
// from the server and A: A's edit, held back before the delete, does not
// bring it back.
TEST_F(WholeValueTest, AnOrderDeletedElsewhereJustAfterThisTillsEditIsGoneHereToo) {
  catalogue();
  const auto item = [](const char* product, int quantity) {
    return json{{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  };
  ok(a_, "create_orders", {{"data", {{"id", "O9"}, {"items", {item("p1", 1)}}, {"destination", "Mesa"}}}});
  both_settled();
  ASSERT_EQ(sql_number(b_.database(), "SELECT COUNT(*) FROM orders WHERE id = 'O9'"), 1) << b_.child->console();

  const std::size_t puts = backend_.count("PUT", "orders/{id}");
  feed_.hold_back(kBusiness);
  backend_.script("PUT", support::PathPattern("orders/{id}")).delay_after_route(1500ms).once();
  ok(b_, "update_orders", {{"id", "O9"}, {"data", {{"items", {item("p2", 3)}}, {"destination", "Mesa"}}}});
  ASSERT_TRUE(backend_.wait_for("PUT", "orders/{id}", puts + 1)) << b_.child->console();
  ok(a_, "update_orders", {{"id", "O9"}, {"data", {{"items", {item("p3", 2)}}, {"destination", "Mesa"}}}});
  uploaded(a_);
  // Changes of other kinds between A's edit and its delete keep B's page
  // going past the reply.
  feed_.set_page_size(5000);
  for (int i = 0; i < 1500; ++i) {
    std::string id = "f";
    id += std::to_string(i);
    std::string event_id = "ev-";
    event_id += id;
    feed_.append(kBusiness, support::FakeSyncApi::other_till({{"id", event_id},
                                                              {"module", "CUSTOMER"},
                                                              {"type", "CREATE"},
                                                              {"data", {{"id", id}, {"name", id}}}}));
  }
  ok(a_, "delete_orders", {{"id", "O9"}});
  uploaded(a_);
  feed_.release(kBusiness);
  ok(b_, "get_products", json::object());
  // B first: its page's events fill its output while nobody reads it.
  settled(b_);
  both_settled();

  EXPECT_FALSE(resources_.record(kBusiness, "orders", "O9").has_value());
  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM orders WHERE id = 'O9'"), 0)
        << till->child->console();
  }
}

// B's edit of an open order is refused while A's edit of it waits here, and
// the server's copy cannot be read just then: A's edit stays held back with
// no queued row of B's behind it. A later pass reads the order again; A
// deletes it while that reply is on its way, and another pass of B applies
// the delete first. The copy read before the delete does not bring the
// order back.
TEST_F(WholeValueTest, AnOrderReadBeforeItsDeleteStaysGoneWhenThePullTookTheDeleteFirst) {
  catalogue();
  const auto item = [](const char* product, int quantity) {
    return json{{"productId", product}, {"quantity", quantity}, {"destination", "Mesa"}};
  };
  ok(a_, "create_orders", {{"data", {{"id", "O7"}, {"items", {item("p1", 1)}}, {"destination", "Mesa"}}}});
  both_settled();

  const std::size_t puts = backend_.count("PUT", "orders/{id}");
  const std::size_t gets = backend_.count("GET", "orders/{id}");
  backend_.script("PUT", support::PathPattern("orders/{id}"))
      .json({{"message", "pedido rechazado"}})
      .status(400)
      .delay(2s)
      .once();
  backend_.script("GET", support::PathPattern("orders/{id}")).json(json::object()).once();
  backend_.script("GET", support::PathPattern("orders/{id}")).delay_after_route(3s).once();
  ok(b_, "update_orders", {{"id", "O7"}, {"data", {{"items", {item("p2", 3)}}, {"destination", "Mesa"}}}});
  ASSERT_TRUE(backend_.wait_for("PUT", "orders/{id}", puts + 1)) << b_.child->console();
  ok(a_, "update_orders", {{"id", "O7"}, {"data", {{"items", {item("p3", 2)}}, {"destination", "Mesa"}}}});
  uploaded(a_);
  ASSERT_TRUE(support::eventually(
      [&] {
        if (b_.held_back() == 1) return true;
        ok(b_, "get_products", json::object());
        std::this_thread::sleep_for(200ms);
        return false;
      },
      20s))
      << b_.child->console();

  // The refusal's read finds nothing; the next read waits after the route.
  ASSERT_TRUE(backend_.wait_for("GET", "orders/{id}", gets + 1)) << b_.child->console();
  ASSERT_TRUE(support::eventually(
      [&] {
        if (backend_.count("GET", "orders/{id}") >= gets + 2) return true;
        ok(b_, "get_products", json::object());
        std::this_thread::sleep_for(200ms);
        return false;
      },
      20s))
      << b_.child->console();
  ok(a_, "delete_orders", {{"id", "O7"}});
  uploaded(a_);
  ASSERT_TRUE(support::eventually(
      [&] {
        if (sql_number(b_.database(), "SELECT COUNT(*) FROM orders WHERE id = 'O7'") == 0) return true;
        ok(b_, "get_products", json::object());
        std::this_thread::sleep_for(200ms);
        return false;
      },
      20s))
      << b_.child->console();
  // The read taken before the delete comes back now.
  std::this_thread::sleep_for(3500ms);
  both_settled();

  EXPECT_FALSE(resources_.record(kBusiness, "orders", "O7").has_value());
  for (ValueTill* till : {&a_, &b_}) {
    SCOPED_TRACE(till == &a_ ? "till A" : "till B");
    EXPECT_EQ(sql_number(till->database(), "SELECT COUNT(*) FROM orders WHERE id = 'O7'"), 0)
        << till->child->console();
  }
}

}  // namespace
}  // namespace belmo::app::test
