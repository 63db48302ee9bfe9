// The request path below the reply readers: the exact header set, the
// business guard, sending with connectivity and server-clock tracking.
#include "api_fixture.hpp"

#include "http/api_client.hpp"
#include "http/business_identity.hpp"
#include "http/header_map.hpp"
#include "http/request_headers.hpp"
#include "http/send.hpp"
#include "http/typed_requests.hpp"
#include "support/event_recorder.hpp"
#include "util/clock.hpp"
#include "util/kill_point.hpp"
#include "util/time.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

namespace belmo::http::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields the client chose, in the order they arrived (what HTTP itself
// adds, Host and Content-Length, left out).
Fields client_fields(const support::Request& r) {
  Fields out;
  for (const auto& [name, value] : r.header_fields) {
    if (header_name_equals(name, "Host") || header_name_equals(name, "Content-Length")) continue;
    out.emplace_back(name, header_name_equals(name, "x-client-now") ? "<now>" : value);
  }
  return out;
}

class ClientTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A route, so that scripted rules added by a test answer before it.
    backend_.route("*", "ping", [](const support::Request&, support::BusinessState&) {
      return support::Reply::json(Json::object());
    });
  }

  std::expected<Json, CommandError> ping(std::optional<std::string> body = std::nullopt) {
    if (body) return api_post<Json>(base(), "ping", *body, false);
    return api_get<Json>(base(), "ping", std::nullopt, false);
  }

  support::Request last() const { return backend_.journal().back(); }
};

