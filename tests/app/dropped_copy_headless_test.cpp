// The losing till of a double charge ends with the server's sale whole:
// active, with the server's items, payment and stock, in every order of
// the events that tell it so. Two tills of one business run as `belmo
// --headless` against the fake backend as the server; the losing one charges
// the order offline while the other charges it online. Then the losing till
// comes back and learns, in the order each case sets, that its sale is a
// dropped copy (its upload's "duplicated" answer) and what the server's sale
// is (the server's event read by a pull):
// - it had voided its copy, whose void never reaches the server;
// - the events name no device and the pull reads the server's sale while
//   the answer is held on its way: the till cannot tell whose sale that is
//   until the answer comes;
// - the events name no device and the answer comes first, with the copy
//   charged with the same items as the server's but paid another way.
#include "two_tills.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCopyBusiness = two_tills::kBusiness;
constexpr const char* kCopyOffline = two_tills::kNoBackend;
constexpr const char* kCopySale = "order-o1";

struct CopyServer : two_tills::Server {
  explicit CopyServer(bool created_by) : two_tills::Server(support::FakeServerModel::Options{.created_by = created_by}) {}

  // The id of the server's event that created the sale; empty when none.
  std::string sale_event_id() {
    const support::BusinessState state = backend.state(kCopyBusiness);
    if (!state.extra.contains("sync_log")) return {};
    for (const json& event : state.extra["sync_log"]) {
      if (event.value("module", "") == "SALE" && event.value("type", "") == "CREATE" && event.contains("data") &&
          event["data"].is_object() && event["data"].value("id", "") == kCopySale) {
        return event.value("id", "");
      }
    }
    return {};
  }
};

struct CopyTill : two_tills::Till {
  double sale_number(const std::string& column) const {
    return number("SELECT COALESCE(" + column + ", -1) FROM sales WHERE id = '" + std::string(kCopySale) + "'");
  }
  std::string sale_items() const { return two_tills::Till::sale_items(kCopySale); }
  // The server's sale event was applied here, or parked to be applied later.
  bool met(const std::string& event_id) const {
    const std::string quoted = "'" + event_id + "'";
    return number("SELECT (SELECT COUNT(*) FROM applied_events WHERE event_id = " + quoted +
                  ") + (SELECT COUNT(*) FROM parked_events WHERE event_id = " + quoted + ")") > 0;
  }
};

// In what order the losing till learns the two facts.
enum class CopyHeal {
  AnyOrder,          // as the tills happen to run
  PullBeforeAnswer,  // the upload's reply is held until the pull has read the server's sale
  AnswerBeforePull,  // the feed is held until the answer has recorded the copy
};

struct CopyCase {
  const char* name;
  bool created_by;     // the server's events name the writing device
  bool edits;          // the losing till charges two breads, not the coffee
  bool voids;          // and voids its sale before it comes back
  int payment_method;  // the losing till's (the other till pays with 0)
  CopyHeal heal;
};

void PrintTo(const CopyCase& copy, std::ostream* out) { *out << copy.name; }

class DroppedCopyHeadlessTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(DroppedCopyHeadlessTest, TheLosingTillEndsWithTheServersWholeSale) {
  const CopyCase& copy = GetParam();
  CopyServer server(copy.created_by);
  CopyTill winner;
  CopyTill loser;
  winner.start(server.backend.base_url());
  sign_in(*winner.child, kCopyBusiness);
  loser.start(server.backend.base_url());
  sign_in(*loser.child, kCopyBusiness);

