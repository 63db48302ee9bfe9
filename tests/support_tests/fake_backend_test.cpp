/*
 * Drives a FakeBackend over HTTP with httplib clients and compares the replies with what the
 * backend keeps: its journal, its state per business and its scripted rules. The fixture registers
 * one GET route, and tests add routes or scripts on top; a script answers ahead of a route until
 * it is used up or cleared. Tests that hold a reply post from a background thread while the test
 * thread watches the state and then releases the reply. The last two tests use no fixture: one
 * stops its own backend, the other matches path patterns without a server.
 */
#include "support/fake_backend.hpp"
#include "support/eventually.hpp"
#include "support/jwt.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <httplib.h>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <regex>
#include <thread>

namespace belmo::support {
namespace {

using namespace std::chrono_literals;

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

class FakeBackendTest : public ::testing::Test {
 protected:
  FakeBackendTest() : client_(backend_.origin()) {
    // Bounds how long a reply that never comes can block a test.
    client_.set_read_timeout(10s);
    backend_.route("GET", "sales/{id}", [](const Request& r, BusinessState& s) {
      // Echoes the captured id and the business, so a test can see which state the request was
      // given.
      return Reply::json({{"id", r.params.at("id")}, {"business", s.business_id}});
    });
  }

  // A POST of sales/{id} that stores the sale, for the tests that hold it.
  void route_storing_sales() {
    backend_.route("POST", "sales/{id}", [](const Request& r, BusinessState& s) {
      // The result of insert_once is ignored, so a repeated id is answered 201 as well.
      s.insert_once("sales", r.params.at("id"), r.json_body());
      return Reply::json(201, {{"stored", true}});
    });
  }
  // The sale s1 posted on a client of its own, answered whenever the backend lets it.
  std::future<httplib::Result> post_s1_in_background() {
    // The async policy forces a thread of its own: a deferred task would not post until get(), and
    // the tests need the request under way before that. The future's destructor also waits for the
    // post to end, so a test that returns early does not leave it running against a destroyed
    // backend.
    return std::async(std::launch::async, [this] {
      httplib::Client client(backend_.origin());
      client.set_read_timeout(10s);
      return client.Post("/api/sales/s1", R"({"total":1})", "application/json");
    });
  }
  bool s1_stored() {
    bool found = false;
    // The background post sends no token, so its sale lands in the kNoBusiness state. Only the
    // bool leaves the callback, not the pointer into the state.
    backend_.with_state(kNoBusiness, [&](BusinessState& s) { found = s.find("sales", "s1") != nullptr; });
    return found;
  }

  // Must stay declared before client_, whose initializer calls origin(); it is therefore also
  // destroyed after it.
  FakeBackend backend_;
  httplib::Client client_;
};

TEST_F(FakeBackendTest, RouteAnswersWithItsCapturesAndAnUnknownRouteIs404Json) {
  auto res = client_.Get("/api/sales/s-1", bearer(mint_token_for("b1")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"id", "s-1"}, {"business", "b1"}}));
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");

