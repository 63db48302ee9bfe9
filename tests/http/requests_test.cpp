// The request families: typed requests (URL, query, bodies on both
// attempts), the request dispatch and the JSON requests, and the path helper.
#include "api_fixture.hpp"

#include "http/api_path.hpp"
#include "http/business_identity.hpp"
#include "http/json_requests.hpp"
#include "http/typed_requests.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <initializer_list>
#include <optional>

namespace belmo::http::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using E = CommandError;

// Adds to the shared API fixture a session whose first send is refused, which is what makes the
// second attempt observable.
class RequestsTest : public ApiTest {
 protected:
  // Arranges one refused send followed by a refresh that succeeds, so a guarded call made
  // afterwards reaches the backend twice. Call it again before each such call, because the refresh
  // leaves a working session behind, and clear the journal after it when requests are counted.
  void stale_session() {
    session_api().accept_refresh("b1");
    stale_token_ = support::mint_token_for("b1");
    sign_in(stale_token_, false);
  }
  std::string stale_token_;
};

TEST_F(RequestsTest, QueryPairsKeepTheirOrderLastValueWinsAndAreFormEncoded) {
  sign_in(support::mint_token_for("b1"));
  using Q = std::vector<QueryPair>;
  struct Case {
    const char* path;
    std::optional<Q> query;
    std::vector<std::string> expected;  // the query parts, in order
    bool has_mark;
  };
  // A repeated name keeps the place of its first pair and the value of its last: a=1, b=2, a=3
  // goes out as a=3&b=2. Values are form encoded, so a space becomes "+" and a comma %2C. A query
  // already in the path stays in front of the added pairs.
  const Case cases[] = {
      {"guarded/q", std::nullopt, {}, false},
      {"guarded/q", Q{}, {}, false},
      {"guarded/q", Q{{"a", "1"}, {"b", "2"}, {"a", "3"}}, {"a=3", "b=2"}, true},
      {"guarded/q", Q{{"limit", "1000"}, {"cursor", "e1"}}, {"limit=1000", "cursor=e1"}, true},
      {"guarded/q", Q{{"ids", "a,b"}, {"ids", "c"}}, {"ids=c"}, true},
      {"guarded/q", Q{{"ids", "a b,c&d"}}, {"ids=a+b%2Cc%26d"}, true},
      {"guarded/q?since=5", Q{{"x", "y"}}, {"since=5", "x=y"}, true},
  };
  for (const auto& c : cases) {
    backend_.clear_journal();
    ASSERT_TRUE(api_get<Json>(base(), c.path, c.query, true)) << c.path;
    const auto sent = guarded_requests();
    ASSERT_EQ(sent.size(), 1u);
    // Checked apart from the parts, because a bare "?" with nothing behind it would also split
    // into an empty list.
    EXPECT_EQ(sent[0].target.find('?') != std::string::npos, c.has_mark) << sent[0].target;
    std::vector<std::string> parts;
    std::string_view q = sent[0].query;
    // Cuts the query at each "&". For "a=3&b=2" the first pass takes "a=3" and leaves "b=2"; the
    // second finds no "&", so substr takes the rest and the view is emptied, which ends the loop.
    // The view points into sent[0], which has to outlive it.
    while (!q.empty()) {
      const auto amp = q.find('&');
      parts.emplace_back(q.substr(0, amp));
      q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    }
    EXPECT_EQ(parts, c.expected) << sent[0].target;
  }
  // Characters a URL cannot hold are encoded on the way.
  backend_.clear_journal();
  ASSERT_TRUE(api_get<Json>(base(), "guarded/a b", std::nullopt, true));
  EXPECT_EQ(guarded_requests().at(0).target, "/api/guarded/a%20b");
}

TEST_F(RequestsTest, BodiesGoOutByteForByteOnBothAttempts) {
  // The odd spacing, the line break, the key "b" before "a" and the non-ASCII letter are
  // deliberate: parsing this text and writing it again with nlohmann::json would change it, so
  // equality shows that the text itself was sent.
  const std::string body = "{ \"b\": [1, 2],\n  \"a\": \"ñ\" }";
  struct Case {
    const char* method;
    std::function<std::expected<Json, E>()> call;
  };
  const Case cases[] = {
      {"PUT", [&] { return api_put<Json>(base(), "guarded/w", body); }},
      {"DELETE", [&] { return api_delete_with_body<Json>(base(), "guarded/w", body); }},
      {"POST", [&] { return api_post<Json>(base(), "guarded/w", body, true); }},
  };
  for (const auto& c : cases) {
    // Needed in every case: the call before it ended with a refreshed session, which would be
    // accepted at once and give one request instead of two.
    stale_session();
    backend_.clear_journal();
    ASSERT_TRUE(c.call()) << c.method;
    const auto sent = guarded_requests();
    ASSERT_EQ(sent.size(), 2u) << c.method;
    for (const auto& r : sent) {
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.body, body) << c.method;
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    }
  }
  stale_session();
  backend_.clear_journal();
  ASSERT_TRUE(api_delete<Json>(base(), "guarded/w"));
  const auto sent = guarded_requests();
  ASSERT_EQ(sent.size(), 2u);
  // Index 1 is the resend after the refresh, which must keep the method and still carry no body.
  EXPECT_EQ(sent[1].method, "DELETE");
  EXPECT_EQ(sent[1].body, "");
}