  // Coffee takes one of the beans, bread one of the flour.
  std::string beans, flour;
  for (const auto& [name, id] : {std::pair<const char*, std::string*>{"Granos", &beans},
                                 std::pair<const char*, std::string*>{"Harina", &flour}}) {
    const json made = winner.ok(
        "create_ingredients",
        {{"data", {{"name", name}, {"stock", 100}, {"criticalStock", 1}, {"stokeable", true}, {"unit", "u"}}}});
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
  ASSERT_TRUE(support::eventually([&] { return winner.queue_empty(); }, 30s)) << winner.child->console();
  ASSERT_TRUE(support::eventually(
      [&] {
        return loser.number("SELECT COUNT(*) FROM recipes") == 2 &&
               loser.number("SELECT COUNT(*) FROM order_items WHERE order_id = 'o1'") == 1;
      },
      30s))
      << loser.child->console();

  // Offline, the losing till charges the order (and voids the sale).
  loser.stop();
  loser.start(kCopyOffline);
  if (copy.edits) {
    loser.ok("update_orders", {{"id", "o1"},
                               {"data",
                                {{"items", {{{"productId", "pan"}, {"quantity", 2}, {"destination", "Mesa"}}}},
                                 {"destination", "Mesa"}}}});
  }
  loser.ok("update_orders_finish", {{"id", "o1"}, {"data", {{"paymentMethod", copy.payment_method}}}});
  ASSERT_EQ(loser.sale_items(), copy.edits ? "panx2" : "cafex1");
  if (copy.voids) {
    loser.ok("delete_sale", {{"saleId", kCopySale}});
    ASSERT_EQ(loser.sale_number("status"), 0) << loser.child->console();
  }

  if (copy.heal == CopyHeal::AnswerBeforePull) server.feed.hold_back(kCopyBusiness);
  winner.ok("update_orders_finish", {{"id", "o1"}, {"data", {{"paymentMethod", 0}}}});
  ASSERT_TRUE(support::eventually([&] { return winner.queue_empty(); }, 30s)) << winner.child->console();
  const std::string event_id = server.sale_event_id();
  ASSERT_FALSE(event_id.empty());
  if (copy.heal == CopyHeal::PullBeforeAnswer) {
    for (const char* path : {"sales/batch", "sales"}) {
      server.backend.script("POST", support::PathPattern(path)).hold_after_route().once();
    }
  }

  // Back online.
  loser.cut();
  loser.start(server.backend.base_url());
  sign_in_later(*loser.child, loser.database(), kCopyBusiness);
  if (copy.heal == CopyHeal::PullBeforeAnswer) {
    ASSERT_TRUE(support::eventually([&] { return server.writes.sale_arrival_count(kCopyBusiness, kCopySale) == 2; }, 30s))
        << loser.child->console();
    ASSERT_TRUE(support::eventually([&] { return loser.met(event_id); }, 30s)) << loser.child->console();
    EXPECT_EQ(loser.number("SELECT COUNT(*) FROM dropped_sale_copies"), 0);
    server.backend.clear_scripts();
  } else if (copy.heal == CopyHeal::AnswerBeforePull) {
    ASSERT_TRUE(support::eventually(
        [&] { return loser.number("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-o1'") == 1; },
        30s))
        << loser.child->console();
    EXPECT_FALSE(loser.met(event_id));
    server.feed.release(kCopyBusiness);
  }

  const bool settled = support::eventually(
      [&] {
        if (loser.sale_items() == "cafex1" && loser.sale_number("status") == 1 &&
            loser.sale_number("payment_method") == 0 && loser.stock(flour) == 100 && loser.queue_empty() &&
            winner.queue_empty()) {
          return true;
        }
        ask_command(*winner.child, "get_products", json::object());
        ask_command(*loser.child, "get_products", json::object());  // asks for a pull
        std::this_thread::sleep_for(300ms);
        return false;
      },
      40s);
  EXPECT_TRUE(settled) << loser.child->console();

  const std::map<std::string, double> server_stock = server.model.stock(kCopyBusiness);
  EXPECT_EQ(server_stock.at(beans), 99);
  EXPECT_EQ(server_stock.at(flour), 100);
  EXPECT_EQ(server.writes.sale_recorded_count(kCopyBusiness, kCopySale), 1);
  EXPECT_FALSE(server.writes.voided(kCopyBusiness, kCopySale));
  EXPECT_EQ(loser.number("SELECT COUNT(*) FROM dropped_sale_copies WHERE sale_id = 'order-o1'"), 1);
  EXPECT_EQ(loser.number("SELECT COUNT(*) FROM parked_events"), 0);
  for (CopyTill* till : {&winner, &loser}) {
    EXPECT_EQ(till->sale_items(), "cafex1") << till->child->console();
    EXPECT_EQ(till->sale_number("status"), 1) << till->child->console();
    EXPECT_EQ(till->sale_number("payment_method"), 0) << till->child->console();
    EXPECT_EQ(till->stock(beans), server_stock.at(beans)) << till->child->console();
    EXPECT_EQ(till->stock(flour), server_stock.at(flour)) << till->child->console();
  }

  // The later till first: it holds the other's pipes too.
  loser.stop();
  winner.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Orders, DroppedCopyHeadlessTest,
    ::testing::Values(CopyCase{"VoidedCopy", true, true, true, 0, CopyHeal::AnyOrder},
                      CopyCase{"PullBeforeAnswerWithoutDevice", false, true, false, 0, CopyHeal::PullBeforeAnswer},
                      CopyCase{"AnswerBeforePullWithoutDevice", false, false, false, 1, CopyHeal::AnswerBeforePull}),
    [](const ::testing::TestParamInfo<CopyCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace belmo::app::test