  // Three ways to miss: no such route, one segment too many for sales/{id}, and a path without the
  // /api prefix.
  for (const char* path : {"/api/nothing/here", "/api/sales/s-1/extra", "/sales/s-1"}) {
    auto miss = client_.Get(path);
    ASSERT_TRUE(miss) << path;
    EXPECT_EQ(miss->status, 404) << path;
    // With exceptions off, a body that is not JSON parses to a discarded value, which the
    // is_object check reports as a failure instead of throwing.
    const auto body = nlohmann::json::parse(miss->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << path;
    EXPECT_EQ(body["error"], "not_found");
  }
}

TEST_F(FakeBackendTest, LaterRouteWinsAndAThrowingHandlerGives500) {
  // The fixture's sales/{id} matches this path too, so the answer shows which of the two routes
  // was chosen; sales/other still reaches the older one.
  backend_.route("GET", "sales/special", [](const Request&, BusinessState&) { return Reply::json({{"special", true}}); });
  backend_.route("POST", "sales", [](const Request& r, BusinessState&) {
    return Reply::json({{"n", r.json_body().at("n").get<int>()}});  // throws on a malformed body
  });
  EXPECT_EQ(nlohmann::json::parse(client_.Get("/api/sales/special")->body)["special"], true);
  EXPECT_EQ(client_.Get("/api/sales/other")->status, 200);
  auto bad = client_.Post("/api/sales", "not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
}

TEST_F(FakeBackendTest, ScriptsTakePrecedenceInOrderThenTheRouteAnswersAgain) {
  backend_.script("GET", "sales/{id}").status(503).json({{"code", "BUSY"}}).once();
  backend_.script("GET", "sales/{id}").status(409).times(2);
  backend_.script("POST", "sales/{id}").status(418).persistent();  // other method: never used here

  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(client_.Get("/api/sales/x")->status);
  // The first request uses up the 503 rule, the second and third the 409 rule, and the fourth
  // finds no GET rule left and reaches the route.
  EXPECT_EQ(statuses, (std::vector<int>{503, 409, 409, 200}));
  // Used-up rules no longer count as active; the one left is the POST rule, which no request has
  // matched.
  EXPECT_EQ(backend_.active_scripts(), 1u);

  backend_.script("*", PathPattern::any()).status(500);  // persistent by default
  EXPECT_EQ(client_.Get("/api/sales/x")->status, 500);
  EXPECT_EQ(client_.Get("/api/sales/x")->status, 500);
  backend_.clear_scripts();
  EXPECT_EQ(client_.Get("/api/sales/x")->status, 200);
}

TEST_F(FakeBackendTest, ScriptedStatusHeadersBodyAndDelay) {
  backend_.script("GET", "sales/{id}")
      .status(202)
      .header("X-Custom", "yes")
      .sequence(42, 40, 3)
      .body("plain words", "text/plain")
      .delay(150ms)
      .once();
  // The steady clock does not jump when the system time is changed, so the difference is a true
  // duration.
  const auto started = std::chrono::steady_clock::now();
  auto res = client_.Get("/api/sales/1");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "plain words");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");
  EXPECT_EQ(res->get_header_value("x-custom"), "yes");
  // The three arguments of sequence(42, 40, 3) come back in order as the x-sync-seq,
  // x-sync-seq-first and x-sync-seq-count headers.
  EXPECT_EQ(res->get_header_value("x-sync-seq"), "42");
  EXPECT_EQ(res->get_header_value("x-sync-seq-first"), "40");
  EXPECT_EQ(res->get_header_value("x-sync-seq-count"), "3");
  // Only the lower bound is checked, because a busy machine may take any amount longer.
  EXPECT_GE(elapsed, 150ms);

  // A rule with neither status nor body only delays and adds its headers to
  // the route's reply.
  backend_.script("GET", "sales/{id}").header("x-read-at", "2026-12-15T03:26:14Z").delay(20ms).once();
  auto routed = client_.Get("/api/sales/7");
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(routed->body)["id"], "7");
  EXPECT_EQ(routed->get_header_value("x-read-at"), "2026-12-15T03:26:14Z");
}

TEST_F(FakeBackendTest, DroppedOrTruncatedConnectionIsATransportError) {
  // The two rules are used in the order they were added: the first request is dropped, the second
  // gets a cut-off body.
  backend_.script("GET", "sales/{id}").drop_connection().once();
  backend_.script("GET", "sales/{id}").status(200).body(R"({"id":"x"})").truncate_body().once();

  auto dropped = client_.Get("/api/sales/1");
  // A Result without a response is false and must not be dereferenced; error() then tells what
  // went wrong.
  EXPECT_FALSE(dropped);
  EXPECT_NE(dropped.error(), httplib::Error::Success);
  auto truncated = client_.Get("/api/sales/1");
  EXPECT_FALSE(truncated);
  EXPECT_NE(truncated.error(), httplib::Error::Success);

  auto after = client_.Get("/api/sales/1");  // the server goes on serving
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  // Three requests for three calls: the two that failed were journalled as well, and the client
  // did not resend them.
  EXPECT_EQ(backend_.count("GET", "sales/{id}"), 3u);
}

// A reply held after its route: the route's change stands while the reply
// waits, and the reply goes once the scripts are cleared.
TEST_F(FakeBackendTest, AReplyHeldAfterItsRouteGoesOnceTheScriptsAreCleared) {
  route_storing_sales();
  backend_.script("POST", "sales/{id}").hold_after_route().once();
  auto held = post_s1_in_background();
  auto stored = [&] { return s1_stored(); };
  // The route runs on the backend's side while the post is in the background, so the test polls
  // for the stored sale instead of checking once.
  ASSERT_TRUE(eventually(stored, 10s));
  // A zero wait only asks whether the post has ended. The sale is already stored, so a finished
  // post here would mean the reply was not held.
  EXPECT_NE(held.wait_for(0s), std::future_status::ready);
  backend_.clear_scripts();
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
  auto next = client_.Post("/api/sales/s2", "{}", "application/json");  // held once only
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 201);
}

