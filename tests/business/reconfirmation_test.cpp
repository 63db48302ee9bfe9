// The background reconfirmation of the open business against the fake
// backend: when the launcher starts one (the 120 s pause, forced launches
// and the one running at a time), what its outcome records and for whom,
// the line it ends with, and the status poll that asks for it.
#include "business/reconfirmation.hpp"

#include "db/sync_database.hpp"
#include "http/token_claims.hpp"
#include "outbox/outbox_fixture.hpp"
#include "outbox/pending_status.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"
#include "support/fake_switch_api.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace belmo::business {
namespace {

using http::CommandError;
using namespace std::chrono_literals;
using Stream = support::CapturedOutput::Stream;

using outbox::test::kBusiness;
constexpr const char* kEmail = "ana@example.com";

class ReconfirmationTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    testing::reset_reconfirmation();
    scope::hooks::testing::reset_hooks();
    scope::hooks::testing::reset_switch_hooks();
    switch_api_.emplace(backend_, session_api());
    testing::set_reconfirm_clock([this] { return std::chrono::steady_clock::time_point(1h) + elapsed(); });
    sign_in(std::nullopt);  // the session of the open business has no claim yet
    output().clear();
  }
  void TearDown() override {
    if (switch_api_) switch_api_->release();
    EXPECT_TRUE(testing::wait_for_reconfirmations());
    settle_background_work();
    testing::reset_reconfirmation();
    backend_.stop();
    switch_api_.reset();
    scope::hooks::testing::reset_hooks();
    scope::hooks::testing::reset_switch_hooks();
    OutboxTest::TearDown();
  }

  std::chrono::steady_clock::duration elapsed() const { return std::chrono::steady_clock::duration(ticks_.load()); }
  void advance(std::chrono::seconds by) { ticks_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count(); }

  // Asks for a launch and lets a launched reconfirmation end.
  void launch(bool force) {
    reconfirm_business_in_background(force);
    ASSERT_TRUE(testing::wait_for_reconfirmations());
  }
  static int launched() { return testing::reconfirmations_launched(); }

  std::optional<std::string> session_claim() {
    auto user = http::current_user();
    return user ? http::token_business_id(user->token) : std::nullopt;
  }

  // A session of `email` whose token has no claim, as handed over.
  void sign_in_as(const std::string& email) {
    support::TokenClaims claims;
    claims.exp = support::unix_seconds_from_now(1h);
    const std::string token = support::mint_token(claims);
    http::set_user(http::User{email, token, "refresh-x", std::nullopt});
    session_api().accept_token(token);
  }

  std::optional<support::FakeSwitchApi> switch_api_;
  std::atomic<std::chrono::steady_clock::rep> ticks_{0};
};

TEST_F(ReconfirmationTest, UnforcedLaunchesKeepTwoMinutesApart) {
  switch_api_->fail(500, {{"message", "caído"}}, -1);  // the session stays unbound after each run
  launch(false);
  EXPECT_EQ(launched(), 1);
  advance(119s);
  launch(false);
  EXPECT_EQ(launched(), 1);
  advance(1s);
  launch(false);
  EXPECT_EQ(launched(), 2);
  EXPECT_EQ(switch_api_->asked(), (std::vector<std::string>{kBusiness, kBusiness}));
}

TEST_F(ReconfirmationTest, AForcedLaunchSkipsThePauseButNeverRunsBesideAnother) {
  switch_api_->fail(500, {{"message", "caído"}}, -1);
  switch_api_->hold();
  reconfirm_business_in_background(true);
  ASSERT_TRUE(support::eventually([&] { return switch_api_->held() == 1; }));
  EXPECT_TRUE(reconfirm_in_flight().load());
  reconfirm_business_in_background(true);  // one runs: nothing
  reconfirm_business_in_background(false);
  EXPECT_EQ(launched(), 1);

  switch_api_->release();
  ASSERT_TRUE(testing::wait_for_reconfirmations());
  EXPECT_FALSE(reconfirm_in_flight().load());
  launch(false);  // within the pause
  EXPECT_EQ(launched(), 1);
  launch(true);
  EXPECT_EQ(launched(), 2);
  EXPECT_EQ(switch_api_->asked().size(), 2u);
}

