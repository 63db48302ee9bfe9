/*
 * Checks how a single record is read back from the server by resource path and id, and how the
 * reply becomes found, gone, empty or an error. A case either scripts one HTTP reply on the fake
 * backend or seeds the backend's own entities, then calls the fetch and looks at its kind and
 * record. Request counts and the journal show what was really sent, which matters where a read
 * must be refused before it leaves. A scripted reply comes before the seeded entities, so the
 * order of scripting and reading counts.
 */
#include "sync/remote_entity_fixture.hpp"

#include "http/business_identity.hpp"
#include "http/typed_requests.hpp"
#include "sync/fetch_remote.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace belmo::sync::test {
namespace {

using http::CommandError;
using nlohmann::json;
using RemoteKind = RemoteEntity::Kind;

class FetchRemoteTest : public RemoteEntityTest {};

TEST_F(FetchRemoteTest, RepliesAreReducedToFoundGoneOrEmpty) {
  // `record` is compared for each kind, so a Gone or Empty reply must also leave the record null
  // and not hand over a leftover such as `{}` or the array it was sent.
  struct Case {
    const char* what;
    int status;
    std::string body;
    RemoteKind kind;
    json record;
  };
  // Only a boolean true in `deleted` makes a record Gone; the text "true" leaves it Found with the
  // field intact. A 200 whose body is not a non-empty object is Empty, which keeps "no answer"
  // apart from "no such record".
  const std::vector<Case> cases = {
      {"record under result", 200, R"({"result":{"id":"p1","name":"Café"}})", RemoteKind::Found, {{"id", "p1"}, {"name", "Café"}}},
      {"bare record", 200, R"({"id":"p1","price":3500})", RemoteKind::Found, {{"id", "p1"}, {"price", 3500}}},
      {"deleted", 200, R"({"result":{"id":"p1","deleted":true}})", RemoteKind::Gone, nullptr},
      {"deleted as text", 200, R"({"result":{"id":"p1","deleted":"true"}})", RemoteKind::Found,
       {{"id", "p1"}, {"deleted", "true"}}},
      {"404", 404, R"({"message":"No encontrado"})", RemoteKind::Gone, nullptr},
      {"empty 200", 200, "", RemoteKind::Empty, nullptr},
      {"empty 204", 204, "", RemoteKind::Empty, nullptr},
      {"null result", 200, R"({"result":null})", RemoteKind::Empty, nullptr},
      {"empty result", 200, R"({"result":{}})", RemoteKind::Empty, nullptr},
      {"array", 200, R"([{"id":"p1"}])", RemoteKind::Empty, nullptr},
      {"text", 200, R"("p1")", RemoteKind::Empty, nullptr},
  };
  for (const auto& c : cases) {
    // Each scripted reply serves one request, so a case cannot answer for the next one.
    backend_.script("GET", "products/{id}").status(c.status).body(c.body).once();
    auto fetched = fetch_remote_entity("products", "p1");
    ASSERT_TRUE(fetched.has_value()) << c.what << ": " << command_error_debug_fmt(fetched.error());
    EXPECT_EQ(fetched->kind, c.kind) << c.what;
    EXPECT_EQ(fetched->record, c.record) << c.what;
  }
  // One GET per case: neither a 404 nor an empty body leads to a second read.
  EXPECT_EQ(gets("products"), cases.size());
}

// A 404 is an answer (Gone), while a 500, a lost connection and a broken body are errors the
// caller must be able to tell apart.
TEST_F(FetchRemoteTest, FailuresOtherThanNotFoundComeBackUnchanged) {
  backend_.script("GET", "suppliers/{id}").status(500).body(R"({"message":"boom"})").once();
  auto failed = fetch_remote_entity("suppliers", "s1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(CommandError::Kind::HttpStatus));
  EXPECT_EQ(failed.error().status(), 500);

  // Every connection dropped: a retry on a fresh one must fail too.
  backend_.script("GET", "suppliers/{id}").drop_connection().persistent();
  auto dropped = fetch_remote_entity("suppliers", "s1");
  ASSERT_FALSE(dropped.has_value());
  EXPECT_EQ(dropped.error(), CommandError::network());
  backend_.clear_scripts();

  // A 200 that does not parse is an error, unlike the empty 200, which is a valid Empty.
  backend_.script("GET", "suppliers/{id}").status(200).body("{not json").once();
  auto unreadable = fetch_remote_entity("suppliers", "s1");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), CommandError::parse_error());
}