TEST_F(RequestsTest, NoSessionGivesAnEmptyOldTokenAndASessionStoredMeanwhileIsUsed) {
  // Without a session, a 401 ends in Unauthorized without a refresh request.
  EXPECT_EQ(api_get<Json>(base(), "guarded/x", std::nullopt, true), std::unexpected(E::unauthorized()));
  EXPECT_EQ(session_api().refresh_count(), 0);
  // A session stored while the request was out is taken up at once.
  const std::string token = support::mint_token_for("b9");
  backend_.script("GET", "guarded/x").delay(300ms).status(401).body("").once();
  // Starts as an error because a default std::expected holds a value, and the success check below
  // would then pass even if the call had never stored its result.
  std::expected<Json, E> result = std::unexpected(E::unknown());
  std::thread t([&] { result = api_get<Json>(base(), "guarded/x", std::nullopt, true); });
  // The count is 2 because the request from the first half of the test is still in the journal.
  // Once the second one is seen, its 401 is held back for 300 ms, and the sign-in has to fall
  // inside that time.
  ASSERT_TRUE(backend_.wait_for("GET", "guarded/x", 2));
  sign_in(token);
  // The thread writes the result by reference, so it must be joined before the result is read.
  t.join();
  EXPECT_TRUE(result);
  const auto sent = guarded_requests();
  // One request from the first half, the delayed one that got the 401, and its resend. The resend
  // carries the token stored meanwhile, and the refresh count stays at zero.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer " + token);
  EXPECT_EQ(session_api().refresh_count(), 0);
}

TEST_F(RequestsTest, DispatchSendsEachKindAndReturnsEveryReplyUnread) {
  change_settings([](config::Config& c) { c.device_id = "dev-1"; });
  const std::string token = support::mint_token_for("b1");
  session_api().accept_token(token);
  const std::string url = base() + "guarded/d";

  // The length is given because the text holds a zero byte, where a plain C string would end: 4
  // bytes of "%PDF", 2 control bytes and 5 of " data" make 11. The search for these bytes in the
  // sent body therefore covers the zero byte too.
  const std::string pdf("%PDF\x00\x01 data", 11);
  auto reply = dispatch_request(token, url, RequestKind::pdf("file", "doc.pdf", pdf));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto sent = guarded_requests().back();
  EXPECT_EQ(sent.method, "POST");
  const auto type = sent.header("Content-Type");
  ASSERT_TRUE(type);
  EXPECT_TRUE(type->starts_with("multipart/form-data; boundary=")) << *type;
  EXPECT_NE(sent.body.find("name=\"file\"; filename=\"doc.pdf\""), std::string::npos);
  EXPECT_NE(sent.body.find("Content-Type: application/pdf"), std::string::npos);
  EXPECT_NE(sent.body.find(pdf), std::string::npos);
  // Only the presence of these headers is checked here, not their values.
  for (const char* name : {"x-api-version", "x-sync-client", "x-device-id", "Authorization", "x-client-now"}) {
    EXPECT_TRUE(sent.header(name)) << name;
  }

  ASSERT_TRUE(dispatch_request(token, url, RequestKind::post("")));
  sent = guarded_requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, "");
  // An empty body is still announced as JSON.
  EXPECT_EQ(sent.header("Content-Type"), "application/json; charset=utf-8");

  ASSERT_TRUE(dispatch_request(token, url, RequestKind::patch(R"({"a":1})")));
  EXPECT_EQ(guarded_requests().back().method, "PATCH");
  EXPECT_EQ(guarded_requests().back().body, R"({"a":1})");
  ASSERT_TRUE(dispatch_request(token, url, RequestKind::del()));
  EXPECT_EQ(guarded_requests().back().method, "DELETE");

  // A 401 is a reply like any other here.
  reply = dispatch_request(std::string("not-accepted"), url, RequestKind::get());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);

  // A token of another business is refused before anything is sent.
  runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b2");
  // The guard above puts the rest of the test in the scope of b2 while the token names b1. The
  // journal is not cleared, so the count before and after shows that nothing went out.
  const auto before = guarded_requests().size();
  EXPECT_EQ(dispatch_request(token, url, RequestKind::pdf("file", "x.pdf", pdf)), std::unexpected(E::business_changed()));
  EXPECT_EQ(guarded_requests().size(), before);
}

