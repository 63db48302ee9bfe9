// Two tills of one business as their users meet them through
// `belmo --headless`: what the other till changed arrives here once, through
// a pull, also when this till is killed in the middle and started again.
#include "headless_child.hpp"

#include "records/sync_event.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_sync_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBusiness = "biz-1";

// A product created on the other till, as the feed serves it.
json product_created_elsewhere(const std::string& event_id, const std::string& product_id, const std::string& name) {
  records::Event event;
  event.id = event_id;
  event.module = records::SyncModule::Product;
  event.type = records::SyncEventType::CREATE;
  event.created_at = "2026-12-15T10:00:00+00:00";
  event.data = {{"id", product_id}, {"name", name}, {"price", 2500}};
  json out = json::parse(records::event_to_json(event));
  out.erase("seq");
  return support::FakeSyncApi::other_till(out);
}

class SecondTillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.emplace(support::TempAppDir::Options{});
    data_home_ = app_->root().string();
  }

  fs::path database() const { return app_->app_dir() / "businesses" / kBusiness / "database.sqlite"; }

  std::unique_ptr<HeadlessChild> start() {
    return std::make_unique<HeadlessChild>(data_home_, std::map<std::string, std::string>{
                                                           {"BELMO_API_BASE_URL", backend_.base_url()}});
  }

  void open_and_sign_in(HeadlessChild& child) {
    open_local_business(child, kBusiness);
    sign_in(child, kBusiness);
  }

  // Asks for the product list (which asks for a pull in the background) until
  // `product_id` is listed.
  bool listed_eventually(HeadlessChild& child, const std::string& product_id, std::chrono::milliseconds within) {
    return support::eventually(
        [&] {
          const json id = "list-" + std::to_string(++requests_);
          child.send({{"id", id}, {"cmd", "get_products"}, {"args", json::object()}});
          const auto listed = child.answer_to(id);
          if (!listed || !listed->contains("ok")) return false;
          for (const json& product : (*listed)["ok"]) {
            if (product.value("id", "") == product_id) return true;
          }
          std::this_thread::sleep_for(300ms);
          return false;
        },
        within);
  }

  double applied(const std::string& event_id) {
    return sql_number(database(), "SELECT COUNT(*) FROM applied_events WHERE event_id = '" + event_id + "'");
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSyncApi feed_{backend_};
  std::optional<support::TempAppDir> app_;
  std::string data_home_;
  int requests_ = 0;
};

TEST_F(SecondTillTest, AProductOfTheOtherTillArrivesOnceAcrossAKill) {
  feed_.append(kBusiness, product_created_elsewhere("ev-1", "p-other", "Té"));
  {
    auto child = start();
    open_and_sign_in(*child);
    ASSERT_TRUE(listed_eventually(*child, "p-other", 10s)) << child->console();
    EXPECT_EQ(applied("ev-1"), 1);

    // Another change of the other till, and this till dies while it may be
    // pulling it.
    feed_.append(kBusiness, product_created_elsewhere("ev-2", "p-other-2", "Agua"));
    const json id = "list-kill";
    child->send({{"id", id}, {"cmd", "get_products"}, {"args", json::object()}});
    child->answer_to(id);
    child->kill();
  }
  auto restarted = start();
  open_and_sign_in(*restarted);
  ASSERT_TRUE(listed_eventually(*restarted, "p-other-2", 10s)) << restarted->console();
  EXPECT_EQ(applied("ev-1"), 1);
  EXPECT_EQ(applied("ev-2"), 1);
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM products WHERE id IN ('p-other', 'p-other-2')"), 2);
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM outbox"), 0) << "nothing that came from the server goes back";
  restarted->close_input();
  EXPECT_EQ(restarted->wait_exit(), 0);
}

TEST_F(SecondTillTest, AWriteReplyBeyondTheCursorStartsAPull) {
  feed_.refuse_connection_url(403, 1000);  // no notice channel: only the write's reply tells
  feed_.append(kBusiness, product_created_elsewhere("ev-first", "p-first", "Té"));
  auto child = start();
  open_and_sign_in(*child);
  seed_coffee_product(database());
  // Once the first change is here, the till knows where the feed stands.
  ASSERT_TRUE(listed_eventually(*child, "p-first", 10s));
  ASSERT_TRUE(support::eventually([&] { return !feed_.acks(kBusiness).empty(); }));

  // The other till writes; then this till's own sale is answered with a
  // sequence number that does not follow its cursor.
  feed_.append(kBusiness, product_created_elsewhere("ev-other", "p-other", "Café con leche"));
  child->send({{"id", "sale"}, {"cmd", "create_sale"}, {"args", coffee_sale_args(1)}});
  ASSERT_TRUE(child->answer_to("sale"));
  EXPECT_TRUE(support::eventually([&] { return applied("ev-other") == 1; })) << child->console();
  EXPECT_NE(child->console().find("[sync] disparado por: x-sync-seq"), std::string::npos);
  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0);
}

TEST_F(SecondTillTest, TheNoticeChannelBringsTheOtherTillsChangeWithoutAsking) {
  auto child = start();
  open_and_sign_in(*child);
  ASSERT_TRUE(feed_.wait_for_open_streams(kBusiness, 1, 10s)) << child->console();

  feed_.append(kBusiness, product_created_elsewhere("ev-live", "p-live", "Jugo"));
  EXPECT_TRUE(support::eventually([&] { return applied("ev-live") == 1; })) << child->console();
  EXPECT_EQ(sql_number(database(), "SELECT COUNT(*) FROM products WHERE id = 'p-live'"), 1);
  child->close_input();
  EXPECT_EQ(child->wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
