// The session refresh and the one-refresh-one-resend rule of the typed
// requests, against the fake backend's "auth/refresh" and guarded routes.
#include "api_fixture.hpp"

#include "http/session_refresh.hpp"
#include "http/typed_requests.hpp"
#include "records/account_user.hpp"
#include "support/event_recorder.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace belmo::http::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using E = CommandError;
using Stream = support::CapturedOutput::Stream;

// Tests call stale_session() first, so that a request to the guarded route draws a 401 and sets
// off a refresh. expect_no_token_in_output() also depends on it: searching for a still empty
// stale_token_ would match at position 0 and fail.
class RefreshTest : public ApiTest {
 protected:
  // A session whose token (business b1) the backend no longer accepts.
  void stale_session(std::string business = "b1") {
    // The business named here goes into the token the fake backend issues next; naming a different
    // one later simulates a refresh that crosses businesses.
    session_api().accept_refresh(business);
    stale_token_ = support::mint_token_for(business);
    sign_in(stale_token_, false, "refresh-0");
  }

  // Returns the whole result so tests can compare errors by value; allow_refresh goes straight to
  // api_get.
  std::expected<Json, E> get(bool allow_refresh = true) {
    return api_get<Json>(base(), "guarded/x", std::nullopt, allow_refresh);
  }

  std::vector<support::Request> refreshes() const { return backend_.requests("POST", "auth/refresh"); }

  // Neither token of the session nor any issued one reached the console.
  void expect_no_token_in_output() {
    const std::string all = output().out() + output().err();
    EXPECT_EQ(all.find(stale_token_), std::string::npos);
    EXPECT_EQ(all.find("refresh-"), std::string::npos) << all;
    if (auto user = session_api().last_issued_user()) {
      EXPECT_EQ(all.find((*user)["token"].get<std::string>()), std::string::npos);
    }
  }

  std::string stale_token_;
};

TEST_F(RefreshTest, UnauthorizedRefreshesOnceAndResendsOnceWithTheNewToken) {
  stale_session();
  const auto result = get();
  ASSERT_TRUE(result) << command_error_debug_fmt(result.error());
  EXPECT_EQ((*result)["path"], "guarded/x");

  const auto sent = guarded_requests();
  // Asserted, not merely expected, because the lines below index into these lists.
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(refreshes().size(), 1u);
  const auto issued = session_api().last_issued_user();
  ASSERT_TRUE(issued);
  const std::string new_token = (*issued)["token"];
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + stale_token_);
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer " + new_token);
  // Less-or-equal, since both sends may fall within the same clock reading.
  EXPECT_LE(*sent[0].header("x-client-now"), *sent[1].header("x-client-now"));

  // The refresh request: its own small header set and the refresh token.
  const auto all_refreshes = refreshes();
  // refreshes() returns its vector by value, so the named copy above keeps this reference valid.
  const auto& r = all_refreshes[0];
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("x-api-version"), "2");
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("x-sync-client"));
  EXPECT_TRUE(r.header("x-client-now"));
  // The body carries the old refresh token; refresh-1, seen in the notice below, is the one issued
  // in exchange.
  EXPECT_EQ(r.body, R"({"refreshToken":"refresh-0"})");

  // The session was replaced and the front end told, with both tokens.
  EXPECT_EQ(current_user()->token, new_token);
  const auto changed = support::event_payloads(shell(), "user-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], (Json{{"email", "ana@example.com"}, {"token", new_token}, {"refreshToken", "refresh-1"},
                             {"displayName", nullptr}}));
  expect_no_token_in_output();
}

TEST_F(RefreshTest, DeviceIdThatCannotBeAHeaderIsLeftOutOfTheRefresh) {
  // CR and LF are not allowed in a header value. The refresh must still go out, just without this
  // header.
  change_settings([](config::Config& c) { c.device_id = "dev\r\n1"; });
  stale_session();
  ASSERT_TRUE(refresh_session(stale_token_, base(), false));
  ASSERT_EQ(refreshes().size(), 1u);
  EXPECT_FALSE(refreshes()[0].header("x-device-id"));
  change_settings([](config::Config& c) { c.device_id = "dev-1"; });
  // Has to pass the current token: with the old one, refresh_session would see a session already
  // renewed and return without sending a request.
  ASSERT_TRUE(refresh_session(current_user()->token, base(), false));
  EXPECT_EQ(refreshes().at(1).header("x-device-id"), "dev-1");
}

TEST_F(RefreshTest, SecondUnauthorizedIsReturnedAfterExactlyTwoSends) {
  stale_session();
  // The persistent script answers 401 even to the renewed token, so only the limit of one resend
  // ends the exchange.
  backend_.script("GET", "guarded/x").status(401).body("").persistent();
  EXPECT_EQ(get(), std::unexpected(E::unauthorized()));
  EXPECT_EQ(guarded_requests().size(), 2u);
  EXPECT_EQ(session_api().refresh_count(), 1);
}

