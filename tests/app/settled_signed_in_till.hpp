// A signed-in `belmo --headless` till against the fake backend, with the
// coffee product, settled after a first sale that went up: the sign-in's
// passes are over when a test begins (it has printed nothing for a while),
// so that what it counts is its own.
#pragma once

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
#include <thread>

namespace belmo::app::test {

struct SettledSignedInTill {
  support::TempAppDir app{support::TempAppDir::Options{}};
  support::FakeBackend backend;
  support::FakeSessionApi sessions{backend};
  support::FakeOutboxApi resources{backend};
  support::FakeSyncApi feed{backend};
  std::filesystem::path database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  HeadlessChild child{app.root().string(), {{"BELMO_API_BASE_URL", backend.base_url()}}};

  SettledSignedInTill() {
    using namespace std::chrono_literals;
    open_local_business(child, "biz-1");
    seed_coffee_product(database);
    sign_in(child, "biz-1");
    EXPECT_TRUE(ask_command(child, "create_sale", coffee_sale_args(1)).contains("ok"));
    EXPECT_TRUE(queue_empty(20s)) << child.console();
    settle(1500ms, 20s);
    (void)ask_command(child, "get_config", nlohmann::json::object());
  }

  ~SettledSignedInTill() {
    child.close_input();
    EXPECT_EQ(child.wait_exit(), 0);
  }

  SettledSignedInTill(const SettledSignedInTill&) = delete;
  SettledSignedInTill& operator=(const SettledSignedInTill&) = delete;

  // Waits until the till has printed nothing for `quiet`, at most `limit`:
  // the passes the sign-in and the first sale set off (a pull its reply asks
  // for, the full resync) each print as they go, and on a busy machine they
  // can still be running well after the sale went up.
  void settle(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + limit;
    std::size_t printed = child.console().size();
    Clock::time_point last_print = Clock::now();
    while (Clock::now() < deadline && Clock::now() - last_print < quiet) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (const std::size_t now = child.console().size(); now != printed) {
        printed = now;
        last_print = Clock::now();
      }
    }
  }

  bool queue_empty(std::chrono::milliseconds within) {
    return support::eventually([&] { return sql_number(database, "SELECT COUNT(*) FROM outbox") == 0; }, within);
  }
};

}  // namespace belmo::app::test
