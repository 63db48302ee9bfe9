// The remote team commands (access codes, anonymous sessions, me, roles,
// members, invitations) dispatched as the front end invokes them, against
// the fake backend's echo routes: the verb, raw target, body and signing of
// every relay, argument errors that send nothing, the refused segments, the
// reply passed through unchanged, the error forms, and the refresh after a
// 401 (signed-in only).
#include "command_fixture.hpp"

#include "commands/handlers/access_handler.hpp"
#include "commands/handlers/me_handler.hpp"
#include "commands/handlers/team_handler.hpp"
#include "http/api_path.hpp"
#include "runtime/connectivity.hpp"
#include "support/fake_account_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace belmo::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Invokes the relays by name against the echo routes, which answer with the method, target, body
// and authorization they received, so a reply shows what was sent. Tests that need another answer
// script one on backend_, and sent() gives the requests that arrived without the session
// refreshes.
class TeamRelayTest : public test::CommandTest {
 protected:
  TeamRelayTest() : CommandTest({register_access_commands, register_me_commands, register_team_commands}) {}
  void SetUp() override {
    CommandTest::SetUp();
    account_.emplace(backend_);
  }
  // Not the mirror of SetUp: the base finishes first, so whatever it still has running finds
  // account_ alive.
  void TearDown() override {
    CommandTest::TearDown();
    account_.reset();
  }

  // The requests that reached the backend, session refreshes left out.
  std::vector<support::Request> sent() {
    std::vector<support::Request> out;
    for (auto& r : backend_.journal()) {
      if (r.api_path() != "auth/refresh") out.push_back(std::move(r));
    }
    return out;
  }

  std::optional<support::FakeAccountApi> account_;
};

// body is the exact text expected, with "" for a request without one, and authorization tells
// whether the request has to arrive signed.
struct RelayCase {
  const char* command;
  json args;
  const char* method;
  std::string target;  // under the API root, as sent
  const char* body;
  bool authorization;
};