TEST_F(RefreshTest, WithoutRefreshAllowedUnauthorizedIsFinal) {
  stale_session();
  EXPECT_EQ(get(false), std::unexpected(E::unauthorized()));
  EXPECT_EQ(guarded_requests().size(), 1u);
  EXPECT_EQ(session_api().refresh_count(), 0);
}

TEST_F(RefreshTest, RejectedRefreshClearsTheSessionAndTellsTheFrontEnd) {
  stale_session();
  session_api().reject_refresh();
  EXPECT_EQ(get(), std::unexpected(E::unauthorized()));
  EXPECT_EQ(guarded_requests().size(), 1u);
  EXPECT_FALSE(current_user());
  // The refused refresh token is still remembered after the session itself has been cleared.
  EXPECT_EQ(rejected_refresh_token(), "refresh-0");
  const auto errors = support::event_payloads(shell(), "auth-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].is_null());
  EXPECT_TRUE(output().wait_for_line(Stream::Out, "Sesión en memoria borrada: el backend rechazó el refresh token", 1s));
  EXPECT_FALSE(refreshed_recently());  // a refusal is not a network failure
  expect_no_token_in_output();

  // Nobody signed in any more: a 401 gives Unauthorized without a refresh request.
  EXPECT_EQ(get(), std::unexpected(E::unauthorized()));
  EXPECT_EQ(session_api().refresh_count(), 1);
}

TEST_F(RefreshTest, ConcurrentUnauthorizedRepliesShareOneRefresh) {
  stale_session();
  // Holds the refresh open long enough for the other thread's 401 to arrive while it is still
  // running. A thread that comes later finds the session already renewed, so the count stays at
  // one either way.
  session_api().delay_refresh(400ms);
  // Starting both as errors means a result that was never assigned fails the checks. They are read
  // only after the joins, as the threads write them without a lock.
  std::expected<Json, E> a = std::unexpected(E::unknown()), b = std::unexpected(E::unknown());
  std::thread ta([&] { a = get(); });
  std::thread tb([&] { b = get(); });
  ta.join();
  tb.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(session_api().refresh_count(), 1);
  EXPECT_EQ(shell().count("user-changed"), 1u);
}

TEST_F(RefreshTest, RefreshedTokenOfAnotherBusinessIsNotUsed) {
  stale_session("b1");
  session_api().accept_refresh("b2");
  ASSERT_NE(current_user()->token, "");
  EXPECT_EQ(get(), std::unexpected(E::business_changed()));
  // The guarded request is not resent: the token now belongs to b2, and repeating a request meant
  // for b1 would run it against another business.
  EXPECT_EQ(guarded_requests().size(), 1u);

  // A first token without a claim and a new one with one: refused as well.
  sign_in(support::mint_token({.exp = support::unix_seconds_from_now(1h)}), false, "refresh-x");
  session_api().accept_refresh("b1");
  EXPECT_EQ(get(), std::unexpected(E::business_changed()));
}

TEST_F(RefreshTest, FailedRefreshGivesItsErrorAndHoldsBackEarlyRefreshesForAMinute) {
  stale_session();
  // Scripted once, so later refreshes reach the normal handler and any missing request is due to
  // the holdback.
  backend_.script("POST", "auth/refresh").status(503).body("").once();
  EXPECT_EQ(get(), std::unexpected(E::network()));  // the refresh's error, not Unauthorized
  EXPECT_TRUE(refreshed_recently());
  EXPECT_EQ(refreshes().size(), 1u);

  // An expiring session is not refreshed ahead of time within the minute...
  sign_in(support::mint_token_for("b1", 30s), true, "refresh-0");
  refresh_if_expiring(base());
  EXPECT_EQ(refreshes().size(), 1u);
  // With true as the last argument the holdback applies and the earlier kind of error comes back
  // without a request. Callers passing false are not held back: other tests here send refreshes
  // right after a failed one.
  EXPECT_EQ(refresh_session(current_user()->token, base(), true), std::unexpected(E::network()));
  EXPECT_EQ(refreshes().size(), 1u);

  // ...but is once the minute has passed.
  testing::set_refresh_attempt_age(61s);
  EXPECT_FALSE(refreshed_recently());
  refresh_if_expiring(base());
  EXPECT_EQ(refreshes().size(), 2u);
  EXPECT_FALSE(refreshed_recently());  // cleared by the adopted refresh

  // The first reply after network failures allows a refresh at once.
  mark_refresh_attempt();
  backend_.script("GET", "guarded/x").drop_connection().persistent();
  EXPECT_EQ(get(), std::unexpected(E::network()));
  backend_.clear_scripts();
  EXPECT_TRUE(refreshed_recently());
  (void)get();
  EXPECT_FALSE(refreshed_recently());
}

TEST_F(RefreshTest, ExpiringTokenIsRefreshedBeforeTheRequest) {
  // With 30 seconds left the token counts as expiring, so the renewal comes first and the guarded
  // route sees a single send, not the 401 and resend of the first test.
  sign_in(support::mint_token_for("b1", 30s), false, "refresh-0");
  ASSERT_TRUE(get());
  EXPECT_EQ(refreshes().size(), 1u);
  const auto sent = guarded_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + current_user()->token);
}

