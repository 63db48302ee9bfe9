// Tills of one business against the fake backend as the server: the server's
// fakes behind one backend, and a till run as `belmo --headless` in a data
// folder of its own, with the reads the several-till tests make of its
// database.
#pragma once

#include "headless_child.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_server_model.hpp"
#include "support/fake_stock_lists.hpp"
#include "support/fake_sync_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace belmo::app::test::two_tills {

inline constexpr const char* kBusiness = "biz-1";
// Nothing listens there: a till started with it is offline.
inline constexpr const char* kNoBackend = "http://127.0.0.1:9/api/";

struct Server {
  explicit Server(support::FakeServerModel::Options options = {}) : model(backend, writes, feed, options) {}
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi writes{backend};
  support::FakeSyncApi feed{backend};
  support::FakeStockLists lists{backend};
  support::FakeServerModel model;
};

struct Till {
  support::TempAppDir app{support::TempAppDir::Options{}};
  std::unique_ptr<HeadlessChild> child;

  std::filesystem::path database() const { return app.app_dir() / "businesses" / kBusiness / "database.sqlite"; }

  void start(const std::string& base_url) {
    child = std::make_unique<HeadlessChild>(app.root().string(),
                                            std::map<std::string, std::string>{{"BELMO_API_BASE_URL", base_url}});
    open_local_business(*child, kBusiness);
  }
  void stop() {
    child->close_input();
    EXPECT_EQ(child->wait_exit(), 0) << child->console();
    child.reset();
  }
  // Ended as a power cut would: an offline till's uploads never settle.
  void cut() {
    child->kill();
    child.reset();
  }
  nlohmann::json ok(const std::string& cmd, nlohmann::json args) {
    const nlohmann::json answer = ask_command(*child, cmd, std::move(args));
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump() << "\n" << child->console();
    return answer.value("ok", nlohmann::json());
  }
  double number(const std::string& sql) const { return sql_number(database(), sql); }
  double stock(const std::string& ingredient) const {
    return number("SELECT stock FROM ingredients WHERE id = '" + ingredient + "'");
  }
  // The sale's (or order's) items as "product x quantity", in product order.
  std::string sale_items(const std::string& sale_id) const { return items_of("sale_items", "sale_id", sale_id); }
  std::string order_items(const std::string& order_id) const { return items_of("order_items", "order_id", order_id); }
  std::string items_of(std::string_view table, std::string_view key, const std::string& id) const {
    auto c = db::Connection::open(database().string());
    if (!c) return "?";
    std::string sql =
        "SELECT COALESCE(group_concat(product_id || 'x' || quantity, ','), '') FROM (SELECT product_id, quantity FROM ";
    sql.append(table).append(" WHERE ").append(key).append(" = ? ORDER BY product_id)");
    auto text = c->query_one(sql, [](const db::Row& row) { return row.text(0); }, id);
    return text ? *text : "?";
  }
  // No live row is left in the upload queue.
  bool queue_empty() const { return number("SELECT COUNT(*) FROM outbox WHERE dead_at IS NULL") == 0; }
};

}  // namespace belmo::app::test::two_tills
