// "set_user_authenticated" through the dispatcher: sign-out, refused
// arguments, a session whose refresh token was rejected, a session without a
// token, and a sign-in (for the open business or another one) with what it
// wakes, checks and revives.
#include "account/session_handover.hpp"
#include "commands/dispatcher.hpp"
#include "commands/handlers/account_handler.hpp"
#include "modules/history/closing_config.hpp"
#include "outbox/outbox_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace belmo::account {
namespace {

using nlohmann::json;
using support::CapturedOutput;

// Adds to the outbox fixture what a handover needs: a way to send the command and wait for its
// answer, users with minted tokens, and two dead rows that show whether a sign-in revived
// anything. The base fixture starts with a user signed in, which the tests keep as `before`,
// replace or clear.
class SessionHandoverTest : public outbox::test::OutboxTest {
 protected:
  void SetUp() override {
    OutboxTest::SetUp();
    commands::register_account_commands();
  }
  void TearDown() override {
    // A sign-in starts the day cut-off check on a thread of its own.
    settle_background_work();
    // Reset once the background work has settled, so the check's thread is no longer using that
    // state. The base fixture goes last, as that work runs on what it set up.
    history::testing::reset_closing_check();
    commands::testing::reset_commands();
    OutboxTest::TearDown();
  }

  commands::Reply invoke(json args) {
    // Shared with the responder, which may outlive this call.
    auto answered = std::make_shared<std::promise<commands::Reply>>();
    // A promise takes one value and throws on a second, so the flag lets the first reply win. It
    // is shared because a once_flag cannot be copied into the lambda.
    auto once = std::make_shared<std::once_flag>();
    auto future = answered->get_future();
    EXPECT_TRUE(commands::dispatch_command(
        "set_user_authenticated", std::move(args),
        commands::Responder("set_user_authenticated", [answered, once](const commands::Reply& reply) {
          std::call_once(*once, [&] { answered->set_value(reply); });
        })));
    // An answer that does not come turns into a failed test and an error reply after ten seconds,
    // instead of a test that hangs.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return std::unexpected(json("no answer"));
    }
    return future.get();
  }

  // A token for `business` (none: no "bid"), with a refresh token of its own.
  static http::User user_for(std::optional<std::string> business, std::string refresh = "refresh-1") {
    support::TokenClaims claims;
    claims.bid = std::move(business);
    // An hour ahead, so that the token does not expire while the test runs.
    claims.exp = support::unix_seconds_from_now(std::chrono::hours(1));
    claims.email = "luis@example.com";
    return http::User{"luis@example.com", support::mint_token(claims), std::move(refresh), "Luis"};
  }
  // The keys are spelled as the command reads them, two of them in camel case. `display_name` must
  // be set, since it is read without a check; user_for fills it in.
  static json as_json(const http::User& user) {
    return {{"email", user.email}, {"token", user.token}, {"refreshToken", user.refresh_token},
            {"displayName", *user.display_name}};
  }

  // Two dead rows: one that died for the network (revived at a sign-in for
  // this business) and one the server refused (never revived here).
  void queue_dead_rows() {
    network_row_ = queue_row("sale", "s-1", "create", sale_payload("s-1"));
    refused_row_ = queue_row("sale", "s-2", "create", sale_payload("s-2"));
    // Both rows are queued alive and then marked dead directly in the table, with the same time of
    // death. Their last_error is what decides later which one comes back.
    exec("UPDATE outbox SET dead_at = '2027-01-15T12:00:00Z', last_error = 'Network' WHERE id = " +
         std::to_string(network_row_));
    exec("UPDATE outbox SET dead_at = '2027-01-15T12:00:00Z', last_error = 'Forbidden' WHERE id = " +
         std::to_string(refused_row_));
  }
  bool dead(std::int64_t row) {
    // A row that no longer exists counts as not dead, so a false answer alone does not prove that
    // the row is back in the queue.
    auto stored = outbox_row(row);
    return stored && stored->dead_at.has_value();
  }

  std::vector<std::string> out_lines() { return output().plain_lines(CapturedOutput::Stream::Out); }

