// The business switch as the till meets it through `belmo --headless`: a
// session handed over without a business claim is bound to the open
// business in the background once the backend answers, so what was queued
// meanwhile uploads; and "switch_business" moves the till to another
// business of the account, keeping what this till set for itself.
#include "headless_child.hpp"

#include "config/config.hpp"
#include "config/config_toml.hpp"
#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_business_api.hpp"
#include "support/fake_outbox_api.hpp"
#include "support/fake_switch_api.hpp"
#include "support/jwt.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the till as a child process and talks to it in JSON requests, while fakes in this process
// play the backend. A test starts the child on a fresh application folder, opens a business
// locally and, where uploads or a switch through the backend are needed, signs in; only then does
// it sell or switch. Results are read from three sides: the child's answers and events, its
// console, and what the fakes recorded. The fakes share one backend, which the child reaches by
// its base URL, so both sides work on the same businesses and tokens.
constexpr const char* kSwitchBusiness = "biz-1";
constexpr const char* kOtherBusiness = "biz-2";

// The fakes are built from backend_, and switching_ from sessions_ as well, so the member order
// matters: C++ builds members in declaration order and destroys them in reverse. The child is a
// local of the test body, so it is gone before TearDown releases the folder.
class BusinessSwitchHeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override { app_.emplace(support::TempAppDir::Options{}); }
  void TearDown() override { app_.reset(); }

  std::map<std::string, std::string> env() const { return {{"BELMO_API_BASE_URL", backend_.base_url()}}; }
  fs::path folder(const std::string& business) const { return app_->app_dir() / "businesses" / business; }

  // Ids join the command and a counter, as in "create_sale-3", so a repeated command cannot pick
  // up an earlier answer. Without an answer the failure is recorded and the test goes on with
  // null; reading ["ok"] from the returned value then gives null instead of throwing, as it does
  // for an error answer, so the caller's comparison fails in its own place.
  json ask(HeadlessChild& child, const std::string& cmd, json args = json::object()) {
    const json id = cmd + "-" + std::to_string(++requests_);
    child.send({{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    const auto answer = child.answer_to(id);
    if (!answer) {
      ADD_FAILURE() << cmd << ": no answer\n" << child.console();
      return json();
    }
    return *answer;
  }

  // The answer was a success with a null value.
  static bool answered_null(const json& answer) { return answer.contains("ok") && answer["ok"].is_null(); }

  // An ASSERT in a helper leaves only the helper, so a refused opening skips the seeding but not
  // the rest of the test. The product goes straight into this business's own database file, so
  // another business needs its own seeding.
  void open_business(HeadlessChild& child, const std::string& business) {
    ASSERT_TRUE(answered_null(ask(child, "switch_local_business", {{"businessId", business}})));
    seed_coffee_product(folder(business) / "database.sqlite");
  }

  // Hands over a session of ana@example.com whose token names `business`
  // (none: no claim).
  void sign_in(HeadlessChild& child, std::optional<std::string> business) {
    support::TokenClaims claims;
    claims.bid = std::move(business);
    claims.exp = support::unix_seconds_from_now(1h);
    const std::string token = support::mint_token(claims);
    sessions_.accept_token(token);
    const json answer = ask(child, "set_user_authenticated",
                            {{"user", {{"email", "ana@example.com"}, {"token", token}, {"refreshToken", "r1"}}}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  }

  std::string record_sale(HeadlessChild& child) {
    const json created = ask(child, "create_sale", coffee_sale_args(1));
    if (!created.contains("ok")) {
      ADD_FAILURE() << created.dump();
      return {};
    }
    return created["ok"]["id"];
  }

  support::FakeBackend backend_;
  support::FakeSessionApi sessions_{backend_};
  support::FakeOutboxApi resources_{backend_};
  support::FakeSwitchApi switching_{backend_, sessions_};
  std::optional<support::TempAppDir> app_;
  int requests_ = 0;
};

TEST_F(BusinessSwitchHeadlessTest, ASessionWithoutAClaimIsBoundOnceTheBackendAnswersAndTheQueueUploads) {
  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  sign_in(child, std::nullopt);
  // Sold while the session still has no claim, so the sale has to wait in the queue until the
  // binding.
  const std::string sale = record_sale(child);
  ASSERT_FALSE(sale.empty());

  // The backend's first reply (here to a probe) forces the reconfirmation.
  ask(child, "probe_backend");
  ASSERT_TRUE(support::eventually([&] { return resources_.sale_recorded_count(kSwitchBusiness, sale) == 1; }, 10s))
      << child.console();
  EXPECT_EQ(switching_.asked(), std::vector<std::string>{kSwitchBusiness});
  const json token = ask(child, "get_current_token_business_id")["ok"];
  EXPECT_EQ(token, kSwitchBusiness);
  EXPECT_NE(child.console().find("[sesión] Negocio biz-1 confirmado con el servidor: se reanudan las subidas"),
            std::string::npos)
      << child.console();
  EXPECT_TRUE(support::eventually([&] { return ask(child, "get_pending_sync_status")["ok"]["count"] == 0; }, 10s));
  // Waiting for exactly one arrival cannot show a later duplicate. The pause gives a repeated
  // upload time to land before the count is read again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resources_.sale_recorded_count(kSwitchBusiness, sale), 1);
  EXPECT_EQ(resources_.sale_recorded_count("", sale), 0);  // never sent without the business's token

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(BusinessSwitchHeadlessTest, SwitchBusinessOpensTheOtherBusinessAndTellsTheFrontEnd) {
  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  sign_in(child, kSwitchBusiness);

  const json switched = ask(child, "switch_business", {{"businessId", kOtherBusiness}});
  EXPECT_TRUE(answered_null(switched)) << switched.dump();
  const auto changed = child.event("user-changed");
  ASSERT_TRUE(changed) << child.console();
  ASSERT_TRUE(switching_.last_issued_user());
  EXPECT_EQ((*changed)["payload"]["token"], (*switching_.last_issued_user())["token"]);
  EXPECT_EQ((*changed)["payload"]["email"], "ana@example.com");
  // The comparison covers the names and their order, so adding, dropping or moving a member of the
  // payload fails here.
  EXPECT_EQ(child.event_member_names("user-changed").back(),
            (std::vector<std::string>{"email", "token", "refreshToken", "displayName"}));
  // The equality above would also hold for a session issued for the wrong business, so the token's
  // own claim is read too.
  EXPECT_EQ(support::token_bid((*changed)["payload"]["token"].get<std::string>()), kOtherBusiness);

  EXPECT_EQ(ask(child, "get_active_local_business")["ok"], kOtherBusiness);
  EXPECT_TRUE(fs::is_directory(folder(kOtherBusiness)));
  EXPECT_TRUE(fs::exists(folder(kOtherBusiness) / "database.sqlite"));

  // What is sold now belongs to the new business.
  seed_coffee_product(folder(kOtherBusiness) / "database.sqlite");
  const std::string sale = record_sale(child);
  ASSERT_TRUE(support::eventually([&] { return resources_.sale_recorded_count(kOtherBusiness, sale) == 1; }, 10s))
      << child.console();
  EXPECT_EQ(resources_.sale_recorded_count(kSwitchBusiness, sale), 0);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

TEST_F(BusinessSwitchHeadlessTest, ARefusedSwitchShowsTheIdsReorderingCharactersEscaped) {
  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  {
    // The open business holds data: an unconfirmed switch to a business
    // never opened here is refused with a console line naming both.
    auto db = db::Connection::open((folder(kSwitchBusiness) / "database.sqlite").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE padding (x BLOB)"));
    ASSERT_TRUE(db->execute("INSERT INTO padding VALUES (zeroblob(100000))"));
    // In write-ahead mode new pages may still sit in the -wal file. The truncating checkpoint
    // copies them into database.sqlite, whose size is measured below: the blob's 100000 bytes
    // alone take it past 65536. The end of the block closes the connection before the child is
    // asked to switch.
    ASSERT_TRUE(db->execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  ASSERT_GT(fs::file_size(folder(kSwitchBusiness) / "database.sqlite"), 65536u);
  // A right-to-left override, a line separator, a C1 control and an
  // isolate, none of them white space at the ends (which the switch trims).
  const json answer =
      ask(child, "switch_local_business", {{"businessId", "biz\u202e9-\u2028x\xC2\x85y\u2066\u200f\u061cz"}});
  EXPECT_TRUE(answer.contains("error")) << answer.dump();
  const std::string console = child.console();
  EXPECT_NE(console.find("[datos] Se ignora el cambio de negocio a "
                         "Some(\"biz\\u{202e}9-\\u{2028}x\\u{85}y\\u{2066}\\u{200f}\\u{61c}z\"): no está confirmado"),
            std::string::npos)
      << console;
  // Searches the whole console so far, not just the refusal line, for the characters' raw UTF-8
  // bytes.
  for (const char* raw : {"\u202e", "\u2028", "\u2066", "\u200f", "\u061c", "\xC2\x85"}) {
    EXPECT_EQ(console.find(raw), std::string::npos) << console;
  }
  EXPECT_EQ(ask(child, "get_active_local_business")["ok"], kSwitchBusiness);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

// The backend's company records of both businesses, each with other values
// for what belongs to this till.
class CompanyOnSwitchHeadlessTest : public BusinessSwitchHeadlessTest {
 protected:
  // The printers, PIN, product order and ticket option differ from what the test writes to
  // config.toml (srv-printer against front, 0000 against 4321), so a value taken over from the
  // server shows. Address and phone carry the business id, as in "Calle biz-2", so a record of the
  // wrong business shows as well.
  static json server_company(const std::string& business, const std::string& name, const std::string& nit) {
    return {{"id", "co-" + business},
            {"name", name},
            {"nit", nit},
            {"address", "Calle " + business},
            {"phone", "300-" + business},
            {"printerName", "srv-printer"},
            {"kitchenPrinterName", "srv-kitchen"},
            {"pin", "0000"},
            {"orderProduct", "srv-order"},
            {"lastSync", "2001-01-01T00:00:00Z"},
            {"ticket", {{"printDeliveryDefault", false}}}};
  }

  // Waits until the settings show `name`; the settings then.
  json settings_once_named(HeadlessChild& child, const std::string& name) {
    // Holds the last reading even when the wait runs out, so callers have to check the name
    // themselves before relying on the rest.
    json settings;
    support::eventually(
        [&] {
          settings = ask(child, "get_config")["ok"];
          // value() throws on anything but an object, and a failed ask leaves null here.
          if (settings.is_object() && settings.value("enterprise_name", "") == name) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        10s);
    return settings;
  }

  support::FakeBusinessApi companies_{backend_};
};

TEST_F(CompanyOnSwitchHeadlessTest, TheTillsOwnSettingsSurviveASwitchAndTheServersIdentityIsTaken) {
  // This till's printers, PIN, product order and ticket options; no
  // identity yet, so each switch reads the company from the backend.
  config::Config local;
  local.printer_name = "front";
  local.kitchen_printer_name = "kitchen";
  local.pin = "4321";
  local.order_product = "category";
  local.ticket = config::TicketConfig{true};
  fs::create_directories(app_->app_dir());
  auto text = config::config_to_toml(local);
  ASSERT_TRUE(text) << text.error();
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // child starts.
  std::ofstream(app_->app_dir() / "config.toml") << *text;
  companies_.set_company(kSwitchBusiness, server_company(kSwitchBusiness, "Uno S.A.", "901"));
  companies_.set_company(kOtherBusiness, server_company(kOtherBusiness, "Dos Ltda", "902"));

  HeadlessChild child(app_->root().string(), env());
  open_business(child, kSwitchBusiness);
  sign_in(child, kSwitchBusiness);

  const auto expect_own_settings_kept = [](const json& settings, const std::string& business) {
    EXPECT_EQ(settings.value("printer_name", ""), "front") << business;
    EXPECT_EQ(settings.value("kitchen_printer_name", ""), "kitchen") << business;
    EXPECT_EQ(settings.value("pin", ""), "4321") << business;
    EXPECT_EQ(settings.value("order_product", ""), "category") << business;
    // The extra parentheses keep the macro from splitting the braced JSON at its comma.
    EXPECT_EQ(settings["ticket"], (json{{"printDeliveryDefault", true}})) << business;
    EXPECT_NE(settings["last_sync"], json("2001-01-01T00:00:00Z")) << business;
    EXPECT_EQ(settings.value("enterprise_address", ""), "Calle " + business);
    EXPECT_EQ(settings.value("enterprise_phone", ""), "300-" + business);
  };

  ASSERT_TRUE(answered_null(ask(child, "switch_business", {{"businessId", kOtherBusiness}})));
  const json there = settings_once_named(child, "Dos Ltda");
  ASSERT_EQ(there.value("enterprise_name", ""), "Dos Ltda") << child.console();
  EXPECT_EQ(there.value("enterprise_nit", ""), "902");
  expect_own_settings_kept(there, kOtherBusiness);

  // Switching back checks that the identity is replaced even when the settings already hold one,
  // Dos Ltda, and that the till's own values outlast two switches.
  ASSERT_TRUE(answered_null(ask(child, "switch_business", {{"businessId", kSwitchBusiness}})));
  const json back = settings_once_named(child, "Uno S.A.");
  ASSERT_EQ(back.value("enterprise_name", ""), "Uno S.A.") << child.console();
  EXPECT_EQ(back.value("enterprise_nit", ""), "901");
  expect_own_settings_kept(back, kSwitchBusiness);

  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace belmo::app::test
