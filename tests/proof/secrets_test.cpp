// No secret reaches what the till prints or logs: the flows where session
// tokens, refresh tokens, access codes, PINs and the sign-in provider's code,
// verifier and client secret pass run through `belmo --headless`, the good
// way and the failing way, and its console and every error-log row are
// searched for each of them in its usual encodings.
#include "proof/fault_fixture.hpp"
#include "proof/secret_scan.hpp"

#include "db/connection.hpp"
#include "support/eventually.hpp"
#include "support/fake_account_api.hpp"
#include "support/fake_oauth.hpp"
#include "support/fake_switch_api.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace belmo::proof {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// ---- the scan itself ----

TEST(SecretScanTest, FindsASecretInItsUsualEncodingsAndAShortOneOnlyAsAWord) {
  // The characters / + : = all change under percent-encoding and form encoding, and at 27 bytes
  // the value is above kBase64MinimumLength, so its base64 forms are looked for too.
  const std::string secret = "s3cr3t/Value+with:odd=chars";
  // Four characters, below kWholeWordBelow, so the PIN counts only where it stands alone as a
  // word.
  const std::string pin = "4821";
  struct Case {
    std::string text;
    bool secret_found;
    bool pin_found;
  };
  // Each row gives the text, then whether the secret and the PIN must be found. The two base64
  // rows put the secret at different alignments: "client-id:" is 10 bytes, one over a multiple of
  // three, and the text before the secret in the jwt row is 8 bytes, two over. In the last two
  // rows nothing may be found: 4821 sits inside longer runs of digits or letters, and s3cr3t/Value
  // is only the start of the secret.
  const std::vector<Case> cases = {
      {"token=" + secret + " tail", true, false},
      {"GET /api/x?t=" + util::percent_encode_unreserved(secret), true, false},
      {"form " + util::form_urlencode(secret), true, false},
      {"body {\"v\":" + json(secret).dump() + "}", true, false},
      {"Authorization: Basic " + util::base64_encode("client-id:" + secret), true, false},
      {"jwt " + util::base64_encode("{\"sub\":\"" + secret + "\"}", util::Base64::UrlNoPadding), true, false},
      {"details " + json(json{{"inner", secret}}.dump()).dump(), true, false},
      {"\x1b[31m" + secret + "\x1b[0m", true, false},
      {"PIN " + pin + " entered", false, true},
      {"pin=\"" + pin + "\"", false, true},
      {"port 48213, at 14821, id a4821b", false, false},
      {"nothing here s3cr3t/Value", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The collection is shared by the whole process; without this a hit from one row would be
    // found again in the rows after it.
    clear();
    add_secret("the secret", secret);
    add_secret("the PIN", pin);
    collect_output("case", c.text);
    bool secret_found = false;
    bool pin_found = false;
    // The flags record that a label turned up at all, not how often, so the number of findings per
    // text does not matter here.
    for (const auto& f : find_secrets()) {
      (f.label == "the secret" ? secret_found : pin_found) = true;
      EXPECT_EQ(f.source, "case");
      EXPECT_EQ(f.excerpt.find(secret), std::string::npos) << "the excerpt shows the secret";
    }
    EXPECT_EQ(secret_found, c.secret_found);
    EXPECT_EQ(pin_found, c.pin_found);
  }
  clear();
}

TEST(SecretScanTest, ErrorLogRowsOfEveryDatabaseUnderTheFolderAreCollected) {
  support::TempAppDir app{support::TempAppDir::Options{}};
  const auto business = app.app_dir() / "businesses" / "b1";
  std::filesystem::create_directories(business);
  {
    // Both connections live only in this inner block, so they are destroyed before the folder is
    // scanned.
    auto db = db::Connection::open((business / "errors.sqlite").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute("CREATE TABLE error_log (id INTEGER PRIMARY KEY, message TEXT, details TEXT)"));
    ASSERT_TRUE(db->execute("INSERT INTO error_log (message, details) VALUES ('falló', 'refresh=rt-abcdef-123456')"));
    auto other = db::Connection::open((business / "database.sqlite").string());
    ASSERT_TRUE(other);
    // A database without an error_log table: the scan has to pass over it and still collect the
    // rows of its neighbour.
    ASSERT_TRUE(other->execute("CREATE TABLE sales (id TEXT)"));
  }
  clear();
  add_secret("refresh token", "rt-abcdef-123456");
  collect_error_logs("logs", app.app_dir());
  const auto findings = find_secrets();
  // One row holds the token once, so there is exactly one finding. ASSERT, because the next lines
  // index into the list.
  ASSERT_EQ(findings.size(), 1u) << describe(findings);
  // The source given was just "logs", so the file name must have been added by collect_error_logs.
  EXPECT_NE(findings[0].source.find("errors.sqlite"), std::string::npos) << findings[0].source;
  // The mask is the label in angle brackets, which tells the reader which secret leaked without
  // showing it.
  EXPECT_NE(findings[0].excerpt.find("<refresh token>"), std::string::npos) << findings[0].excerpt;
  clear();
}

// ---- the till's flows ----

class SecretsTest : public FaultTest {
 protected:
  void SetUp() override {
    // The base goes first: the fakes below are built on its backend() and on sessions_.
    FaultTest::SetUp();
    switching_.emplace(backend(), *sessions_);
    account_.emplace(backend());
    oauth_.emplace(backend());
  }
  // The flow tests don't call find_secrets themselves. Values that the fakes made up during the
  // run are registered here, before control passes to the base class.
  void TearDown() override {
    // googletest runs TearDown even when SetUp did not finish, so the fake may not exist.
    if (switching_) {
      if (auto user = switching_->last_issued_user()) {
        add_secret("session token (switch)", user->value("token", ""));
        add_secret("refresh token (switch)", user->value("refreshToken", ""));
      }
    }
    add_google_secrets();
    FaultTest::TearDown();
  }

  // What the sign-in provider handed out or was sent so far.
  void add_google_secrets() {
    if (!oauth_) return;
    add_secret("client secret", oauth_->client_secret());
    for (const auto& code : oauth_->codes_issued()) add_secret("OAuth code", code);
    for (const auto& token : oauth_->id_tokens_issued()) add_secret("id token", token);
    for (const auto& a : oauth_->authorizations()) add_secret("OAuth state", a.state);
    // The verifier is taken from the form the till posted. Only the last form is available, so a
    // test that signs in several times calls this after an attempt, before the next one replaces
    // it.
    if (auto form = oauth_->last_token_form()) {
      for (const auto& [key, value] : *form) {
        if (key == "code_verifier") add_secret("OAuth verifier", value);
        if (key == "code") add_secret("OAuth code", value);
      }
    }
  }

  std::optional<support::FakeSwitchApi> switching_;
  std::optional<support::FakeAccountApi> account_;
  std::optional<support::FakeOAuth> oauth_;
};

TEST_F(SecretsTest, SessionsRefreshesAndABusinessSwitchLeaveNoTokenInTheOutput) {
  start_till();
  const std::string first = record_sale(1);
  // The first sale must have arrived before the 401 is scripted, or that sale could use up the
  // single refusal meant for the second.
  ASSERT_TRUE(support::eventually([&] { return server().sale_recorded_count(kFaultBusiness, first) == 1; }, 20s))
      << till().console();

  // The token is refused once: the till refreshes with its refresh token.
  backend().script("POST", support::PathPattern::regex("sales.*")).status(401).json({{"message", "expirado"}}).once();
  const std::string second = record_sale(2);
  ASSERT_TRUE(support::eventually([&] { return sessions_->refresh_count() >= 1; }, 20s)) << till().console();
  recover();
  // Exactly 1: the sale refused with 401 is sent again after the refresh, neither lost nor
  // recorded twice.
  EXPECT_EQ(server().sale_recorded_count(kFaultBusiness, second), 1) << till().console();

  // The refresh itself fails, then comes back answering nonsense.
  sessions_->reject_refresh();
  backend().script("POST", support::PathPattern::regex("sales.*")).status(401).persistent();
  record_sale(1);
  // The count runs on from the first refresh, so 2 means that the till has tried again and met the
  // rejection.
  ASSERT_TRUE(support::eventually([&] { return sessions_->refresh_count() >= 2; }, 20s)) << till().console();
  // Status 200 with a number where the refresh token should be a string. The body carries the real
  // token, so an error text that quoted the reply would leak it.
  sessions_->answer_refresh(200, R"({"token": ")" + token_ + R"(", "refreshToken": 12})");
  call("sync");
  // The 401 on sales is persistent and would otherwise refuse everything that follows.
  backend().clear_scripts();
  sessions_->accept_refresh(std::string(kFaultBusiness));
  // The refused refresh ended the session: the user signs in again.
  ok("set_user_authenticated",
     {{"user", {{"email", "ana@example.com"}, {"token", token_}, {"refreshToken", refresh_token_}}}});

  // A switch to another business hands out a new session.
  const json switched = call("switch_business", {{"businessId", "biz-2"}});
  EXPECT_TRUE(switched.contains("ok")) << switched.dump() << till().console();
  call("get_current_token");
}

TEST_F(SecretsTest, AccessCodesAndAPinLeaveNoTraceInTheOutput) {
  // Twelve characters, just enough for the base64 forms to be looked for and too long for the
  // whole-word rule.
  const std::string code = "ACC-7Q2K9F3M";
  const std::string preview = "pv-8c1b77e0d2a94f";
  const std::string pin = "4821";
  add_secret("access code", code);
  add_secret("access preview token", preview);
  add_secret("PIN", pin);
  start_till();
  // Once answered, once refused by the server, once unreachable.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Drops the persistent script of the round before, so that round 2 meets a dropped connection
    // and not the 500 of round 1.
    backend().clear_scripts();
    if (round == 1) backend().script("*", change_routes()).status(500).json({{"message", "fallo"}}).persistent();
    if (round == 2) backend().script("*", change_routes()).drop_connection().persistent();
    // The replies of these calls are not checked: two of the three rounds are meant to fail, and
    // what counts is the text the till writes about them.
    call("redeem_access_code", {{"data", {{"code", code}, {"pin", pin}}}});
    call("get_access_preview", {{"token", preview}});
    call("revoke_access_code", {{"businessId", kFaultBusiness}, {"code", code}});
    call("create_access_code", {{"businessId", kFaultBusiness}, {"data", {{"name", "Caja"}, {"code", code}}}});
    call("update_company", {{"id", kFaultBusiness}, {"data", {{"name", "Panadería"}, {"pin", pin}}}});
    call("get_company", json::object());
  }
  recover();
}