TEST_F(TeamRelayTest, EachRelaySendsItsVerbPathBodyAndSigning) {
  // Ids are percent-encoded into one segment: "c 1" gives c%201 and é its two UTF-8 bytes, %C3%A9,
  // while ~ stays. An empty id is sent when another segment follows it or the verb is GET. A null
  // data is a body of its own, "null"; the POSTs that take no data send "{}". The keys of
  // create_access_code arrive sorted because args is a plain json. get_access_preview and
  // redeem_access_code go unsigned.
  const std::vector<RelayCase> cases = {
      {"create_access_code", {{"businessId", "b1"}, {"data", {{"uses", 3}, {"name", "Caja"}}}}, "POST",
       "business/b1/access-codes", R"({"name":"Caja","uses":3})", true},
      {"list_access_codes", {{"businessId", "b1"}}, "GET", "business/b1/access-codes", "", true},
      {"revoke_access_code", {{"businessId", "b1"}, {"code", "c 1"}}, "DELETE", "business/b1/access-codes/c%201", "",
       true},
      {"kick_anonymous_session", {{"businessId", "b9"}, {"sessionId", "a/b"}}, "DELETE",
       "business/b9/anonymous-sessions/a%2Fb", "", true},
      {"get_access_preview", {{"token", "t?#%"}}, "GET", "access/preview/t%3F%23%25", "", false},
      {"get_access_preview", {{"token", ""}}, "GET", "access/preview/", "", false},
      {"redeem_access_code", {{"data", nullptr}}, "POST", "access/redeem", "null", false},
      {"get_me_by_id", {{"data", "u7"}}, "GET", "me/u7", "", true},
      {"get_roles", {{"ignored", 1}}, "GET", "roles", "", true},
      {"get_my_invitations", json::object(), "GET", "me/invitations", "", true},
      {"leave_business", {{"businessId", "b/2"}}, "DELETE", "me/memberships/b%2F2", "", true},
      {"get_team_members", {{"businessId", ""}}, "GET", "business//members", "", true},
      {"update_team_member", {{"businessId", "b1"}, {"userId", "u?7"}, {"data", json::array({1, "x"})}}, "PATCH",
       "business/b1/members/u%3F7", R"([1,"x"])", true},
      {"update_team_member", {{"businessId", "b1"}, {"userId", "u7"}, {"data", nullptr}}, "PATCH",
       "business/b1/members/u7", "null", true},
      {"remove_team_member", {{"businessId", ""}, {"userId", "u7"}}, "DELETE", "business//members/u7", "", true},
      {"create_invitation", {{"businessId", "b1"}, {"data", {{"email", "e@x.co"}}}}, "POST",
       "business/b1/members/invitations", R"({"email":"e@x.co"})", true},
      {"cancel_invitation", {{"businessId", "b1"}, {"invitationId", "i-1"}}, "DELETE",
       "business/b1/members/invitations/i-1", "", true},
      {"resend_invitation", {{"businessId", "b1"}, {"invitationId", "i-1"}}, "POST",
       "business/b1/members/invitations/i-1/resend", "{}", true},
      {"get_invitation_preview", {{"token", "tok"}}, "GET", "invitations/tok", "", true},
      {"accept_invitation", {{"token", "a/b"}}, "POST", "invitations/a%2Fb/accept", "{}", true},
      {"reject_invitation", {{"token", "é~"}}, "POST", "invitations/%C3%A9~/reject", "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Cleared per case so that the single request counted below belongs to this relay.
    backend_.clear_journal();
    const Reply reply = call(c.command, c.args);
    const json expected = {{"method", c.method},
                                   {"target", "/api/" + c.target},
                                   {"body", c.body},
                                   {"authorization", c.authorization}};
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(json(*reply), expected);
    EXPECT_EQ(sent().size(), 1u);
  }
  // Every relay of the table was played.
  std::set<std::string> played;
  // The table has 21 rows for 19 commands, since get_access_preview and update_team_member appear
  // twice. The set counts names, so dropping a command from the table lowers the number.
  for (const auto& c : cases) played.insert(c.command);
  EXPECT_EQ(played.size(), 19u);
}

TEST_F(TeamRelayTest, ArgumentErrorsSendNothing) {
  struct Case {
    const char* command;
    json args;
    std::string error_prefix;
  };
  // A misnamed key counts as missing, so an "id" does not pass for data. null is refused for an
  // id, though data accepts it in the relay table.
  const std::vector<Case> cases = {
      {"get_me_by_id", {{"id", "u7"}},
       "invalid args `data` for command `get_me_by_id`: command get_me_by_id missing required key data"},
      {"get_access_preview", {{"code", "x"}},
       "invalid args `token` for command `get_access_preview`: command get_access_preview missing required key token"},
      {"list_access_codes", {{"businessId", 5}}, "invalid args `businessId` for command `list_access_codes`: "},
      {"update_team_member", {{"businessId", "b1"}, {"userId", "u7"}},
       "invalid args `data` for command `update_team_member`: command update_team_member missing required key data"},
      // The first argument in reading order is the one reported.
      {"create_invitation", {{"data", json::object()}},
       "invalid args `businessId` for command `create_invitation`: "},
      {"cancel_invitation", {{"businessId", "b1"}, {"invitationId", nullptr}},
       "invalid args `invitationId` for command `cancel_invitation`: "},
      {"redeem_access_code", json::object(),
       "invalid args `data` for command `redeem_access_code`: command redeem_access_code missing required key data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value());
    ASSERT_TRUE(reply.error().is_string()) << reply.error().dump();
    EXPECT_TRUE(reply.error().get<std::string>().starts_with(c.error_prefix)) << reply.error().dump();
  }
  // Looks at the whole journal and not at sent(), so a session refresh would count as well.
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(TeamRelayTest, DotSegmentsAndAnEmptyLastIdOfADeleteOrPatchAreRefusedUnsent) {
  // Takes the expected error from path_segment itself, so the test fixes that the handlers relay
  // that refusal, not how it is worded.
  const auto refusal = [](std::string_view id) {
    return http::command_error_to_json_value(http::path_segment(id).error());
  };
  struct Case {
    const char* command;
    json args;
    std::string refused;
  };
  // A DELETE with an empty last id would address the whole list, as in business/b1/members/. Dot
  // segments are resolved away by URL normalisation, so me/.. would mean the API root. They are
  // refused in the middle of a path too, where an empty id is let through.
  const std::vector<Case> cases = {
      {"remove_team_member", {{"businessId", "b1"}, {"userId", ""}}, ""},
      {"update_team_member", {{"businessId", "b1"}, {"userId", ""}, {"data", json::object()}}, ""},
      {"revoke_access_code", {{"businessId", "b1"}, {"code", ""}}, ""},
      {"kick_anonymous_session", {{"businessId", "b1"}, {"sessionId", ""}}, ""},
      {"cancel_invitation", {{"businessId", "b1"}, {"invitationId", ""}}, ""},
      {"leave_business", {{"businessId", ""}}, ""},
      {"accept_invitation", {{"token", "."}}, "."},
      {"get_me_by_id", {{"data", ".."}}, ".."},
      {"get_team_members", {{"businessId", "."}}, "."},
      {"get_access_preview", {{"token", ".."}}, ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const Reply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), refusal(c.refused));
  }
  EXPECT_TRUE(backend_.journal().empty());
}

TEST_F(TeamRelayTest, TheBackendsReplyComesBackUnchangedInItsOrder) {
  // Objects keep their key order, z before a, and a bare array, null or text is as good a reply as
  // an object.
  for (const char* body : {R"({"z":1,"a":[true,null],"m":{"y":"é","b":2}})", "[3,1,2]", "null", R"("texto")"}) {
    SCOPED_TRACE(body);
    backend_.script("GET", "roles").body(body).once();
    const Reply reply = call("get_roles");
    ASSERT_TRUE(reply.has_value()) << reply.error().dump();
    EXPECT_EQ(reply->dump(), body);
  }
}

TEST_F(TeamRelayTest, FailedRepliesComeBackInTheirJsonForm) {
  struct Case {
    const char* command;
    json args;
    const char* path;
    int status;
    std::string body;
    ordered_json error;
  };
  // A success status with an empty or unreadable body is a ParseError, so even a 204 fails. A 404
  // gives ApiError with the backend's message, or a fixed text if the body is empty. 403 becomes
  // Forbidden and 503 becomes Network, the same error as a lost connection.
  const std::vector<Case> cases = {
      {"remove_team_member", {{"businessId", "b1"}, {"userId", "u7"}}, "business/b1/members/u7", 200, "",
       "ParseError"},
      {"leave_business", {{"businessId", "b1"}}, "me/memberships/b1", 204, "", "ParseError"},
      {"cancel_invitation", {{"businessId", "b1"}, {"invitationId", "i"}}, "business/b1/members/invitations/i", 200,
       "not json", "ParseError"},
      {"accept_invitation", {{"token", "t"}}, "invitations/t/accept", 404, R"({"message":"Invitación no encontrada"})",
       {{"ApiError", "Invitación no encontrada"}}},
      {"get_team_members", {{"businessId", "b1"}}, "business/b1/members", 404, "",
       {{"ApiError", "Ocurrió un error inesperado. Intenta nuevamente."}}},
      {"get_access_preview", {{"token", "t"}}, "access/preview/t", 404, R"({"message":"Código inválido"})",
       {{"ApiError", "Código inválido"}}},
      {"list_access_codes", {{"businessId", "b1"}}, "business/b1/access-codes", 403, "", "Forbidden"},
      {"get_roles", json::object(), "roles", 503, "", "Network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // "*" stands for whatever verb the relay uses, as the verbs are already checked in the relay
    // table.
    backend_.script("*", c.path).status(c.status).body(c.body).once();
    const Reply reply = call(c.command, c.args);
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(TeamRelayTest, ASignedInRelayRefreshesOnceAfterA401AndResends) {
  // Kept before the call, as the refresh replaces the session's token.
  const std::string first_token = http::current_user()->token;
  // The 401 is given once, so the resent PATCH reaches the echo route and its body can be read
  // from the reply.
  backend_.script("PATCH", "business/b1/members/u7").status(401).once();
  const Reply reply = call("update_team_member", {{"businessId", "b1"}, {"userId", "u7"}, {"data", {{"role", "x"}}}});
  ASSERT_TRUE(reply.has_value()) << reply.error().dump();
  EXPECT_EQ((*reply)["body"], R"({"role":"x"})");
  EXPECT_EQ(session_api().refresh_count(), 1);
  const auto requests = sent();
  // sent() leaves the refresh out, so the two requests are the refused PATCH and its repeat, which
  // must carry a new token and the same body.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].bearer_token(), first_token);
  EXPECT_NE(requests[1].bearer_token(), first_token);
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(TeamRelayTest, ASignedInRelayWithNobodySignedInSendsAnEmptyToken) {
  http::clear_user();
  backend_.script("GET", "me/invitations").status(401).persistent();
  const Reply reply = call("get_my_invitations");
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Unauthorized");
  // With nobody signed in the relay still goes out. This has to abort the test on failure, as the
  // lines below read the first request.
  ASSERT_FALSE(sent().empty());
  // libcurl drops the trailing blank of "Bearer ".
  EXPECT_EQ(sent()[0].header("Authorization").value_or("?").substr(0, 6), "Bearer");
  EXPECT_EQ(sent()[0].bearer_token().value_or(""), "");
}

TEST_F(TeamRelayTest, SessionlessRelaysNeverRefreshAndCarryNoSessionHeaders) {
  const http::User before = *http::current_user();
  // A repeat would be refused as well, so the single request asserted below shows that the relay
  // gave up at the first 401.
  backend_.script("POST", "access/redeem").status(401).persistent();
  const Reply reply = call("redeem_access_code", {{"data", {{"code", "123456"}}}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Unauthorized");
  EXPECT_EQ(session_api().refresh_count(), 0);
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"code":"123456"})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(requests[0].header("x-api-version"), "2");
  EXPECT_TRUE(requests[0].header("x-client-now").has_value());
  // A user is signed in here, so these headers are absent because the relay leaves them out, not
  // for want of a token.
  for (const char* absent : {"Authorization", "x-sync-client", "x-last-sync"}) {
    EXPECT_FALSE(requests[0].header(absent).has_value()) << absent;
  }
  // A 401 to an unsigned relay says nothing about the session, which must stay as it was.
  EXPECT_EQ(http::current_user()->token, before.token);
}

TEST_F(TeamRelayTest, ASessionlessRelayWithNoReplyIsNetworkAndCountsOffline) {
  http::clear_user();
  // The counter may already hold earlier failures, so the test compares with its value at this
  // point.
  const auto failures = runtime::network_failure_count();
  // The connection closes without a reply, so there is no HTTP status to judge and the error is
  // "Network". The same failure must mark the app offline and be counted once.
  backend_.script("GET", support::PathPattern::regex("access/preview/.*")).drop_connection().once();
  const Reply reply = call("get_access_preview", {{"token", "abc"}});
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Network");
  EXPECT_TRUE(runtime::is_offline());
  EXPECT_EQ(runtime::network_failure_count(), failures + 1);
}

}  // namespace
}  // namespace belmo::commands