// A request held at gates: its route runs only once the first is open, its
// reply goes only once the second is; the rule holds one request only.
TEST_F(FakeBackendTest, ARequestHeldAtGatesRunsAndIsAnsweredAsEachOpens) {
  route_storing_sales();
  backend_.script("POST", "sales/{id}").hold_until("to-server").hold_reply_until("back").once();
  auto held = post_s1_in_background();
  auto stored = [&] { return s1_stored(); };
  // Waits until the request is in the journal. Without this, the sale could be absent merely
  // because the post had not arrived yet, and the next check would prove nothing about the gate.
  ASSERT_TRUE(backend_.wait_for("POST", "sales/{id}", 1));
  EXPECT_FALSE(stored());
  backend_.open_gate("to-server");
  ASSERT_TRUE(eventually(stored, 10s));
  EXPECT_NE(held.wait_for(0s), std::future_status::ready);
  backend_.open_gate("back");
  auto res = held.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 201);
}

TEST_F(FakeBackendTest, JournalRecordsTheRequestAsSent) {
  backend_.route("POST", "sales", [](const Request&, BusinessState&) { return Reply::json(201, {}); });
  const std::string token = mint_token_for("b9");
  httplib::Headers headers = bearer(token);
  headers.emplace("X-Device-Id", "device-1");
  headers.emplace("x-last-sync", "");
  headers.emplace("x-client-now", "50%25 off");  // kept verbatim, not percent-decoded
  auto res = client_.Post("/api/sales?since=5&name=a%20b", headers, R"({"id":"s1"})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_TRUE(backend_.wait_for("POST", "sales", 1));

  const auto journal = backend_.journal();
  ASSERT_EQ(journal.size(), 1u);
  const Request& r = journal[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/sales");
  EXPECT_EQ(r.api_path(), "sales");
  EXPECT_EQ(r.query, "since=5&name=a%20b");
  EXPECT_EQ(r.body, R"({"id":"s1"})");
  // The business comes from the token minted above, not from a header or the body.
  EXPECT_EQ(r.business, "b9");
  EXPECT_EQ(r.header("x-device-id"), "device-1");
  EXPECT_EQ(r.header("X-DEVICE-ID"), "device-1");
  EXPECT_EQ(r.header("X-Last-Sync"), "");
  EXPECT_EQ(r.header("x-client-now"), "50%25 off");
  EXPECT_EQ(r.target, "/api/sales?since=5&name=a%20b");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_FALSE(r.header("x-sync-client"));
  EXPECT_EQ(r.bearer_token(), token);
  EXPECT_LE(r.received_at, std::chrono::system_clock::now());

  std::vector<std::string> names;
  // Only the x- names are compared, since httplib adds headers of its own, such as Host. The
  // letter case of each name is kept as sent.
  for (const auto& [name, value] : r.header_fields) {
    if (name.starts_with("x-") || name.starts_with("X-")) names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"x-client-now", "X-Device-Id", "x-last-sync"}));  // httplib sorts them

  EXPECT_EQ(backend_.requests("GET", PathPattern::any()).size(), 0u);
  backend_.clear_journal();
  EXPECT_TRUE(backend_.journal().empty());
  // The wait is expected to run out, so it is kept short; it also shows that clearing the journal
  // resets what wait_for counts.
  EXPECT_FALSE(backend_.wait_for("POST", "sales", 1, 10ms));
}

