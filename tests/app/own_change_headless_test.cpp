// A till's own change against an earlier change of another till that it
// pulls only afterwards, through `belmo --headless` and the fake backend,
// whose feed records every write of this till with its device: the server's
// order places the other till's change first, so after the pull this till
// holds what the server holds after its own change.
#include "headless_child.hpp"

#include "db/connection.hpp"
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
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kOwnBusiness = "biz-1";

class OwnChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    feed_.feed_writes(resources_);
    feed_.refuse_connection_url(403, 1000);  // pulls come from the till's own writes
    app_.emplace(support::TempAppDir::Options{});
    child_ = start();
  }

  // The till on the test's folder, signed in; `kill_point` arms one.
  std::unique_ptr<HeadlessChild> start(const std::string& kill_point = "") {
    std::map<std::string, std::string> env{{"BELMO_API_BASE_URL", backend_.base_url()}};
    if (!kill_point.empty()) env["BELMO_KILL_POINT"] = kill_point;
    auto child = std::make_unique<HeadlessChild>(app_->root().string(), env);
    open_local_business(*child, kOwnBusiness);
    sign_in(*child, kOwnBusiness);
    return child;
  }

  void TearDown() override {
    child_->close_input();
    EXPECT_EQ(child_->wait_exit(), 0);
  }

  std::filesystem::path database() const {
    return app_->app_dir() / "businesses" / kOwnBusiness / "database.sqlite";
  }

  json ok(const std::string& cmd, json args) {
    const json answer = ask_command(*child_, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
    return answer.value("ok", json());
  }

  // The seq of the feed's last event (0: none yet).
  std::int64_t server_seq() {
    const support::BusinessState state = backend_.state(kOwnBusiness);
    const json log = state.extra.value("sync_log", json::array());
    return log.empty() ? 0 : log.back().value("seq", std::int64_t{0});
  }

  // Whether the till has asked the feed from `seq` on (or beyond), or
  // acknowledged it.
  bool taken_in(std::int64_t seq) {
    const auto acks = feed_.acks(kOwnBusiness);
    if (!acks.empty() && acks.back().value("ackedSeq", std::int64_t{0}) >= seq) return true;
    for (const std::string& query : feed_.queries()) {
      const auto at = query.find("sinceSeq=");
      if (at != std::string::npos && std::stoll(query.substr(at + 9)) >= seq) return true;
    }
    return false;
  }

  // Everything this till wrote is uploaded and the feed is taken in up to
  // its end (the product list asks for a pull in the background).
  void settled() {
    ASSERT_TRUE(support::eventually(
        [&] {
          if (sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") != 0) return false;
          const std::int64_t seq = server_seq();
          if (seq == 0 || taken_in(seq)) return true;
          ok("get_products", json::object());
          std::this_thread::sleep_for(200ms);
          return false;
        },
        20s))
        << "queued " << sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") << ", feed at "
        << server_seq() << "\n"
        << child_->console();
  }

  // A change of the other till, now in the server's order.
  void other_till(const char* module, const char* type, json data) {
    feed_.append(kOwnBusiness, support::FakeSyncApi::other_till({{"id", "other-" + std::to_string(++events_)},
                                                                 {"module", module},
                                                                 {"type", type},
                                                                 {"data", std::move(data)}}));
  }

  bool listed(const std::string& product_id) {
    for (const json& product : ok("get_products", json::object())) {
      if (product.value("id", "") == product_id) return true;
    }
    return false;
  }

  std::string make_ingredient(double stock) {
    const json made = ok("create_ingredients", {{"data",
                                                 {{"name", "Leche"},
                                                  {"stock", stock},
                                                  {"criticalStock", 1},
                                                  {"stokeable", true},
                                                  {"unit", "l"}}}});
    return made.value("id", "");
  }

  // "p1" uses one unit of the ingredient and nothing else (written here:
  // the recipe's own upload is not what these cases are about).
  void use_in_p1(const std::string& ingredient) {
    auto db = db::Connection::open(database().string());
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(db->execute("DELETE FROM recipes WHERE product_id = 'p1'"));
    ASSERT_TRUE(db->execute_with("INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', ?, 1)",
                                 ingredient));
  }

  double stock(const std::string& ingredient) {
    return sql_number(database(), "SELECT stock FROM ingredients WHERE id = '" + ingredient + "'");
  }

  void count(const std::string& ingredient, double set_to) {
    ok("create_stock_movements", {{"movements", {{{"ingredientId", ingredient}, {"type", "adjust"}, {"setTo", set_to}}}}});
  }

  static json count_of(const std::string& ingredient, double set_to, double quantity) {
    return {{"ingredientId", ingredient}, {"type", "ADJUST"}, {"quantity", quantity}, {"setTo", set_to}};
  }

  static json sale_of(const std::string& id, int units) {
    return {{"id", id},
            {"items", {{{"productId", "p1"}, {"productName", "Café"}, {"productUnitPrice", 1500}, {"quantity", units}}}},
            {"destination", "Llevar"},
            {"paymentMethod", 0},
            {"createdAt", "2026-12-15T10:00:00Z"}};
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::optional<support::TempAppDir> app_;
  std::unique_ptr<HeadlessChild> child_;
  int events_ = 0;
};

// The other till creates a product this till has not pulled yet; this till
// deletes it. The create comes first in the server's order and the delete
// stands: the product is not listed, and a later pull does not bring it
// back either; also when the two come on pages of their own.
TEST_F(OwnChangeTest, AnOwnDeleteStandsAfterAnEarlierRemoteCreate) {
  for (const std::size_t page_size : {std::size_t{100}, std::size_t{1}}) {
    SCOPED_TRACE(page_size);
    feed_.set_page_size(page_size);
    const std::string id = "pa-" + std::to_string(page_size);
    settled();
    other_till("PRODUCT", "CREATE", {{"id", id}, {"name", "Pan"}, {"price", 900}});
    EXPECT_EQ(ok("delete_products", {{"id", id}}), (json{{"id", id}}));
    settled();
    EXPECT_EQ(resources_.writes(kOwnBusiness).back(), "DELETE products " + id);
    EXPECT_FALSE(listed(id));

    // A later change of another product starts another pull.
    ok("create_products", {{"data", {{"id", "other-" + id}, {"name", "Té"}, {"price", 1200}}}});
    settled();
    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(listed("other-" + id));
  }
}

// The till dies after the page of the other till's create is committed and
// before the page of its own delete is taken in; started again, it still
// lets the delete stand.
TEST_F(OwnChangeTest, AnOwnDeleteStandsAcrossAKillBetweenItsPages) {
  feed_.set_page_size(1);
  backend_.script("GET", "sync").status(503).json({{"message", "en mantenimiento"}}).persistent();
  other_till("PRODUCT", "CREATE", {{"id", "pa"}, {"name", "Pan"}, {"price", 900}});
  ok("delete_products", {{"id", "pa"}});
  ASSERT_TRUE(support::eventually(
      [&] { return sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") == 0; }));
  child_->kill();
  backend_.clear_scripts();

  // The first event (the create) is applied and its page committed; the
  // second (the own delete) is never reached.
  {
    auto dying = start("pull-before-event:2");
    dying->send({{"id", "list"}, {"cmd", "get_products"}, {"args", json::object()}});
    EXPECT_TRUE(dying->wait_exit().has_value()) << dying->console();
  }
  ASSERT_EQ(sql_number(database(), "SELECT COUNT(*) FROM products WHERE id = 'pa'"), 1);

  child_ = start();
  settled();
  EXPECT_FALSE(listed("pa")) << child_->console();
}

// An own rename after an earlier remote rename of the same product keeps
// the own name.
TEST_F(OwnChangeTest, AnOwnUpdateStandsAfterAnEarlierRemoteUpdate) {
  ok("create_products", {{"data", {{"id", "pa"}, {"name", "Pan"}, {"price", 900}}}});
  settled();
  other_till("PRODUCT", "UPDATE", {{"id", "pa"}, {"name", "Pan de la otra caja"}, {"price", 900}});
  ok("update_products", {{"id", "pa"}, {"data", {{"id", "pa"}, {"name", "Pan de aquí"}, {"price", 900}}}});
  settled();
  bool found = false;
  for (const json& product : ok("get_products", json::object())) {
    if (product.value("id", "") != "pa") continue;
    found = true;
    EXPECT_EQ(product.value("name", ""), "Pan de aquí");
  }
  EXPECT_TRUE(found);
}

// The ordinary case: this till holds the product, the other till deletes
// it, and this till edits it before it has pulled the delete. The server
// refuses the edit; the delete stands here too.
TEST_F(OwnChangeTest, AnEditOfAProductDeletedElsewhereIsRefused) {
  ok("create_products", {{"data", {{"id", "pa"}, {"name", "Pan"}, {"price", 900}}}});
  settled();
  backend_.with_state(kOwnBusiness, [](support::BusinessState& state) {
    state.extra["deleted"]["products"]["pa"] = true;
    state.collections["products"].erase("pa");
  });
  other_till("PRODUCT", "DELETE", "pa");
  ok("update_products", {{"id", "pa"}, {"data", {{"id", "pa"}, {"name", "Pan de aquí"}, {"price", 900}}}});
  settled();
  EXPECT_EQ(backend_.count("PUT", "products/{id}"), 1u);
  EXPECT_FALSE(resources_.record(kOwnBusiness, "products", "pa").has_value());
  EXPECT_FALSE(listed("pa")) << child_->console();
}

// Counts and sales around an own count of an ingredient of stock 100, each
// change of the other till placed by the server before or after the own
// count; a product "p1" uses one unit of it.
TEST_F(OwnChangeTest, AnOwnCountStandsAgainstEarlierRemoteStockChanges) {
  ok("create_products", {{"data", {{"id", "p1"}, {"name", "Café"}, {"price", 1500}}}});
  struct Case {
    const char* name;
    bool remote_first;   // the other till's change comes first in the server's order
    bool remote_is_count;
    double own_count;
    double entry_after;  // recorded here after the own count, before any pull
    double expected;
    // Whether the server answers the own count's upload only after the
    // entry's upload has had time to arrive.
    bool slow_count = false;
  };
  const Case cases[] = {
      {"an earlier remote count", true, true, 52, 0, 52},
      {"an earlier remote sale of two", true, false, 50, 0, 50},
      {"a later remote count", false, true, 52, 0, 72},
      {"a later remote sale of two", false, false, 50, 0, 48},
      {"an earlier remote count, then a local entry", true, true, 52, 5, 57},
      // The entry goes up after the count however long the count takes.
      {"a local entry behind a slow upload of the count", true, true, 52, 5, 57, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ingredient = make_ingredient(100);
    ASSERT_FALSE(ingredient.empty());
    use_in_p1(ingredient);
    settled();
    const auto remote = [&] {
      if (c.remote_is_count) {
        other_till("STOCK_MOVEMENT", "CREATE", count_of(ingredient, 72, -28));
      } else {
        other_till("SALE", "CREATE", sale_of("other-sale-" + std::to_string(++n), 2));
      }
    };
    if (c.remote_first) remote();
    if (c.entry_after != 0) {
      backend_.script("GET", "sync").status(503).json({{"message", "en mantenimiento"}}).persistent();
    }
    if (c.slow_count) backend_.script("POST", "inventory/movements").delay(400ms).once();
    count(ingredient, c.own_count);
    if (c.entry_after != 0) {
      ok("create_stock_movements",
         {{"movements", {{{"ingredientId", ingredient}, {"type", "in"}, {"quantity", c.entry_after}}}}});
      ASSERT_TRUE(support::eventually(
          [&] { return sql_number(database(), "SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") == 0; }, 30s))
          << child_->console();
      backend_.clear_scripts();
    }
    if (!c.remote_first) {
      settled();
      remote();
      // Another own write starts the pull that brings the later change.
      ok("create_products", {{"data", {{"id", "after-" + std::to_string(++n)}, {"name", "Agua"}, {"price", 100}}}});
    }
    settled();
    EXPECT_DOUBLE_EQ(stock(ingredient), c.expected) << child_->console();
  }
}

}  // namespace
}  // namespace belmo::app::test