TEST_F(RequestsTest, JsonRequestRefreshesOnceAndResendsTheSameKind) {
  stale_session();
  const JsonApi api{base(), false};
  auto result = request_json_post<Json>(api, "guarded/j", Json{{"n", 1}});
  ASSERT_TRUE(result);
  const auto sent = guarded_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The value is written compactly, and both sends must carry the same text: the resend may not
  // lose or change the body.
  EXPECT_EQ(sent[0].body, R"({"n":1})");
  EXPECT_EQ(sent[1].body, R"({"n":1})");
  EXPECT_EQ(session_api().refresh_count(), 1);

  // Both sends refused: Unauthorized after two sends and one refresh.
  backend_.script("*", "guarded/j").status(401).body("").persistent();
  stale_session();
  backend_.clear_journal();
  EXPECT_EQ(request_json_get<Json>(api, "guarded/j"), std::unexpected(E::unauthorized()));
  EXPECT_EQ(guarded_requests().size(), 2u);
  // The count runs on from the first half of the test: one refresh there and one here, although
  // the second send was refused as well.
  EXPECT_EQ(session_api().refresh_count(), 2);

  // A body that cannot be written as JSON is not sent.
  backend_.clear_journal();
  // A lone 0xFF byte is never valid UTF-8. The Json value can hold it, but nlohmann::json refuses
  // by default to write it out, and the caller sees that as a parse error.
  EXPECT_EQ(request_json_post<Json>(api, "guarded/j", Json("\xFF")), std::unexpected(E::parse_error()));
  EXPECT_TRUE(guarded_requests().empty());
}

