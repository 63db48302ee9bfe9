// The fixture of the backend-fault proofs: `belmo --headless` as a child,
// signed in to business "biz-1" against a fake backend of the test's own
// (session routes and the queue's resources), with two products in its
// catalogue. A test scripts the backend to misbehave, makes a mix of changes
// through the till's own commands (each one noted in a ledger), lets the
// backend recover and then checks that every change reached the server once
// and the queue ended empty, naming the change that was lost, doubled or
// left dead.
//
// At the end of every test the child's console and every error-log row of
// the application folder are searched for the session's tokens and refresh
// tokens (those handed in and those the refreshes gave out).
//
// One thread drives it; the backend serves on its own threads.
#pragma once

#include "app/headless_child.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace belmo::proof {

inline constexpr const char* kFaultBusiness = "biz-1";

// One change the till was asked to make, and what the server must hold for it.
struct Change {
  enum class Kind { Sale, Void, Customer, Product, Order, Expense };
  Kind kind;
  std::string id;
  nlohmann::json expected;  // members the server's record must have (orders: its last items)
};
std::string change_name(const Change& change);

// A queue row left at the end, as the failure message shows it.
struct LeftRow {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::int64_t attempts = 0;
  std::string last_error;
  bool dead = false;
};

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the child against `base_url` (the fixture's backend by default),
  // opens the business, seeds the catalogue and signs in.
  void start_till(std::optional<std::string> base_url = std::nullopt);

  // ---- the till's commands ----

  nlohmann::json call(const std::string& cmd, nlohmann::json args = nlohmann::json::object());
  // The "ok" value; a failure when the command answered an error.
  nlohmann::json ok(const std::string& cmd, nlohmann::json args = nlohmann::json::object());

  // A take-away sale of `coffees` coffees and `breads` breads; its id.
  std::string record_sale(int coffees, int breads = 0);
  // Voids a sale of today (stock given back).
  void void_sale(const std::string& id);
  void create_customer(const std::string& id, const std::string& name);
  void create_product(const std::string& id, const std::string& name, int price);
  // A table order created, then changed (its last items are what the
  // server must hold).
  void create_and_change_order(const std::string& id);
  void create_expense(const std::string& id, int amount);
  // The whole mix: sales with items, one voided, a customer, a product, an
  // order created and changed, an expense. `tag` keeps the ids apart.
  void make_mix(const std::string& tag);

  // ---- recovery and the proof ----

  // The backend behaves again: the scripts are cleared, the rows waiting
  // for a back-off are made due (the time they wait passes) and a drain is
  // asked for ("sync") until the queue is empty or `within` has passed.
  void recover(std::chrono::seconds within = std::chrono::seconds(40));
  // Every change of the ledger is on the server once, with its content; the
  // queue holds no row but the dead ones of `expected_dead` ("entity
  // entity_id op"), each of which must be there.
  void expect_every_change_once(const std::vector<std::string>& expected_dead = {});

  std::vector<LeftRow> queue_rows();
  std::int64_t queue_size();
  std::filesystem::path database() const;

  support::FakeBackend& backend() { return *backend_; }
  support::FakeOutboxApi& server() { return *resources_; }
  app::test::HeadlessChild& till() { return *child_; }
  std::vector<Change>& ledger() { return ledger_; }

  // Replaces the backend by a new one on `port` (its state starts empty: use
  // before any change reached the old one), with the same routes.
  void restart_backend_on(int port);
  void stop_backend();

  // Every write route of the changes the mix makes: the share rules match
  // these, never the session's refresh.
  static support::PathPattern change_routes();

  std::optional<support::TempAppDir> app_;
  std::optional<support::FakeBackend> backend_;
  std::optional<support::FakeSessionApi> sessions_;
  std::optional<support::FakeOutboxApi> resources_;
  std::optional<app::test::HeadlessChild> child_;
  std::string token_;
  std::string refresh_token_;
  std::vector<Change> ledger_;
  std::vector<std::string> tokens_seen_;  // bearer tokens of earlier backends' journals
  std::map<std::string, std::string> extra_env_;  // more environment for the child
  int next_id_ = 0;
};

}  // namespace belmo::proof