TEST_F(ClientTest, HeaderSetAndOrderWithoutAndWithASession) {
  ASSERT_TRUE(ping());
  const Fields bare = {{"User-Agent", "belmo-desktop/0.8.11 (linux)"},
                       {"Accept-Encoding", "deflate, gzip, br, zstd"},  // what this libcurl decodes
                       {"Content-Type", "application/json; charset=utf-8"},
                       {"x-api-version", "2"},
                       {"x-sync-client", "2"},
                       {"Authorization", "Bearer"},  // "Bearer " (the server trims the blank)
                       {"x-client-now", "<now>"}};
  EXPECT_EQ(client_fields(last()), bare);
  EXPECT_EQ(build_headers()->get("Authorization"), "Bearer ");

  const std::string token = support::mint_token_for("b1");
  sign_in(token);
  change_settings([](config::Config& c) {
    c.last_sync = "";
    c.device_id = "dev-1";
  });
  ASSERT_TRUE(ping(R"({"a":1})"));
  const Fields full = {{"User-Agent", "belmo-desktop/0.8.11 (linux)"},
                       {"Accept-Encoding", "deflate, gzip, br, zstd"},  // what this libcurl decodes
                       {"Content-Type", "application/json; charset=utf-8"},
                       {"x-api-version", "2"},
                       {"x-sync-client", "2"},
                       {"x-last-sync", ""},
                       {"x-device-id", "dev-1"},
                       {"Authorization", "Bearer " + token},
                       {"x-client-now", "<now>"}};
  EXPECT_EQ(client_fields(last()), full);
  EXPECT_EQ(last().body, R"({"a":1})");
  EXPECT_EQ(last().method, "POST");

  const auto now = last().header("x-client-now");
  ASSERT_TRUE(now);
  EXPECT_TRUE(std::regex_match(*now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << *now;
}

// A handle keeps the header list of its last request: the next request
// whose lines have the same lengths (the clock's line changes every time)
// makes no list, its changed lines written over the old ones; a request
// with other lengths makes a new list. Each request carries exactly its own
// headers either way. Counted with the list's fault point: armed, it fails
// only a request that makes a list.
TEST_F(ClientTest, AHandleKeepsItsHeaderListAndEachRequestSendsItsOwnHeaders) {
  sign_in(support::mint_token_for("b1"));
  change_settings([](config::Config& c) { c.device_id = "dev-1"; });
  ASSERT_TRUE(ping());  // the handle's list, made once
  struct Step {
    const char* name;
    std::function<void()> change;
    bool makes_a_list;
  };
  const std::vector<Step> steps = {
      {"the same headers", [] {}, false},
      {"a device id of the same length", [&] { change_settings([](config::Config& c) { c.device_id = "dev-2"; }); },
       false},
      {"a longer device id", [&] { change_settings([](config::Config& c) { c.device_id = "dev-1234"; }); }, true},
      {"one header more", [&] { change_settings([](config::Config& c) { c.last_sync = "2027-01-01"; }); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    util::kill_point_detail::arm_fault("header-list");
    const auto reply = ping();
    util::kill_point_detail::arm_fault("");  // none armed
    const auto expected = build_headers();
    ASSERT_TRUE(expected);
    if (step.makes_a_list) {
      EXPECT_FALSE(reply) << "a list was made";
      ASSERT_TRUE(ping());  // the fault is spent: the list is made now
    } else {
      EXPECT_TRUE(reply) << "no list was to be made";
    }
    Fields sent;
    for (const auto& [name, value] : client_fields(last())) {
      if (name != "User-Agent" && name != "Accept-Encoding" && name != "x-client-now") sent.emplace_back(name, value);
    }
    EXPECT_EQ(sent, expected->entries());
    EXPECT_NE(last().header("x-client-now"), std::nullopt);
  }
}

// A handle taken again from the shelf is not set up again, and keeps
// nothing of its last request's method or body: each request goes with its
// own, whatever the one before it on the handle sent.
TEST_F(ClientTest, AShelvedHandleIsSetUpOnceAndEachRequestGoesWithItsOwnMethodAndBody) {
  ASSERT_TRUE(ping());  // the handle, set up once
  const std::uint64_t setups = testing::handle_setups();
  struct Step {
    Method method;
    std::optional<std::string> body;
    std::string sent_method;
    std::optional<std::string> content_length;  // none: no body at all
  };
  const std::vector<Step> steps = {
      {Method::Post, R"({"a":1})", "POST", "7"},  {Method::Get, std::nullopt, "GET", std::nullopt},
      {Method::Put, R"({"b":22})", "PUT", "8"},   {Method::Delete, std::nullopt, "DELETE", std::nullopt},
      {Method::Post, std::nullopt, "POST", "0"},  {Method::Patch, R"({"c":3})", "PATCH", "7"},
      {Method::Get, std::nullopt, "GET", std::nullopt},
  };
  const auto headers = build_headers();
  ASSERT_TRUE(headers);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.sent_method);
    HttpRequest request;
    request.method = step.method;
    request.url = detail::request_url(base(), "ping", nullptr);
    request.headers = *headers;
    request.body = step.body;
    const auto reply = api_client().send(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(last().method, step.sent_method);
    EXPECT_EQ(last().body, step.body.value_or(""));
    EXPECT_EQ(last().header("Content-Length"), step.content_length);
    EXPECT_EQ(last().header("User-Agent"), std::string(kUserAgent));
  }
  EXPECT_EQ(testing::handle_setups(), setups);
}

TEST_F(ClientTest, ControlCharactersNeverReachTheWire) {
  change_settings([](config::Config& c) {
    c.last_sync = "2025-01-01\r\nX-Evil: 1";
    c.device_id = "dev\n1";
  });
  sign_in("tok\r\nX-Evil: 2");
  ASSERT_TRUE(ping());
  const auto r = last();
  EXPECT_FALSE(r.header("x-last-sync"));
  EXPECT_FALSE(r.header("x-device-id"));
  EXPECT_FALSE(r.header("Authorization"));
  EXPECT_FALSE(r.header("X-Evil"));

  // A tab and bytes of a non-ASCII character are valid as they are.
  change_settings([](config::Config& c) { c.device_id = "caja\t1-ñ"; });
  const auto headers = base_headers();
  EXPECT_EQ(headers.entries().size(), 3u);
  EXPECT_EQ(headers.get("x-device-id"), "caja\t1-ñ");
}

// A value is looked at eight bytes at a time: a line break, another control
// or DEL is found wherever it stands in a long value (a token), and a tab or
// a byte of a non-ASCII character passes wherever it stands.
TEST(HeaderValue, EveryByteThatCannotStandIsFoundAnywhereInALongValue) {
  const std::string token = "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJiaWQiOiJiMSJ9.";
  for (std::size_t at = 0; at <= token.size(); ++at) {
    for (const std::string& bad : std::vector<std::string>{"\r", "\n", "\x01", "\x1f", "\x7f", std::string(1, '\0')}) {
      EXPECT_FALSE(is_valid_header_value(token.substr(0, at) + bad + token.substr(at))) << at;
    }
    for (const std::string_view good : {"\t", " ", "\xc3\xb1", "~", "\x80"}) {
      EXPECT_TRUE(is_valid_header_value(token.substr(0, at) + std::string(good) + token.substr(at))) << at;
    }
  }
}

TEST_F(ClientTest, BaseHeadersCarryNoSessionEvenWhenOneExists) {
  sign_in(support::mint_token_for("b1"));
  const auto headers = base_headers();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Content-Type", "application/json; charset=utf-8"}, {"x-api-version", "2"}};
  EXPECT_EQ(headers.entries(), expected);
}

TEST_F(ClientTest, BusinessGuardRefusesATokenOfAnotherBusinessBeforeSending) {
  sign_in(support::mint_token_for("b2"));
  {
    runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b1");
    const auto result = ping();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), CommandError::business_changed());
  }
  EXPECT_EQ(backend_.count("*", "ping"), 0u);
  EXPECT_EQ(output().err(), util::log::render(util::log::Color::Yellow, kBusinessGuardWarning));

  // The claim and the scope are compared trimmed; outside a scope anything goes.
  sign_in(support::mint_token_for(" b1 "));
  {
    runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b1");
    EXPECT_TRUE(ping());
  }
  clear_user();
  EXPECT_TRUE(ping());
  {
    // No session inside a scope: the empty token names no business.
    runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b1");
    EXPECT_EQ(ping(), std::unexpected(CommandError::business_changed()));
  }
  // A token given explicitly is the one judged and sent.
  sign_in(support::mint_token_for("b2"));
  runtime::TaskLocal<std::string>::Guard scope(kScopeBusiness, "b1");
  const std::string given = support::mint_token_for("b1");
  const auto headers = build_headers(given);
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->get("Authorization"), "Bearer " + given);
}