TEST_F(SecretsTest, TheGoogleSignInLeavesNoCodeVerifierOrClientSecretInTheOutput) {
  // Set before start_till, since a process gets its environment when it starts. It points the
  // browser and both Google addresses at the fakes.
  extra_env_ = {{"BELMO_BROWSER", BELMO_FAKE_BROWSER_EXE},
                {"BELMO_GOOGLE_CLIENT_ID", oauth_->client_id()},
                {"BELMO_GOOGLE_CLIENT_SECRET", oauth_->client_secret()},
                {"BELMO_GOOGLE_AUTH_URL", oauth_->authorize_url()},
                {"BELMO_GOOGLE_TOKEN_URL", oauth_->token_url()}};
  start_till();
  const json signed_in = call("start_google_oauth");
  // Proves that the flow got as far as the token exchange; otherwise there would be no id token to
  // search for.
  ASSERT_EQ(oauth_->id_tokens_issued().size(), 1u) << signed_in.dump() << till().console();
  EXPECT_TRUE(signed_in.contains("ok")) << signed_in.dump();
  add_google_secrets();
  // The failing ways: a token reply that is not JSON, a refused grant, a
  // state that is not the one sent.
  oauth_->set_token_reply(support::FakeOAuth::TokenReply::NotJson);
  EXPECT_TRUE(call("start_google_oauth").contains("error"));
  add_google_secrets();
  oauth_->set_token_reply(support::FakeOAuth::TokenReply::Normal);
  // A fixed code of 29 characters, handed out for the attempt that the scripted 400 below refuses.
  oauth_->hand_out_code_once("code-" + std::string(24, 'z'));
  backend().script("POST", "/oauth/token").status(400).json({{"error", "invalid_grant"}}).once();
  EXPECT_TRUE(call("start_google_oauth").contains("error"));
  add_google_secrets();
  // No add_google_secrets follows this last attempt, because TearDown calls it.
  oauth_->set_consent(support::FakeOAuth::Consent::WrongState);
  EXPECT_TRUE(call("start_google_oauth").contains("error"));
}

}  // namespace
}  // namespace belmo::proof
