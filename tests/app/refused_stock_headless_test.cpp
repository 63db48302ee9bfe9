// Two tills of one business through `belmo --headless` against the fake
// backend as the server behaves, when the server refuses for good a change
// of the stock that one of them made: a count, an entry, a purchase. The
// refusing till's figure leaves the refused change at once and ends where
// the server's is, its kardex row stays as refused, and a later count made
// on the other till is the figure on both.
#include "headless_child.hpp"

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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRefusedBusiness = "biz-1";

// A command one till sends, built for the ingredient.
struct Step {
  std::string cmd;
  std::function<json(const std::string& ingredient)> args;
};

Step count_to(double value) {
  return {"create_stock_movements", [value](const std::string& ingredient) {
            return json{{"movements", {{{"ingredientId", ingredient}, {"type", "adjust"}, {"setTo", value}}}}};
          }};
}

Step entry_of(double quantity) {
  return {"create_stock_movements", [quantity](const std::string& ingredient) {
            return json{{"movements", {{{"ingredientId", ingredient}, {"type", "in"}, {"quantity", quantity}}}}};
          }};
}

Step purchase_of(double quantity) {
  return {"create_expenses", [quantity](const std::string& ingredient) {
            return json{{"data",
                         {{"id", "e-refused"},
                          {"amount", 12000},
                          {"date", "2026-12-15"},
                          {"category", "merchandise_supplies"},
                          {"inventoryEntries", {{{"ingredientId", ingredient}, {"quantity", quantity}}}}}}};
          }};
}

// Whether a body of movements holds one that the test picks.
support::FakeOutboxApi::BodyTest movement_where(std::function<bool(const json&)> picked) {
  return [picked](const json& body) {
    if (!body.contains("movements") || !body["movements"].is_array()) return false;
    for (const json& movement : body["movements"]) {
      if (picked(movement)) return true;
    }
    return false;
  };
}

struct RefusedCase {
  const char* name;
  const char* refused_path;  // the create the server refuses for good
  support::FakeOutboxApi::BodyTest refused;
  Step refused_step;               // till A's change the server refuses
  std::optional<Step> then;        // till A's change the server takes after it
  double server_stock;             // the server's figure then, from 100
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

std::vector<RefusedCase> refused_cases() {
  return {
      {"ACountRefusedThenAnEntryTaken", "inventory/movements",
       movement_where([](const json& m) { return m.contains("setTo"); }), count_to(50), entry_of(5), 105},
      {"AnEntryRefused", "inventory/movements",
       movement_where([](const json& m) { return m.value("quantity", 0.0) == 5; }), entry_of(5), std::nullopt, 100},
      {"APurchaseRefused", "expenses", [](const json& body) { return body.contains("inventoryEntries"); },
       purchase_of(5), std::nullopt, 100},
  };
}

class RefusedStockTest : public ::testing::TestWithParam<RefusedCase> {
 protected:
  struct Till {
    std::unique_ptr<HeadlessChild> child;
    fs::path root;
    fs::path database() const { return root / "businesses" / kRefusedBusiness / "database.sqlite"; }
  };

  Till start() {
    auto& app = apps_.emplace_back(support::TempAppDir::Options{});
    Till till;
    till.root = app.app_dir();
    till.child = std::make_unique<HeadlessChild>(
        app.root().string(), std::map<std::string, std::string>{{"BELMO_API_BASE_URL", backend_.base_url()}});
    open_local_business(*till.child, kRefusedBusiness);
    sign_in(*till.child, kRefusedBusiness);
    return till;
  }

  static json ok(Till& till, const Step& step, const std::string& ingredient) {
    const json answer = ask_command(*till.child, step.cmd, step.args(ingredient));
    EXPECT_TRUE(answer.contains("ok")) << step.cmd << ": " << answer.dump() << "\n" << till.child->console();
    return answer.value("ok", json());
  }

  static double stock_of(const Till& till, const std::string& ingredient) {
    return sql_number(till.database(), "SELECT stock FROM ingredients WHERE id = '" + ingredient + "'");
  }
  static double dead(const Till& till) {
    return sql_number(till.database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NOT NULL");
  }
  static double live(const Till& till) {
    return sql_number(till.database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL");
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

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  support::FakeServerModel model_{backend_, resources_, feed_};
  std::deque<support::TempAppDir> apps_;
};

TEST_P(RefusedStockTest, TheRefusingTillEndsAtTheServersFigureAndALaterCountHealsIt) {
  const RefusedCase& c = GetParam();
  Till a = start();
  const json made = ask_command(*a.child, "create_ingredients",
                                {{"data",
                                  {{"name", "Leche"},
                                   {"stock", 100},
                                   {"criticalStock", 1},
                                   {"stokeable", true},
                                   {"unit", "l"}}}});
  const std::string ingredient = made.value("ok", json::object()).value("id", "");
  ASSERT_FALSE(ingredient.empty()) << made.dump();
  ASSERT_TRUE(support::eventually([&] { return live(a) == 0; }, 15s)) << a.child->console();
  Till b = start();
  ASSERT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 100; })) << b.child->console();

  resources_.refuse_creates(c.refused_path, c.refused, "Movimiento de stock rechazado");
  ok(a, c.refused_step, ingredient);
  ASSERT_TRUE(support::eventually([&] { return dead(a) == 1; }, 15s)) << a.child->console();
  if (c.then) {
    ok(a, *c.then, ingredient);
    ASSERT_TRUE(support::eventually([&] { return live(a) == 0; }, 15s)) << a.child->console();
  }
  ASSERT_EQ(model_.stock(kRefusedBusiness)[ingredient], c.server_stock);
  EXPECT_TRUE(pulls_until(a, [&] { return stock_of(a, ingredient) == c.server_stock; }))
      << "till A holds " << stock_of(a, ingredient) << "\n" << a.child->console();
  EXPECT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == c.server_stock; }))
      << "till B holds " << stock_of(b, ingredient);
  // The refused change stays in the kardex, shown as refused.
  const json page = ok(a, {"get_stock_movements", [](const std::string&) { return json::object(); }}, ingredient);
  int refused = 0;
  for (const json& entry : page.value("result", json::array())) refused += entry.contains("refusedAt") ? 1 : 0;
  EXPECT_EQ(refused, 1) << page.dump();

  // The other till counts; the server takes it, and both tills follow.
  resources_.clear_create_refusals();
  ok(b, count_to(70), ingredient);
  ASSERT_TRUE(support::eventually([&] { return live(b) == 0; }, 15s)) << b.child->console();
  ASSERT_EQ(model_.stock(kRefusedBusiness)[ingredient], 70);
  EXPECT_TRUE(pulls_until(a, [&] { return stock_of(a, ingredient) == 70; }))
      << "till A holds " << stock_of(a, ingredient) << "\n" << a.child->console();
  EXPECT_TRUE(pulls_until(b, [&] { return stock_of(b, ingredient) == 70; }))
      << "till B holds " << stock_of(b, ingredient);

  // B, started last, holds a copy of A's input: it ends first.
  b.child->close_input();
  EXPECT_EQ(b.child->wait_exit(), 0);
  a.child->close_input();
  EXPECT_EQ(a.child->wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(EachRefusedChange, RefusedStockTest, ::testing::ValuesIn(refused_cases()),
                         [](const ::testing::TestParamInfo<RefusedCase>& each) { return std::string(each.param.name); });

}  // namespace
}  // namespace belmo::app::test