TEST_F(ClientTest, StalledServerHitsTheWholeRequestLimitAsNetwork) {
  backend_.script("GET", "ping").delay(5s).json(Json::object());
  testing::set_default_limits(std::nullopt, 300ms);
  const auto started = std::chrono::steady_clock::now();
  const auto result = ping();
  testing::set_default_limits(std::nullopt, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CommandError::network());  // not Timeout: that is a 408 reply
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  EXPECT_EQ(runtime::network_failure_count(), 1u);
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Offline);
}

TEST_F(ClientTest, ConnectivityFollowsRepliesAndTheReturnRunsOnceUnderConcurrentReplies) {
  std::atomic<int> reachable{0};
  runtime::hooks::set_clear_refresh_attempt([&] { ++reachable; });

  ASSERT_TRUE(ping());
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Online);
  EXPECT_EQ(reachable.load(), 1);  // the first reply of the process

  backend_.script("GET", "ping").status(503).body("").once();
  EXPECT_EQ(ping(), std::unexpected(CommandError::network()));
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Offline);
  EXPECT_EQ(runtime::network_failure_count(), 0u);  // a reply is not a failure
  backend_.script("GET", "ping").status(408).body("").once();
  EXPECT_EQ(ping(), std::unexpected(CommandError::timeout()));
  EXPECT_EQ(reachable.load(), 1);

  // An outage: no reply at all.
  backend_.script("GET", "ping").drop_connection().persistent();
  EXPECT_EQ(ping(), std::unexpected(CommandError::network()));
  backend_.clear_scripts();

  // Twenty replies arrive together after it: the return is noticed once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      if (ping()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(reachable.load(), 2);
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Online);

  // A refused reply (401) is an answer too.
  backend_.script("GET", "ping").drop_connection().persistent();
  EXPECT_EQ(ping(), std::unexpected(CommandError::network()));
  backend_.clear_scripts();
  backend_.script("GET", "ping").status(401).body("").once();
  EXPECT_EQ(ping(), std::unexpected(CommandError::unauthorized()));
  EXPECT_EQ(reachable.load(), 3);
}