TEST_F(FetchRemoteTest, ATokenOfAnotherBusinessIsRefusedUnsent) {
  // The guard lasts to the end of the test, so both overloads run in the scope of "biz-2" while
  // another business is open.
  runtime::TaskLocal<std::string>::Guard scope(http::kScopeBusiness, std::string("biz-2"));
  auto refused = fetch_remote_entity("orders", "o1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), CommandError::business_changed());
  // The overload with a time limit has to make the same check before sending.
  auto limited = fetch_remote_entity("orders", "o1", std::chrono::seconds(3));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(limited.error(), CommandError::business_changed());
  EXPECT_EQ(gets("orders"), 0U);
}

TEST_F(FetchRemoteTest, TheIdIsSentAsOneSegment) {
  seed("products", "x?y#z w", product("x?y#z w"));
  auto fetched = fetch_remote_entity("products", "x?y#z w");
  ASSERT_TRUE(fetched.has_value());
  EXPECT_EQ(fetched->kind, RemoteKind::Found);
  (void)fetch_remote_entity("products", "a/b..");
  const auto sent = backend_.journal();
  ASSERT_EQ(sent.size(), 2U);
  // The characters `?`, `#` and the space would end or break the path if sent raw; escaped, they
  // stay in the id's segment.
  EXPECT_EQ(sent[0].target, "/api/products/x%3Fy%23z%20w");
  // The slash becomes `%2F`, and "b.." passes because the dots are only the end of a longer
  // segment.
  EXPECT_EQ(sent[1].target, "/api/products/a%2Fb..");

  // An id that a server decoding the path would read as a step out of it is
  // never sent either.
  for (std::string_view id : {"", ".", "..", "../a/b", "a/%2e%2e"}) {
    auto refused = fetch_remote_entity("products", id);
    ASSERT_FALSE(refused.has_value()) << id;
    EXPECT_TRUE(refused.error().is(CommandError::Kind::ApiError)) << id;
  }
  // Still the two requests from above, so the five refused ids never reached the backend.
  EXPECT_EQ(backend_.journal().size(), 2U);
}

TEST_F(FetchRemoteTest, TheServerStateIsReadBack) {
  seed("orders", "o1", order("o1", "pending", "2026-01-01T10:00:00Z"));
  seed("products", "p1", product("p1"));
  // Removed after seeding, so the backend once knew this id; "nunca" below was never seeded, and
  // both must read as Gone.
  entities().remove(outbox::test::kBusiness, "products", "p1");
  seed("suppliers", "s1", supplier("s1"));
  entities().remove(outbox::test::kBusiness, "suppliers", "s1");

  auto open = fetch_remote_entity("orders", "o1");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->kind, RemoteKind::Found);
  EXPECT_EQ(open->record.value("status", ""), "pending");
  for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
           {"products", "p1"}, {"suppliers", "s1"}, {"expenses", "nunca"}}) {
    auto gone = fetch_remote_entity(path, id);
    ASSERT_TRUE(gone.has_value()) << path;
    EXPECT_EQ(gone->kind, RemoteKind::Gone) << path;
  }
}

TEST_F(FetchRemoteTest, WhatTheQueueUploadedIsReadBack) {
  const json created = {{"id", "o2"}, {"createdAt", "2026-01-01T10:00:00Z"}, {"orderNumber", "7"},
                        {"items", json::array()}, {"destination", "Mesa"}};
  ASSERT_TRUE(http::api_post<json>(base(), "orders", created.dump(), true).has_value());
  auto open = fetch_remote_entity("orders", "o2");
  ASSERT_TRUE(open.has_value());
  // The upload carried no status, so "pending" comes from the server's side of the exchange.
  EXPECT_EQ(open->record.value("status", ""), "pending");

  ASSERT_TRUE(http::api_put<json>(base(), "orders/sync/finish/o2", R"({"orderId":"o2","paymentMethod":1})").has_value());
  auto finished = fetch_remote_entity("orders", "o2");
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->record.value("status", ""), "finished");

  ASSERT_TRUE(http::api_post<json>(base(), "products", product("p9").dump(), true).has_value());
  ASSERT_TRUE(http::api_delete<json>(base(), "products/p9").has_value());
  auto deleted = fetch_remote_entity("products", "p9");
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->kind, RemoteKind::Gone);
}

TEST_F(FetchRemoteTest, ALimitedReadGivesUpAtItsLimit) {
  seed("products", "p1", product("p1"));
  // A reply far later than the limit: the read must give up at the limit.
  backend_.script("GET", "products/{id}").delay(std::chrono::seconds(10)).once();
  const auto started = std::chrono::steady_clock::now();
  auto late = fetch_remote_entity("products", "p1", std::chrono::seconds(3));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), CommandError::timeout());
  // Seven seconds lies between the 3 s limit and the 10 s reply: waiting for the reply fails here,
  // while a slow machine has 4 s to spare.
  EXPECT_LT(took, std::chrono::milliseconds(7000));

  // The delay was scripted for one request, so this read gets the seeded record and shows that a
  // limit does not harm a prompt reply.
  auto in_time = fetch_remote_entity("products", "p1", std::chrono::seconds(3));
  ASSERT_TRUE(in_time.has_value());
  EXPECT_EQ(in_time->kind, RemoteKind::Found);
}

}  // namespace
}  // namespace belmo::sync::test
