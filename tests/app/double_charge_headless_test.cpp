// Two tills of one business charge the same order, through `belmo --headless`
// against the fake backend as the server: one of them offline, with the
// order's items edited there first. The server keeps the sale of the till that
// charged first; the other till's sale is a dropped copy, and once the
// server's sale reaches it, it holds the server's items and stock while the
// copy still says what was charged there, for the cashier's money check. The
// server takes no edit of an order it has charged, so the order itself ends
// with the items it was charged with on both tills and on the server.
#include "two_tills.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using two_tills::kNoBackend;
constexpr const char* kTwoTillBusiness = two_tills::kBusiness;
using TwoTillServer = two_tills::Server;

struct OneTill : two_tills::Till {
  bool queue_empty(std::chrono::milliseconds within) {
    return support::eventually([&] { return two_tills::Till::queue_empty(); }, within);
  }
};

// The items of the server's sale (or order, with `path` "orders").
std::string server_sale_items(TwoTillServer& server, const std::string& sale_id, const std::string& path = "sales") {
  const auto sale = server.writes.record(kTwoTillBusiness, path, sale_id);
  if (!sale || !sale->contains("items")) return "∅";
  std::map<std::string, int> items;
  for (const json& item : (*sale)["items"]) items[item.value("productId", "")] += item.value("quantity", 0);
  std::string out;
  for (const auto& [product, quantity] : items) out += (out.empty() ? "" : ",") + product + "x" + std::to_string(quantity);
  return out;
}

// How the winning till's charge reaches the server before the other till
// comes back: whole, or its sale only, with the order's closing held on the
// way until the other till's edit of the order has been answered.
enum class WinnerCharge { Whole, SaleOnly };