TEST_F(ReconfirmationTest, NothingIsLaunchedWhenTheSessionNeedsNoBinding) {
  struct Case {
    const char* name;
    std::function<void()> world;
  };
  const std::vector<Case> cases = {
      {"signed out", [] { http::clear_user(); }},
      {"an empty token", [] { http::set_user(http::User{kEmail, "", "refresh-x", std::nullopt}); }},
      {"a token already bound", [this] { sign_in(std::string(kBusiness)); }},
      {"no business open", [this] { change_settings([](config::Config& c) { c.business_id = std::nullopt; }); }},
      {"a blank business", [this] { change_settings([](config::Config& c) { c.business_id = " \t"; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.world();
    launch(true);
    EXPECT_EQ(launched(), 0);
    EXPECT_FALSE(reconfirm_in_flight().load());
    change_settings([](config::Config& s) { s.business_id = kBusiness; });
    sign_in(std::nullopt);
  }
  // Before set-up has stored the shell handle, not even a forced launch.
  shell::testing::reset_globals();
  launch(true);
  EXPECT_EQ(launched(), 0);
  EXPECT_TRUE(switch_api_->asked().empty());
}

TEST_F(ReconfirmationTest, ABoundSessionEndsWithTheCyanLineAndWakesTheUploads) {
  launch(true);
  EXPECT_EQ(switch_api_->asked(), std::vector<std::string>{kBusiness});
  EXPECT_EQ(session_claim(), kBusiness);
  EXPECT_EQ(config::config_snapshot().business_id, kBusiness);
  const std::string line =
      fmt::format("[sesión] Negocio {} confirmado con el servidor: se reanudan las subidas", kBusiness);
  EXPECT_TRUE(output().wait_for_line(Stream::Out, line));
  EXPECT_NE(output().text(Stream::Out).find(util::log::render(util::log::Color::Cyan, line)), std::string::npos);
  EXPECT_FALSE(events("sync-queue-changed").empty());  // the drain signal's event
  EXPECT_EQ(events("user-changed").size(), 1u);
  EXPECT_FALSE(testing::recorded_reconfirm_failure());
  EXPECT_FALSE(reconfirm_in_flight().load());
  // The session bound, there is nothing more to reconfirm.
  launch(true);
  EXPECT_EQ(launched(), 1);
}

TEST_F(ReconfirmationTest, AnUnboundSessionEndsWithTheYellowLineNamingTheError) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a server error", [this] { switch_api_->fail(500, {{"message", "caído"}}); },
       fmt::format("Some({:?})",
                   CommandError::api_error("El servidor no respondió bien. Intenta de nuevo en un momento."))},
      // A dropped connection for the open business is taken as nothing to do.
      {"no reply", [this] { backend_.script("POST", "auth/switch-business").drop_connection().persistent(); }, "None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    output().clear();
    launch(true);
    EXPECT_EQ(output().plain_lines(Stream::Err),
              std::vector<std::string>{
                  fmt::format("[sesión] No se pudo confirmar el negocio {} todavía: {}", kBusiness, c.shown)});
    EXPECT_EQ(session_claim(), std::nullopt);
    EXPECT_FALSE(testing::recorded_reconfirm_failure());
    backend_.clear_scripts();
  }
  EXPECT_TRUE(events("user-changed").empty());
}

TEST_F(ReconfirmationTest, OnlyRefusalsWithUnauthorizedOrForbiddenAreRecorded) {
  struct Case {
    std::optional<CommandError> outcome;
    std::optional<std::string> kind;
  };
  const std::vector<Case> cases = {
      {CommandError::unauthorized(), "session_expired"},
      {CommandError::http_status(401), "session_expired"},
      {CommandError::forbidden(), "business_mismatch"},
      {CommandError::forbidden_because("no es miembro"), "business_mismatch"},
      {CommandError::http_status(403, "x"), "business_mismatch"},
      {CommandError::http_status(404), std::nullopt},
      {CommandError::network(), std::nullopt},
      {CommandError::business_changed(), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome ? http::command_error_debug_fmt(*c.outcome) : "success");
    record_reconfirm_outcome(kEmail, kBusiness, CommandError::forbidden());  // an earlier record
    record_reconfirm_outcome(kEmail, kBusiness, c.outcome);
    EXPECT_EQ(reconfirm_failure_kind(), c.kind);
    if (c.kind) {
      EXPECT_EQ(testing::recorded_reconfirm_failure(), (ReconfirmFailure{kEmail, kBusiness, *c.kind}));
    }
  }
  // Without the e-mail of a session there is nobody to record it for.
  record_reconfirm_outcome(std::nullopt, kBusiness, CommandError::forbidden());
  EXPECT_FALSE(testing::recorded_reconfirm_failure());
}

TEST_F(ReconfirmationTest, ARecordedRefusalCountsOnlyForItsAccountAndBusiness) {
  switch_api_->fail(403, {{"message", "no"}});
  launch(true);
  ASSERT_EQ(testing::recorded_reconfirm_failure(), (ReconfirmFailure{kEmail, kBusiness, "business_mismatch"}));
  EXPECT_EQ(reconfirm_failure_kind(), "business_mismatch");

  sign_in_as("ANA@Example.COM");  // the same account, letters in another case
  EXPECT_EQ(reconfirm_failure_kind(), "business_mismatch");
  change_settings([](config::Config& c) { c.business_id = std::string(" ") + kBusiness + "\t"; });
  EXPECT_EQ(reconfirm_failure_kind(), "business_mismatch");

  sign_in_as("otra@example.com");
  EXPECT_EQ(reconfirm_failure_kind(), std::nullopt);
  sign_in_as(kEmail);
  change_settings([](config::Config& c) { c.business_id = "biz-2"; });
  EXPECT_EQ(reconfirm_failure_kind(), std::nullopt);
  http::clear_user();
  change_settings([](config::Config& c) { c.business_id = kBusiness; });
  EXPECT_EQ(reconfirm_failure_kind(), std::nullopt);

  // A later reconfirmation that binds the session clears it.
  sign_in(std::nullopt);
  launch(true);
  EXPECT_EQ(session_claim(), kBusiness);
  EXPECT_FALSE(testing::recorded_reconfirm_failure());
}

TEST_F(ReconfirmationTest, ARefusedSessionIsRecordedAsExpired) {
  switch_api_->fail(401, {{"message", "token"}}, -1);  // refused again after the refresh
  launch(true);
  EXPECT_EQ(reconfirm_failure_kind(), "session_expired");
  EXPECT_GE(session_api().refresh_count(), 1);
}

TEST_F(ReconfirmationTest, AReconfirmationOvertakenByASwitchClearsTheRecord) {
  record_reconfirm_outcome(kEmail, kBusiness, CommandError::forbidden());
  // Launched for biz-1, it runs after another business was opened.
  change_settings([](config::Config& c) { c.business_id = "biz-2"; });
  run_business_reconfirmation(kBusiness, kEmail);
  EXPECT_TRUE(output().wait_for_line(Stream::Err, "[sesión] Se descarta la reconfirmación de fondo: el negocio ya cambió"));
  EXPECT_EQ(output().plain_lines(Stream::Err).back(),
            fmt::format("[sesión] No se pudo confirmar el negocio {} todavía: Some(BusinessChanged)", kBusiness));
  EXPECT_FALSE(testing::recorded_reconfirm_failure());
  EXPECT_EQ(config::config_snapshot().business_id, "biz-2");
  EXPECT_EQ(session_claim(), std::nullopt);
}

// The status poll through the hooks set-up installs: a queued row of a
// session without a claim asks for a reconfirmation, unless the backend is
// unreachable or it was refused already.
TEST_F(ReconfirmationTest, TheStatusPollAsksOnlyWhileOnlineAndNotRefused) {
  install_reconfirmation_hooks();
  ASSERT_TRUE(db::init_sync_db().has_value());
  switch_api_->fail(403, {{"message", "no"}});
  queue_row("sales", "s-1", "create", sale_payload("s-1"));

  runtime::record_network_failure();  // offline
  auto status = outbox::pending_sync_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->uploads_paused_reason, "business_pending");
  ASSERT_TRUE(testing::wait_for_reconfirmations());
  EXPECT_EQ(launched(), 0);

  runtime::testing::reset_connectivity();  // not known to be offline
  ASSERT_TRUE(outbox::pending_sync_status().has_value());
  ASSERT_TRUE(testing::wait_for_reconfirmations());
  EXPECT_EQ(launched(), 1);
  status = outbox::pending_sync_status();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->uploads_paused_reason, "business_mismatch");

  advance(10min);  // long past the pause: the refusal alone holds the poll back
  reconfirm_on_status_poll();
  ASSERT_TRUE(testing::wait_for_reconfirmations());
  EXPECT_EQ(launched(), 1);
  EXPECT_EQ(switch_api_->asked().size(), 1u);
}

// The first reply of the backend forces a reconfirmation, through the hook
// set-up installs.
TEST_F(ReconfirmationTest, TheFirstReplyOfTheBackendForcesOne) {
  install_reconfirmation_hooks();
  launch(false);  // a launch a moment ago (it bound the session): only a forced one runs now
  ASSERT_EQ(launched(), 1);
  sign_in(std::nullopt);
  ASSERT_EQ(session_claim(), std::nullopt);
  runtime::testing::reset_connectivity();
  runtime::note_backend_answer(runtime::kReplyReachableLabel);
  ASSERT_TRUE(testing::wait_for_reconfirmations());
  EXPECT_EQ(launched(), 2);
}

}  // namespace
}  // namespace belmo::business