TEST(ApiPathTest, SegmentsAndFrontEndPaths) {
  struct SegmentCase {
    std::string_view id;
    std::optional<std::string_view> segment;  // none: refused
  };
  // An accepted id is encoded whole, so "%2F" becomes "%252F" and decodes back to the id as given.
  // Refusal looks at the parts between slashes or backslashes, also after decoding: "%252e%252E/x"
  // becomes "../x" after two rounds. Dots that are only a piece of a part, as in "..a/b..", are
  // accepted.
  for (const SegmentCase& c : std::initializer_list<SegmentCase>{{"", std::nullopt},
                                                                {".", std::nullopt},
                                                                {"..", std::nullopt},
                                                                {"...", "..."},
                                                                {"a/b", "a%2Fb"},
                                                                {"%2F", "%252F"},
                                                                {"a/b?c#d e", "a%2Fb%3Fc%23d%20e"},
                                                                {"é", "%C3%A9"},
                                                                // A server that decodes the path
                                                                // would step out of it with these.
                                                                {"../admin", std::nullopt},
                                                                {"a/./b", std::nullopt},
                                                                {"a\\..", std::nullopt},
                                                                {"%2e%2e", std::nullopt},
                                                                {"%252e%252E/x", std::nullopt},
                                                                {"..a/b..", "..a%2Fb.."}}) {
    const auto segment = path_segment(c.id);
    if (c.segment) {
      EXPECT_EQ(segment, std::string(*c.segment)) << c.id;
    } else {
      ASSERT_FALSE(segment) << c.id;
      EXPECT_TRUE(segment.error().is(E::Kind::ApiError)) << c.id;
      EXPECT_NE(segment.error().text().find("Identificador no válido"), std::string::npos) << c.id;
    }
  }
  // Dots count only when they make up a whole segment: "%2e%2ex" decodes to "..x" and passes. An
  // accepted path comes back unchanged, the empty one included.
  for (const char* ok : {"sales", "sales/s-1/void", "reports/day?date=2025-01-01", "a..b/c", "files/%2e%2ex", ""}) {
    EXPECT_EQ(checked_api_path(ok), std::string(ok)) << ok;
  }
  // A backslash separates segments just as a slash does. Tabs and line breaks are refused because
  // URL parsers may drop them, which would turn ".\n." into "..".
  for (const char* bad : {"..", "../admin", "sales/../../x", "./sales", "sales/.", "%2e%2E/x", ".%2e/x", "a\\..\\b",
                          "sales/.\n./x", "a\tb"}) {
    EXPECT_EQ(checked_api_path(bad), std::unexpected(E::api_error("Ruta de la API no válida"))) << bad;
  }
  // A segment that reads as a dot segment once its ";" parameters are
  // dropped, as some servers do before they resolve dot segments.
  struct ParamsCase {
    const char* path;
    bool refused;
  };
  // Only what stands before the ";" decides: "..;x" reads as "..", while "a..;b" and "..x;" do
  // not, and ";.." leaves an empty name. The ";" may itself be encoded, as in "..%3B". Dots after
  // the ";" or inside the query are left alone.
  const ParamsCase with_params[] = {
      {"/api/..;/admin", true},  {"..;/admin", true},           {"sales/..;jsessionid=1/x", true},
      {".;x/sales", true},       {"sales/..;", true},           {"%2e%2e;/admin", true},
      {"..%3B/admin", true},     {".%2E;a=b\\x", true},          {"sales;v=1/x", false},
      {"a..;b/c", false},        {"..x;/y", false},             {";../x", false},
      {"sales/s-1;..", false},   {"reports?x=..;/admin", false},
  };
  for (const auto& c : with_params) {
    if (c.refused) {
      EXPECT_EQ(checked_api_path(c.path), std::unexpected(E::api_error("Ruta de la API no válida"))) << c.path;
    } else {
      EXPECT_EQ(checked_api_path(c.path), std::string(c.path)) << c.path;
    }
  }
  // Dots encoded twice get the longer message about an encoded separator, unlike "%2e%2e;/admin"
  // above, which is encoded once and gets the short one.
  EXPECT_EQ(checked_api_path("%252e%252e;x/admin"),
            std::unexpected(
                E::api_error("Ruta de la API no válida: contiene un separador codificado; no se envió al servidor")));
  // Separators that a server or proxy decoding the path once or twice would
  // see; said to be unsent.
  for (const char* encoded : {"..%2fadmin", "..%5cadmin", "%252e%252e/admin", "a%2Fb", "a/%255C", "%25252F",
                              "x/%252E%252e"}) {
    // The full message is compared, so its wording is part of the contract. Note that "a%2Fb",
    // which path_segment gives for the id "a/b", is refused here: this check is for paths as
    // written, not for segments that are already encoded.
    EXPECT_EQ(checked_api_path(encoded),
              std::unexpected(E::api_error(
                  "Ruta de la API no válida: contiene un separador codificado; no se envió al servidor")))
        << encoded;
  }
  // A query is the server's to read; a lone or broken escape is no separator.
  for (const char* ok : {"search?q=a%2Fb", "a%2", "a%zz/b", "100%25"}) {
    // "a%2" is cut short, "%zz" is not hexadecimal, and "%25" decodes to a percent sign with
    // nothing behind it, so none of them can turn into a separator.
    EXPECT_EQ(checked_api_path(ok), std::string(ok)) << ok;
  }
}

TEST(ApiPathTest, BuildsPathsWithEveryIdAsOneSegment) {
  using P = PathPart;
  // Ordinary ids give the paths the backend has always been sent; the till's
  // own pieces stay as written, every id is one encoded segment.
  EXPECT_EQ(api_path({"sales", P::id("s-1")}), std::string("sales/s-1"));
  EXPECT_EQ(api_path({"business", P::id("b1"), "audit-log"}), std::string("business/b1/audit-log"));
  // A literal piece may hold a slash of its own and then spans two segments.
  EXPECT_EQ(api_path({"sales", "sync/finish", P::id("local-7")}), std::string("sales/sync/finish/local-7"));
  // The percent sign in the id is encoded as well, giving "%25e", so the server's decoding returns
  // the exact id.
  EXPECT_EQ(api_path({"invoices/electronic/by-sale", P::id("a/b?c#d%e f\xC3\xB1")}),
            std::string("invoices/electronic/by-sale/a%2Fb%3Fc%23d%25e%20f%C3%B1"));
  // An id that can never be one segment refuses the whole path, unsent.
  for (const char* id : {"", "..", "../admin"}) {
    const auto path = api_path({"expenses", P::id(id), "x"});
    ASSERT_FALSE(path) << id;
    // Callers can tell this refusal from other errors through the predicate, without comparing
    // message text.
    EXPECT_TRUE(is_unsendable_id_error(path.error())) << id;
  }
}

}  // namespace
}  // namespace belmo::http::test