  std::int64_t network_row_ = 0;
  std::int64_t refused_row_ = 0;
};

TEST_F(SessionHandoverTest, NullOrAbsentUserSignsOut) {
  for (const json& args : {json{{"user", nullptr}}, json::object()}) {
    SCOPED_TRACE(args.dump());
    // The pass before this one ended signed out, so each starts with a session that can be
    // removed.
    sign_in(outbox::test::kBusiness);
    output().clear();
    const commands::Reply reply = invoke(args);
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(*reply, json(nullptr));
    EXPECT_FALSE(http::current_user().has_value());
    const std::vector<std::string> lines = out_lines();
    // Other lines may follow; the first two are the ones that are fixed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "set_user_authenticated");
    EXPECT_EQ(lines[1], "Sesión en memoria borrada");
  }
}

TEST_F(SessionHandoverTest, UnreadableUserIsAnArgumentErrorAndChangesNothing) {
  const http::User before = *http::current_user();
  // Three unreadable shapes: an object without "refreshToken", a text and a number.
  for (const json& user : {json{{"email", "a@b.c"}, {"token", "t"}}, json("luis"), json(7)}) {
    SCOPED_TRACE(user.dump());
    output().clear();
    const commands::Reply reply = invoke({{"user", user}});
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is_string());
    // Just the start is compared, which names the argument and the command; the reason after it
    // differs with the shape.
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(
        "invalid args `user` for command `set_user_authenticated`: "))
        << reply.error();
    EXPECT_EQ(http::current_user(), before);
    EXPECT_TRUE(out_lines().empty()) << "the body never ran";
  }
}

