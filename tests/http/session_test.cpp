/*
 * Checks the session held in memory: how a user is set, cleared, refreshed and switched, and what
 * each step writes to standard output. That session is shared state, so the fixture empties it
 * around every test and captures the output. Refresh and switch are conditional writes: the first
 * needs the refresh token it started from to be still held, the second the same e-mail and a token
 * that is not empty. Tests compare the result, the session left behind and the log.
 */
#include "http/session.hpp"

#include "support/captured_output.hpp"

#include <gtest/gtest.h>

namespace belmo::http {
namespace {

using Stream = support::CapturedOutput::Stream;

class SessionTest : public ::testing::Test {
 protected:
  // The order matters: clearing the user writes a line, which must be dropped before a test counts
  // lines.
  void SetUp() override {
    clear_user();
    out_.clear();
  }
  void TearDown() override { clear_user(); }

  std::vector<std::string> lines() const { return out_.plain_lines(Stream::Out); }

  support::CapturedOutput out_;
};

// Takes the token first and the e-mail last, unlike the fields of User, so that tests can leave
// the e-mail out.
User user(std::string token, std::string refresh, std::string email = "ana@example.com") {
  return User{std::move(email), std::move(token), std::move(refresh), std::string("Ana")};
}

TEST_F(SessionTest, SetAndClearLogWithoutTokensAndReadersGetCopies) {
  EXPECT_FALSE(current_user());
  EXPECT_FALSE(has_session_token());
  set_user(user("tok-secret", "ref-secret"));
  EXPECT_TRUE(has_session_token());
  EXPECT_EQ(current_user()->token, "tok-secret");
  clear_user();
  clear_user();  // with nothing held it still writes its line
  EXPECT_FALSE(current_user());
  const auto l = lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_TRUE(l[0].starts_with("Setting user: ")) << l[0];
  EXPECT_NE(l[0].find("ana@example.com"), std::string::npos);
  EXPECT_EQ(l[1], "Sesión en memoria borrada");
  EXPECT_EQ(l[2], "Sesión en memoria borrada");
  // Both test tokens contain "secret", so one search covers the access token and the refresh
  // token.
  EXPECT_EQ(out_.out().find("secret"), std::string::npos);

  // A user is held here, but an empty access token does not count as a session token.
  set_user(user("", "r"));
  EXPECT_FALSE(has_session_token());
}

TEST_F(SessionTest, RefreshAppliesOnlyWhileTheSessionHoldsTheRefreshTokenItStartedFrom) {
  // No session.
  EXPECT_EQ(set_user_from_refresh("r1", user("t2", "r2")).kind, RefreshOutcome::Kind::NoSession);
  EXPECT_FALSE(current_user());
  EXPECT_EQ(lines().back(), "Se descarta un refresh que terminó con otra sesión vigente: sin sesión");

  // Same refresh token, even with an empty access token: applied.
  set_user(user("", "r1"));
  EXPECT_EQ(set_user_from_refresh("r1", user("t2", "r2")).kind, RefreshOutcome::Kind::Applied);
  EXPECT_EQ(current_user()->token, "t2");
  EXPECT_TRUE(lines().back().starts_with("Setting user (refresh): "));

  // Another refresh token with a token: OtherSession carrying it.
  const auto other = set_user_from_refresh("r1", user("t3", "r3"));
  EXPECT_EQ(other.kind, RefreshOutcome::Kind::OtherSession);
  // The outcome hands back the token now in force, t2, not the t3 that the late refresh brought.
  EXPECT_EQ(other.current_token, "t2");
  EXPECT_EQ(current_user()->token, "t2");
  EXPECT_EQ(lines().back(), "Se descarta un refresh que terminó con otra sesión vigente: hay otra sesión");

  // Another refresh token and an empty token: NoSession.
  set_user(user("", "r9"));
  EXPECT_EQ(set_user_from_refresh("r1", user("t3", "r3")).kind, RefreshOutcome::Kind::NoSession);
  // The held session stays as it was, although its access token is empty.
  EXPECT_EQ(current_user()->refresh_token, "r9");
  EXPECT_EQ(out_.out().find("t3"), std::string::npos);
}

TEST_F(SessionTest, RejectedRefreshTokenClearsOnlyItsOwnSession) {
  set_user(user("t1", "r1"));
  out_.clear();
  EXPECT_FALSE(clear_user_if_refresh_rejected("r0"));
  EXPECT_TRUE(current_user());
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(clear_user_if_refresh_rejected("r1"));
  EXPECT_FALSE(current_user());
  EXPECT_EQ(lines(), std::vector<std::string>{"Sesión en memoria borrada: el backend rechazó el refresh token"});
  // The session is already gone, so the same rejection finds nothing to clear.
  EXPECT_FALSE(clear_user_if_refresh_rejected("r1"));
}

TEST_F(SessionTest, SwitchAppliesOnlyForTheSamePersonWithALiveToken) {
  const User next = user("t-b2", "r-b2");
  struct Case {
    std::optional<User> held;
    std::optional<std::string> expected;
    bool applied;
  };
  const Case cases[] = {
      {user("t", "r", "Ana@Example.com"), "ana@EXAMPLE.com", true},  // ASCII case ignored
      {user("t", "r", "Ñu@x.co"), "ñu@x.co", false},                 // non-ASCII case is not
      {user("t", "r"), std::nullopt, false},                        // no expected e-mail
      {user("", "r"), "ana@example.com", false},                    // empty token
      {std::nullopt, "ana@example.com", false},                     // no session
      {user("t", "r", "ana@example.com"), "ana@example.co", false}, // length differs
  };
  for (const auto& c : cases) {
    // The session carries over between cases, so a case without one has to clear it. The output is
    // emptied afterwards because both calls write a line.
    if (c.held) set_user(*c.held); else clear_user();
    out_.clear();
    EXPECT_EQ(set_user_on_switch(c.expected, next), c.applied) << (c.held ? c.held->email : "none");
    if (c.applied) {
      EXPECT_EQ(current_user()->token, "t-b2");
      EXPECT_TRUE(lines().back().starts_with("Setting user (switch): "));
    } else {
      // A refused switch is silent, unlike a discarded refresh, which logs its reason.
      EXPECT_TRUE(lines().empty());
      EXPECT_EQ(current_user().has_value(), c.held.has_value());
    }
  }
}

}  // namespace
}  // namespace belmo::http