void charge_on_two_tills(WinnerCharge how) {
  TwoTillServer server;
  OneTill winner;  // charges the order as it stands on the server
  OneTill loser;   // edits and charges it offline
  winner.start(server.backend.base_url());
  sign_in(*winner.child, kTwoTillBusiness);
  loser.start(server.backend.base_url());
  sign_in(*loser.child, kTwoTillBusiness);

  // Coffee takes one of the first ingredient, bread one of the second.
  std::string beans, flour;
  for (const auto& [name, id] : {std::pair<const char*, std::string*>{"Granos", &beans}, std::pair<const char*, std::string*>{"Harina", &flour}}) {
    const json made = winner.ok("create_ingredients", {{"data",
                                                        {{"name", name},
                                                         {"stock", 100},
                                                         {"criticalStock", 1},
                                                         {"stokeable", true},
                                                         {"unit", "u"}}}});
    *id = made.value("id", "");
  }
  ASSERT_FALSE(beans.empty() || flour.empty());
  winner.ok("create_products", {{"data", {{"id", "cafe"}, {"name", "Café"}, {"price", 1000}}}});
  winner.ok("create_products", {{"data", {{"id", "pan"}, {"name", "Pan"}, {"price", 1500}}}});
  winner.ok("save_recipe", {{"productId", "cafe"}, {"components", {{{"ingredientId", beans}, {"quantity", 1}}}}});
  winner.ok("save_recipe", {{"productId", "pan"}, {"components", {{{"ingredientId", flour}, {"quantity", 1}}}}});
  winner.ok("create_orders", {{"data",
                               {{"id", "o1"},
                                {"items", {{{"productId", "cafe"}, {"quantity", 1}, {"destination", "Mesa"}}}},
                                {"destination", "Mesa"}}}});
  ASSERT_TRUE(winner.queue_empty(30s)) << winner.child->console();
  ASSERT_TRUE(support::eventually(
      [&] {
        return loser.number("SELECT COUNT(*) FROM recipes") == 2 &&
               loser.number("SELECT COUNT(*) FROM order_items WHERE order_id = 'o1'") == 1;
      },
      30s))
      << loser.child->console();

  // Offline, the order becomes two breads and is charged.
  loser.stop();
  loser.start(kNoBackend);
  loser.ok("update_orders",
           {{"id", "o1"},
            {"data", {{"items", {{{"productId", "pan"}, {"quantity", 2}, {"destination", "Mesa"}}}}, {"destination", "Mesa"}}}});
  loser.ok("update_orders_finish", {{"id", "o1"}, {"data", {{"paymentMethod", 0}}}});
  ASSERT_EQ(loser.sale_items("order-o1"), "panx2");
  ASSERT_EQ(loser.stock(flour), 98);

  // Meanwhile the other till charges the coffee.
  if (how == WinnerCharge::SaleOnly) server.backend.script("PUT", "orders/sync/finish/o1").hang().once();
  winner.ok("update_orders_finish", {{"id", "o1"}, {"data", {{"paymentMethod", 0}}}});
  if (how == WinnerCharge::Whole) {
    ASSERT_TRUE(winner.queue_empty(30s)) << winner.child->console();
  } else {
    ASSERT_TRUE(server.backend.wait_for("PUT", "orders/sync/finish/o1", 1, 30s));
    ASSERT_TRUE(support::eventually([&] { return server.writes.record(kTwoTillBusiness, "sales", "order-o1").has_value(); }, 30s));
  }
  ASSERT_EQ(server_sale_items(server, "order-o1"), "cafex1");

  // Back online.
  loser.cut();
  loser.start(server.backend.base_url());
  sign_in_later(*loser.child, loser.database(), kTwoTillBusiness);
  if (how == WinnerCharge::SaleOnly) {
    // The edit is answered before the order is closed on the server.
    ASSERT_TRUE(support::eventually(
        [&] { return loser.number("SELECT COUNT(*) FROM outbox WHERE entity = 'order' AND op = 'update'") == 0 ||
                     loser.number("SELECT COUNT(*) FROM outbox WHERE entity = 'order' AND op = 'update' AND dead_at IS NOT NULL") == 1; },
        30s))
        << loser.child->console();
    server.backend.clear_scripts();
  }
  const bool settled = support::eventually(
      [&] {
        if (loser.number("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-o1'") == 1 &&
            loser.sale_items("order-o1") == "cafex1" && loser.order_items("o1") == "cafex1" &&
            loser.queue_empty(0ms) && winner.queue_empty(0ms)) {
          return true;
        }
        ask_command(*winner.child, "get_products", json::object());
        ask_command(*loser.child, "get_products", json::object());  // asks for a pull
        std::this_thread::sleep_for(300ms);
        return false;
      },
      40s);
  EXPECT_TRUE(settled) << loser.child->console();

  const std::map<std::string, double> server_stock = server.model.stock(kTwoTillBusiness);
  EXPECT_EQ(server_stock.at(beans), 99);
  EXPECT_EQ(server_stock.at(flour), 100);
  EXPECT_EQ(server.writes.sale_recorded_count(kTwoTillBusiness, "order-o1"), 1);
  EXPECT_EQ(server_sale_items(server, "o1", "orders"), "cafex1");
  for (OneTill* till : {&winner, &loser}) {
    EXPECT_EQ(till->sale_items("order-o1"), "cafex1") << till->child->console();
    EXPECT_EQ(till->order_items("o1"), "cafex1") << till->child->console();
    EXPECT_EQ(till->number("SELECT COUNT(*) FROM orders WHERE id = 'o1' AND status = 'finished'"), 1);
    EXPECT_EQ(till->stock(beans), server_stock.at(beans)) << till->child->console();
    EXPECT_EQ(till->stock(flour), server_stock.at(flour)) << till->child->console();
  }

  // The copy still says what was charged at the losing till.
  auto c = db::Connection::open(loser.database().string());
  ASSERT_TRUE(c);
  auto charged = c->query_one("SELECT charged_items, charged_total FROM dropped_sale_copies WHERE sale_id = 'order-o1'",
                              [](const db::Row& row) { return std::pair{row.text(0), row.int64(1)}; });
  ASSERT_TRUE(charged) << charged.error().text();
  const json items = json::parse(charged->first);
  ASSERT_EQ(items.size(), 1u) << charged->first;
  EXPECT_EQ(items[0].value("productId", ""), "pan");
  EXPECT_EQ(items[0].value("quantity", 0), 2);
  EXPECT_EQ(charged->second, 3000);
  EXPECT_EQ(winner.number("SELECT COUNT(*) FROM dropped_sale_copies"), 0);

  // The refused edit stays a dead letter that says the order was charged
  // elsewhere.
  std::string diagnosis;
  for (const json& item : loser.ok("get_dead_letter_items", json::object())) {
    if (item.value("entity", "") == "order" && item.value("op", "") == "update") diagnosis = item.value("diagnosis", "");
  }
  EXPECT_NE(diagnosis.find("ya fue cobrada (en otra caja"), std::string::npos) << diagnosis;

  // The later till first: it holds the other's pipes too.
  loser.stop();
  winner.stop();
}

TEST(DoubleChargeHeadlessTest, TheTillThatChargedSecondTakesTheServersSaleAndKeepsWhatItCharged) {
  charge_on_two_tills(WinnerCharge::Whole);
}

// The server holds the order's sale but has not closed the order yet: the
// order is charged all the same, and the other till's edit is refused.
TEST(DoubleChargeHeadlessTest, AnOrderWhoseSaleTheServerHoldsTakesNoEditBeforeItIsClosed) {
  charge_on_two_tills(WinnerCharge::SaleOnly);
}

}  // namespace
}  // namespace belmo::app::test