TEST_F(ClientTest, ServerDateMoreThanFiveMinutesOffEmitsClockWrongOnEveryReply) {
  auto server_now = std::make_shared<std::atomic<std::int64_t>>(0);
  backend_.set_clock([server_now] {
    return std::chrono::system_clock::now() + std::chrono::milliseconds(server_now->load());
  });
  struct Case {
    std::chrono::milliseconds skew;
    bool wrong;
  };
  const Case cases[] = {{299s, false}, {-299s, false}, {301s, true}, {-301s, true}, {6min, true}};
  for (const auto& c : cases) {
    shell().clear();
    server_now->store(c.skew.count());
    ASSERT_TRUE(ping()) << c.skew.count();
    EXPECT_EQ(shell().count("clock-wrong"), c.wrong ? 1u : 0u) << c.skew.count();
  }
  const auto payloads = support::event_payloads(shell(), "clock-wrong");
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_TRUE(payloads[0].is_null());

  // The in-memory offset is server minus local plus 500 ms.
  const auto offset = util::server_clock_offset_ms();
  ASSERT_TRUE(offset);
  EXPECT_NEAR(static_cast<double>(*offset), 360500.0, 2000.0);

  // Without a Date header nothing is judged.
  shell().clear();
  backend_.script("GET", "ping").without_date().json(Json::object()).once();
  ASSERT_TRUE(ping());
  EXPECT_EQ(shell().count("clock-wrong"), 0u);
}

TEST_F(ClientTest, ServerTimeIsPersistedAtMostOncePerTenMinutesOfServerTime) {
  auto server_time = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto start = std::chrono::system_clock::now();
  backend_.set_clock([server_time, start] { return start + std::chrono::seconds(server_time->load()); });

  ASSERT_TRUE(ping());
  const auto first = config::config_snapshot();
  ASSERT_TRUE(first.last_server_time);
  ASSERT_TRUE(first.server_time_offset_ms);
  EXPECT_LT(std::abs(*first.server_time_offset_ms), 5000);

  server_time->store(599);
  ASSERT_TRUE(ping());
  EXPECT_EQ(config::config_snapshot().last_server_time, first.last_server_time);
  server_time->store(-120);  // a server clock that stepped back
  ASSERT_TRUE(ping());
  EXPECT_EQ(config::config_snapshot().last_server_time, first.last_server_time);
  server_time->store(600);
  ASSERT_TRUE(ping());
  EXPECT_NE(config::config_snapshot().last_server_time, first.last_server_time);
}

TEST_F(ClientTest, ReadAtAndDateGoToTheTaskSampleOnlyWhenTheTaskCarriesOne) {
  backend_.script("GET", "ping").header("x-read-at", "2026-12-13T22:48:19.123-05:00").once();
  ASSERT_TRUE(ping());  // no sample: ignored
  runtime::TaskLocal<ServerTimeSample>::Guard sample(kServerTimeSample, ServerTimeSample{});
  backend_.script("GET", "ping").header("x-read-at", "2026-12-13T22:48:19.123-05:00").once();
  ASSERT_TRUE(ping());
  const ServerTimeSample* s = kServerTimeSample.get();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->read_at);
  EXPECT_EQ(util::to_rfc3339(*s->read_at), "2026-12-14T03:48:19.123+00:00");
  EXPECT_TRUE(s->date);
  backend_.script("GET", "ping").header("x-read-at", "yesterday").once();
  ASSERT_TRUE(ping());
  EXPECT_EQ(util::to_rfc3339(*s->read_at), "2026-12-14T03:48:19.123+00:00");
}

TEST_F(ClientTest, ClockVerdictsOfTrustedTime) {
  EXPECT_TRUE(clock_trustworthy());  // nothing known
  util::set_server_clock_offset_ms(-300001);
  EXPECT_FALSE(clock_trustworthy());
  util::set_server_clock_offset_ms(std::nullopt);

  // At sign-in, a stored server time six minutes ahead of the local clock.
  change_settings([](config::Config& c) {
    c.last_server_time = util::to_rfc3339(util::now() + std::chrono::minutes(6));
  });
  EXPECT_FALSE(clock_trustworthy());
  check_clock_at_login();
  EXPECT_EQ(shell().count("clock-wrong"), 1u);
  EXPECT_TRUE(output().wait_for_line(support::CapturedOutput::Stream::Err, "[reloj] la hora del sistema (", 1s));

  change_settings([](config::Config& c) {
    c.last_server_time = util::to_rfc3339(util::now() + std::chrono::minutes(4));
  });
  EXPECT_TRUE(clock_trustworthy());
  check_clock_at_login();
  EXPECT_EQ(shell().count("clock-wrong"), 1u);
}

}  // namespace
}  // namespace belmo::http::test