TEST_F(FakeBackendTest, BodiesArriveWholeWhateverTheirFramingAndMalformedRequestsGet400) {
  backend_.route("*", "echo", [](const Request& r, BusinessState&) { return Reply::text(200, r.method + ":" + r.body); });
  client_.set_keep_alive(true);  // the requests below share one connection
  const std::string big(300'000, 'z');
  EXPECT_EQ(client_.Put("/api/echo", big, "text/plain")->body, "PUT:" + big);
  auto chunked = client_.Post(
      "/api/echo",
      [](size_t offset, httplib::DataSink& sink) {
        // Given no length, httplib sends the body chunked and calls this again with the bytes
        // written so far: 0 writes "hello ", 6 writes "chunks", and 12 ends the body.
        if (offset == 0) sink.write("hello ", 6);
        if (offset == 6) sink.write("chunks", 6);
        if (offset == 12) sink.done();
        return true;
      },
      "text/plain");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "POST:hello chunks");
  EXPECT_EQ(client_.Delete("/api/echo")->body, "DELETE:");
  const auto journal = backend_.journal();
  ASSERT_EQ(journal.size(), 3u);
  // Index 1 is the POST, between the PUT and the DELETE; the header shows that the body really was
  // sent in chunks.
  EXPECT_EQ(journal[1].header("Transfer-Encoding"), "chunked");

  // A request line without a version, then a header line without a colon.
  for (const char* raw : {"GET /api/echo\r\n\r\n", "GET /api/echo HTTP/1.1\r\nno colon\r\n\r\n"}) {
    // A plain socket, because httplib builds well-formed requests and could not send these lines.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(backend_.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, raw, std::strlen(raw), 0), static_cast<ssize_t>(std::strlen(raw)));
    std::string answer;
    char buffer[1024];
    // Reads until recv returns 0 or fails, so the loop relies on the backend closing the
    // connection after its answer.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  }
  // Still the three requests from before: a malformed one is answered but not journalled.
  EXPECT_EQ(backend_.journal().size(), 3u);
}

TEST_F(FakeBackendTest, StateIsKeptPerBusinessOfTheTokensBid) {
  backend_.route("POST", "sales/{id}", [](const Request& r, BusinessState& s) {
    // A new id gets 201 and advances the sequence; a repeat gets 200 and reports the current
    // sequence unchanged.
    const bool fresh = s.insert_once("sales", r.params.at("id"), r.json_body());
    return Reply::json(fresh ? 201 : 200, {{"stored", fresh}}).sequence(fresh ? s.next_seq() : s.seq);
  });
  // A bid that is a number rather than a string does not name a business; its requests fall under
  // kNoBusiness.
  TokenClaims numeric_bid;
  numeric_bid.extra = {{"bid", 7}};
  // The order matters, since each status depends on the rows before it. For b1, s1 is new, then
  // repeated, then s2 is new; b2 has its own s1. The row without a token stores s1 under
  // kNoBusiness, so the numeric bid finds it there and gets 200.
  const struct {
    std::optional<std::string> token;
    std::string id;
    int status;
  } cases[] = {
      {mint_token_for("b1"), "s1", 201}, {mint_token_for("b1"), "s1", 200}, {mint_token_for("b1"), "s2", 201},
      {mint_token_for("b2"), "s1", 201}, {std::nullopt, "s1", 201},         {mint_token(numeric_bid), "s1", 200},
      {"not-a-token", "s9", 201},
  };
  for (const auto& c : cases) {
    auto res = client_.Post("/api/sales/" + c.id, c.token ? bearer(*c.token) : httplib::Headers{}, R"({"total":1})",
                            "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.id << " " << c.token.value_or("-");
  }
  EXPECT_EQ(backend_.state("b1").count("sales"), 2u);
  // Two new sales advanced the sequence from 0 to 2; the repeated s1 did not.
  EXPECT_EQ(backend_.state("b1").seq, 2);
  EXPECT_EQ(backend_.state("b2").count("sales"), 1u);
  EXPECT_EQ(backend_.state(kNoBusiness).count("sales"), 2u);  // no token, numeric bid, undecodable token
  ASSERT_NE(backend_.state("b2").find("sales", "s1"), nullptr);
  EXPECT_EQ((*backend_.state("b2").find("sales", "s1"))["total"], 1);

  backend_.with_state("b3", [](BusinessState& s) { s.seq = 99; });
  auto res = client_.Post("/api/sales/s1", bearer(mint_token_for("b3")), "{}", "application/json");
  // The sequence was set to 99 and the sale is new, so next_seq() advances it and returns 100.
  EXPECT_EQ(res->get_header_value("x-sync-seq"), "100");
}

TEST_F(FakeBackendTest, ConcurrentRequestsAreAllAnswered) {
  // The delay keeps these requests open long enough for those of different threads to overlap.
  backend_.script("GET", "slow").status(204).delay(50ms).persistent();
  constexpr int kThreads = 16;
  constexpr int kEach = 4;
  std::atomic<int> answered{0};
  // One request before the threads start: what the client library sets up
  // on its first request (its static patterns, in a library the thread
  // sanitizer does not see into) is set up before any thread exists.
  ASSERT_TRUE(httplib::Client(backend_.origin()).Get("/api/sales/0", bearer(mint_token_for("b0"))));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value, because the loop changes t while the threads run;
    // the rest is shared by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      httplib::Client client(backend_.origin());
      for (int i = 0; i < kEach; ++i) {
        // Even turns (0 and 2) reach the sales route and expect 200; odd turns (1 and 3) reach the
        // delayed script and expect 204.
        auto res = (i % 2 == 0) ? client.Get(fmt::format("/api/sales/{}", i), bearer(mint_token_for(fmt::format("b{}", t))))
                                : client.Get("/api/slow");
        if (res && (res->status == 200 || res->status == 204)) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  // 16 threads with 4 requests each make 64, and the request sent before they started makes 65.
  EXPECT_EQ(backend_.journal().size(), static_cast<size_t>(kThreads * kEach + 1));
}

TEST_F(FakeBackendTest, EveryReplyCarriesAnImfFixdate) {
  const std::regex imf_fixdate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");
  backend_.script("GET", "scripted").status(500).once();
  // One path for each source of a reply: a route, the 404 for an unknown path, and a script.
  for (const char* path : {"/api/sales/1", "/api/unknown", "/api/scripted"}) {
    auto res = client_.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(std::regex_match(res->get_header_value("Date"), imf_fixdate)) << res->get_header_value("Date");
  }

  const auto instant = std::chrono::sys_days{std::chrono::December / 15 / 2026} + 3h + 26min + 14s;
  EXPECT_EQ(http_date(instant), "Tue, 15 Dec 2026 03:26:14 GMT");
  // The half second is cut off, not rounded up.
  EXPECT_EQ(http_date(std::chrono::sys_days{std::chrono::March / 1 / 2024} + 500ms), "Fri, 01 Mar 2024 00:00:00 GMT");

  // The Date header follows the installed clock: 03:26:14 plus 6 minutes gives 03:32:14.
  backend_.set_clock([instant] { return instant + 6min; });
  EXPECT_EQ(client_.Get("/api/sales/1")->get_header_value("Date"), "Tue, 15 Dec 2026 03:32:14 GMT");
  // A scripted Date replaces the generated one and is sent as it stands, even when it is not a
  // date.
  backend_.script("GET", "sales/{id}").header("Date", "garbage").once();
  EXPECT_EQ(client_.Get("/api/sales/1")->get_header_value("Date"), "garbage");
  backend_.script("GET", "sales/{id}").without_date().once();
  EXPECT_FALSE(client_.Get("/api/sales/1")->has_header("Date"));
}

TEST(FakeBackendStop, StopClosesIdleConnectionsAndCutsAPendingDelayShort) {
  FakeBackend backend;
  httplib::Client idle(backend.origin());
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/api/anything"));  // leaves an open keep-alive connection

  backend.script("GET", "hang").status(200).delay(60s);
  auto pending = std::async(std::launch::async, [url = backend.origin()] {
    httplib::Client client(url);
    client.set_read_timeout(60s);
    return static_cast<bool>(client.Get("/api/hang"));
  });
  // Makes sure the request has arrived and is in its delay; a stop() before that would fail the
  // call without testing the delay.
  ASSERT_TRUE(backend.wait_for("GET", "hang", 1));
  backend.stop();
  // No reply got through. A stop() that sat out the delay would keep the test here for up to a
  // minute.
  EXPECT_FALSE(pending.get());
}

TEST(PathPatternTest, MatchesAndCaptures) {
  using Captures = std::map<std::string, std::string>;
  // An empty Captures means a match that captured nothing, while nullopt means no match. Patterns
  // without a leading slash are taken below /api/, and the whole path must match. A placeholder
  // needs at least one character, a dot in a plain pattern is only a dot, regex groups are named
  // by their number, and a regex that does not compile matches nothing.
  const struct {
    PathPattern pattern;
    const char* path;
    std::optional<Captures> expected;
  } cases[] = {
      {"auth/refresh", "/api/auth/refresh", Captures{}},
      {"auth/refresh", "/auth/refresh", std::nullopt},
      {"auth/refresh", "/api/auth/refresh/x", std::nullopt},
      {"sales/{id}/lines/{line}", "/api/sales/s1/lines/3", Captures{{"id", "s1"}, {"line", "3"}}},
      {"sales/{id}", "/api/sales/", std::nullopt},
      {"a.b", "/api/aXb", std::nullopt},
      {"/health", "/health", Captures{}},
      {PathPattern::regex("sync/(pull|push)"), "/api/sync/push", Captures{{"1", "push"}}},
      {PathPattern::regex("/api/.*"), "/api/anything/at/all", Captures{}},
      {PathPattern::regex("(unclosed"), "/api/(unclosed", std::nullopt},
      {PathPattern::any(), "/whatever", Captures{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.pattern.match(c.path), c.expected) << c.pattern.text() << " vs " << c.path;
  }
}

}  // namespace
}  // namespace belmo::support