TEST_F(SessionHandoverTest, ArrayFormIsAccepted) {
  const http::User user = user_for(outbox::test::kBusiness);
  // The array goes by position: email, token, refresh token, display name. A null name is stored
  // as no name.
  const commands::Reply reply = invoke({{"user", json::array({user.email, user.token, user.refresh_token, nullptr})}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  const http::User expected{user.email, user.token, user.refresh_token, std::nullopt};
  EXPECT_EQ(http::current_user(), expected);
}

TEST_F(SessionHandoverTest, SessionWithRejectedRefreshTokenIsIgnored) {
  queue_dead_rows();
  const http::User before = *http::current_user();
  http::remember_rejected_refresh_token("refresh-dead");
  output().clear();

  const commands::Reply reply = invoke({{"user", as_json(user_for(outbox::test::kBusiness, "refresh-dead"))}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, json(nullptr));
  // The refusal is silent for the caller, which gets the same null as a sign-in, so the unchanged
  // user and the log line are what tell the two apart.
  EXPECT_EQ(http::current_user(), before) << "the session it held stays";
  EXPECT_EQ(out_lines(), (std::vector<std::string>{
                             "set_user_authenticated",
                             "set_user_authenticated: se ignora una sesión ya rechazada por el backend"}));
  EXPECT_TRUE(dead(network_row_)) << "nothing is revived";
  EXPECT_TRUE(events("sync-queue-changed").empty());

  // Only that exact refresh token is refused.
  EXPECT_TRUE(refresh_token_was_rejected("refresh-dead"));
  // One space at the end makes it another token: the text is compared whole, without trimming.
  EXPECT_FALSE(refresh_token_was_rejected("refresh-dead "));
  const http::User other = user_for(outbox::test::kBusiness, "refresh-new");
  ASSERT_TRUE(invoke({{"user", as_json(other)}}).has_value());
  EXPECT_EQ(http::current_user(), other);
}

TEST_F(SessionHandoverTest, SignInForTheOpenBusinessRevivesSessionAndNetworkDeaths) {
  queue_dead_rows();
  http::clear_user();
  output().clear();

  const http::User user = user_for(outbox::test::kBusiness);
  const commands::Reply reply = invoke({{"user", as_json(user)}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ(*reply, json(nullptr));
  EXPECT_EQ(http::current_user(), user);

  // Both rows belong to the business that signs in, so the cause of death alone separates them:
  // 'Network' comes back, 'Forbidden' stays dead. The revived row starts again with no attempts
  // counted.
  EXPECT_FALSE(dead(network_row_));
  EXPECT_TRUE(dead(refused_row_));
  EXPECT_EQ(outbox_row(network_row_)->row.attempts, 0);
  EXPECT_EQ(events("sync-queue-changed").size(), 1u) << "revived rows wake the drain";
  const std::string out = output().out();
  EXPECT_NE(out.find("Cola muerta: 1 ítem(s) muertos por sesión o red vuelven a la cola"), std::string::npos) << out;
  EXPECT_EQ(out.find("refresh-1"), std::string::npos) << "no token in the log";
  EXPECT_EQ(out.find(user.token), std::string::npos) << "no token in the log";
}

TEST_F(SessionHandoverTest, NothingToReviveWakesNoDrain) {
  http::clear_user();
  // No dead row is queued here, so the missing event shows that the drain is woken by revived rows
  // and not by the sign-in itself.
  ASSERT_TRUE(invoke({{"user", as_json(user_for(outbox::test::kBusiness))}}).has_value());
  EXPECT_TRUE(events("sync-queue-changed").empty());
}

TEST_F(SessionHandoverTest, SessionOfAnotherBusinessOrWithoutClaimRevivesNothing) {
  queue_dead_rows();
  for (const std::optional<std::string>& business : {std::optional<std::string>("biz-2"), std::optional<std::string>()}) {
    SCOPED_TRACE(business.value_or("no claim"));
    const http::User user = user_for(business);
    ASSERT_TRUE(invoke({{"user", as_json(user)}}).has_value());
    // The session is stored all the same; the business in the token decides only about the
    // revival.
    EXPECT_EQ(http::current_user(), user);
    EXPECT_TRUE(dead(network_row_));
    EXPECT_TRUE(events("sync-queue-changed").empty());
  }
}

// A task waiting for a session of the open business wakes when the session
// is handed over, and already reads the new one.
TEST_F(SessionHandoverTest, SignInWakesTheSessionWaiters) {
  // Without this the session the fixture starts with would satisfy the wait at once, and the test
  // would show nothing about waking.
  http::clear_user();
  std::promise<bool> woke;
  auto result = woke.get_future();
  std::promise<void> waiting;
  std::thread waiter([&] {
    // Signals just before the wait begins, so the handover can still get in first. The waiter has
    // to return true in either order, and the ten seconds only bound a failure.
    waiting.set_value();
    woke.set_value(runtime::wait_for_business_session_until(std::chrono::steady_clock::now() +
                                                            std::chrono::seconds(10)));
  });
  waiting.get_future().wait();
  ASSERT_TRUE(invoke({{"user", as_json(user_for(outbox::test::kBusiness))}}).has_value());
  EXPECT_TRUE(result.get());
  waiter.join();
}

TEST_F(SessionHandoverTest, EmptyTokenIsStoredWithNothingElse) {
  queue_dead_rows();
  // A server time this far ahead raises "clock-wrong" at a sign-in with a token, as the last test
  // shows, so its absence here means that the check was skipped.
  change_settings([](config::Config& c) { c.last_server_time = "2099-01-01T00:00:00Z"; });
  const http::User user{"luis@example.com", "", "refresh-1", "Luis"};
  ASSERT_TRUE(invoke({{"user", as_json(user)}}).has_value());
  EXPECT_EQ(http::current_user(), user);
  EXPECT_TRUE(dead(network_row_));
  EXPECT_TRUE(events("clock-wrong").empty()) << "the clock is not checked";
}

TEST_F(SessionHandoverTest, SignInChecksTheClockAgainstTheLastServerTime) {
  // The machine's clock is decades behind this time, so comparing the two has to find it wrong.
  change_settings([](config::Config& c) { c.last_server_time = "2099-01-01T00:00:00Z"; });
  http::testing::reset_trusted_time();
  ASSERT_TRUE(invoke({{"user", as_json(user_for(outbox::test::kBusiness))}}).has_value());
  EXPECT_EQ(events("clock-wrong").size(), 1u);
}

}  // namespace
}  // namespace belmo::account