TEST_F(RefreshTest, RefreshReplyThatIsNotAUserIsAParseErrorShownByItsLengthOnly) {
  stale_session();
  // Both tokens are present but there is no email, so the 2xx reply cannot be read as a user. The
  // secrets in it must not reach the log, which gives only the body's size.
  const std::string body = R"({"token":"tok-SECRET","refreshToken":"ref-SECRET"})";
  session_api().answer_refresh(200, body);
  EXPECT_EQ(get(), std::unexpected(E::parse_error()));
  const auto lines = output().plain_lines(Stream::Err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ParseError en respuesta 2xx: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(fmt::format(". Body: {} bytes", body.size()))) << lines[0];
  EXPECT_EQ(output().err().find("SECRET"), std::string::npos);
  EXPECT_EQ(current_user()->token, stale_token_);

  // A blank body is a parse error too, while 409 and 408 go through the usual status mapping. None
  // of these replies is adopted, so stale_token_ stays current and each call really reaches the
  // backend.
  session_api().answer_refresh(200, "  ");
  EXPECT_EQ(refresh_session(stale_token_, base(), false), std::unexpected(E::parse_error()));
  session_api().answer_refresh(409, R"({"code":"ORDER_FINISHED"})");
  EXPECT_EQ(refresh_session(stale_token_, base(), false), std::unexpected(E::http_status(409, "ORDER_FINISHED: ")));
  session_api().answer_refresh(408, "");
  EXPECT_EQ(refresh_session(stale_token_, base(), false), std::unexpected(E::timeout()));
  // The attempt mark is set by these failures as well, not just by lost connections.
  EXPECT_TRUE(refreshed_recently());
}

TEST_F(RefreshTest, SessionChangesDuringTheExchangeAreNeverOverwritten) {
  // A successful refresh that lands after a sign-out.
  stale_session();
  backend_.script("POST", "auth/refresh").delay(600ms).once();
  std::expected<std::string, E> result = std::unexpected(E::unknown());
  std::thread t([&] { result = refresh_session(stale_token_, base(), false); });
  // Waiting for the request to arrive ensures the sign-out lands in the middle of the exchange.
  // Without it, refresh_session might start with no session and never send anything.
  ASSERT_TRUE(backend_.wait_for("POST", "auth/refresh", 1));
  clear_user();
  t.join();
  EXPECT_EQ(result, std::unexpected(E::unauthorized()));
  EXPECT_FALSE(current_user());
  EXPECT_EQ(shell().count("user-changed"), 0u);

  // A rejection that lands after the user signed in again: the new session stays.
  stale_session();
  session_api().reject_refresh();
  backend_.script("POST", "auth/refresh").delay(600ms).once();
  std::thread t2([&] { result = refresh_session(stale_token_, base(), false); });
  // The backend's log still holds the request from the first half, so the second one brings the
  // count to 2.
  ASSERT_TRUE(backend_.wait_for("POST", "auth/refresh", 2));
  const std::string fresh = support::mint_token_for("b1", 2h);  // another token of the same business
  set_user(User{"ana@example.com", fresh, "refresh-new", std::nullopt});
  t2.join();
  // The late rejection concerns a token that is no longer current, so the caller gets the new
  // session's token, and neither a sign-out nor an auth-error notice follows.
  EXPECT_EQ(result, fresh);
  EXPECT_EQ(current_user()->token, fresh);
  EXPECT_EQ(shell().count("auth-error"), 0u);
}

TEST_F(RefreshTest, AnotherCallerAlreadyRenewedTheSession) {
  stale_session();
  const std::string current = support::mint_token_for("b1", 2h);
  sign_in(current);
  // The token passed in differs from the one held, which means someone has already renewed it; the
  // held token is returned without asking the backend.
  EXPECT_EQ(refresh_session(stale_token_, base(), false), current);
  EXPECT_EQ(session_api().refresh_count(), 0);
}

TEST_F(RefreshTest, NoticeThatCannotBeSentTurnsTheResultIntoUnknown) {
  stale_session();
  shell().refuse_events("window gone");
  // The new session is stored even though its notice fails, so an unknown() result does not mean
  // the old token is still in use.
  EXPECT_EQ(refresh_session(stale_token_, base(), false), std::unexpected(E::unknown()));
  EXPECT_NE(current_user()->token, stale_token_);  // the new session stays stored
  EXPECT_TRUE(output().wait_for_line(Stream::Err, "Failed to emit userAuthenticated event: window gone", 1s));

  session_api().reject_refresh();
  // Taken afresh because the first refresh replaced the token; passing stale_token_ would return
  // early and never meet the rejection.
  const std::string token = current_user()->token;
  // Events are still refused, so the notice of the cleared session fails as well and unknown()
  // replaces unauthorized().
  EXPECT_EQ(refresh_session(token, base(), false), std::unexpected(E::unknown()));
  EXPECT_FALSE(current_user());
}

}  // namespace
}  // namespace belmo::http::test
