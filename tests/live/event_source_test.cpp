// The notice channel against the fake backend's stream: a notice of another
// till's change brings it in by a pull, a notice the cursor covers starts
// none, refusals and "auth_revoked" end the channel, a restart follows the
// business, a stop ends stream and waits at once and no pass follows it; the
// connection URL's credential never reaches the console. Plus the back-off
// arithmetic.
#include "live/event_source.hpp"

#include "account/session_handover.hpp"
#include "business/open_business.hpp"
#include "http/reply_limits.hpp"
#include "live/hooks.hpp"
#include "runtime/connectivity.hpp"
#include "scope/remote_switch.hpp"
#include "scope/scoped_passes.hpp"
#include "support/eventually.hpp"
#include "sync/pull_fixture.hpp"
#include "sync/runner_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace belmo::live {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using util::log::Stream;

// ---- the arithmetic ----

TEST(NoticeChannelBackoff, DelayAfterAStreamEnded) {
  struct Case {
    seconds delay;
    std::chrono::steady_clock::duration lived;
    seconds next;
  };
  const std::vector<Case> cases = {
      {1s, 3s, 2s}, {8s, 3s, 16s}, {40s, 3s, 60s}, {60s, 9'999ms, 60s}, {32s, 10s, 1s}, {32s, 15s, 1s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(delay_after_stream(c.delay, c.lived), c.next) << c.delay.count() << "s delay";
  }
  EXPECT_EQ(doubled_delay(1s), 2s);
  EXPECT_EQ(doubled_delay(60s), 60s);
}

TEST(NoticeChannelBackoff, WaitsAfterInitialPassFailures) {
  const std::vector<std::pair<std::uint32_t, seconds>> cases = {
      {1, 60s}, {2, 120s}, {3, 240s}, {4, 480s}, {5, 900s}, {6, 900s}, {4'000'000'000u, 900s}};
  for (const auto& [failures, wait] : cases) EXPECT_EQ(initial_failure_wait(failures), wait) << failures;

  using http::CommandError;
  for (const CommandError& e : {CommandError::network(), CommandError::timeout(), CommandError::parse_error(),
                                CommandError::business_changed(), CommandError::http_status(408),
                                CommandError::http_status(429), CommandError::http_status(500),
                                CommandError::http_status(503)}) {
    EXPECT_TRUE(initial_failure_is_transient(e)) << http::command_error_debug_fmt(e);
  }
  for (const CommandError& e : {CommandError::not_found(), CommandError::unauthorized(), CommandError::unknown(),
                                CommandError::forbidden(), CommandError::conflict(), CommandError::api_error("x"),
                                CommandError::forbidden_because("y"), CommandError::http_status(404),
                                CommandError::http_status(422)}) {
    EXPECT_FALSE(initial_failure_is_transient(e)) << http::command_error_debug_fmt(e);
  }
}

TEST(NoticeChannelUrl, LoggableFormKeepsNoCredential) {
  EXPECT_EQ(loggable_url("https://rt.example.test/events/biz-1?ticket=abc#frag"),
            "https://rt.example.test/events/biz-1");
  EXPECT_EQ(loggable_url("http://user:pw@127.0.0.1:8080/e?t=1"), "http://127.0.0.1:8080/e");
  EXPECT_EQ(loggable_url("not a url ?ticket=abc"), "(URL ilegible)");
}

// ---- the channel ----

class EventSourceTest : public sync::test::PullTest {
 protected:
  void SetUp() override {
    PullTest::SetUp();
    testing::reset_event_source();
    // Every runner clock reading lies far after the previous one, so no pass
    // falls inside the anti-bounce window of the one before.
    sync::testing::set_runner_clock([ticks = std::make_shared<std::atomic<int>>(0)] {
      return std::chrono::steady_clock::time_point{} + 10s * ++*ticks;
    });
    testing::set_backoff_override([this](milliseconds requested) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(requested);
      return long_waits_ ? milliseconds(60'000) : milliseconds(20);
    });
    set_cursor(0);
    output().clear();
  }
  void TearDown() override {
    testing::reset_event_source();
    PullTest::TearDown();
  }

  std::vector<milliseconds> waits() {
    std::lock_guard lock(waits_mutex_);
    return waits_;
  }
  static bool wait_for(const std::function<bool(const ChannelStatus&)>& ready, milliseconds limit = 10s) {
    return testing::wait_for_channel(ready, limit);
  }
  // Starts the channel and waits until it streams for the open business.
  void connect() {
    const std::uint64_t before = channel_status().established;
    restart_event_source();
    ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.established > before; }));
    ASSERT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 1));
  }
  std::size_t sync_gets() { return backend_.count("GET", "sync"); }
  std::string everything_printed() { return output().out() + output().err(); }

  std::mutex waits_mutex_;
  std::vector<milliseconds> waits_;
  std::atomic<bool> long_waits_{false};
};

TEST_F(EventSourceTest, AnotherTillsChangeArrivesByTheNoticeAndEveryPutStartsAPass) {
  connect();
  EXPECT_TRUE(output().wait_for_line(Stream::Out, "[sync] disparado por: conexión del canal de avisos (SSE)"));
  EXPECT_TRUE(output().wait_for_line(Stream::Out, "Conexión establecida"));
  EXPECT_EQ(runtime::connectivity_state(), runtime::ConnectivityState::Online);
  const std::uint64_t initial = channel_status().passes;

  const std::int64_t seq = feed().append(
      outbox::test::kBusiness,
      support::FakeSyncApi::other_till(sync::test::feed_json(sync::test::feed_event("e-remote", std::nullopt))));
  // Applied, and the pass over (the cursor moves after the page's events).
  ASSERT_TRUE(support::eventually([&] { return applied("e-remote") && settings().sync_seq >= seq; }, 5s));
  EXPECT_TRUE(out_has("[sync] disparado por: aviso en tiempo real (SSE), alguien tocó una orden"));
  EXPECT_EQ(channel_status().passes, initial + 1);

  // The payload is not read: a notice of a seq the cursor already holds (this
  // till's own write) starts a pass too, and so does the next one.
  const std::int64_t cursor = settings().sync_seq.value_or(0);
  feed().send_raw(outbox::test::kBusiness, "event: put\ndata: {\"seq\":" + std::to_string(cursor) + "}\n\n");
  ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.passes == initial + 2; }, 5s));
  feed().append(outbox::test::kBusiness, support::FakeSyncApi::other_till(sync::test::feed_json(
                                             sync::test::feed_event("e-next", std::nullopt))));
  ASSERT_TRUE(support::eventually([&] { return applied("e-next"); }, 5s));
  EXPECT_TRUE(wait_for([&](const ChannelStatus& s) { return s.passes == initial + 3; }, 5s));
}

TEST_F(EventSourceTest, BlocksThatAreNoUsablePutStartNoPass) {
  connect();
  const std::uint64_t initial = channel_status().passes;
  using namespace std::string_literals;
  feed().send_raw(outbox::test::kBusiness,
                  "event: Put\ndata: {}\n\n"             // the name is case-sensitive
                  "event: put\n\n"                        // no data
                  "event: put\ndata: hello\n\n"           // not JSON
                  "event: put\ndata: {}\0not json\n\n"s  // nor a value with more after a NUL byte
                  "event: put\ndata: 123\0\n\n"s
                  "event: other\ndata: {}\n\n"            // another event
                  "event: put\ndata: {\"x\":1}\n\n");     // the one that counts
  ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.passes == initial + 1; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel_status().passes, initial + 1);
  EXPECT_EQ(output().err(), "");
}

// Blank lines by the megabyte are read through one block at a time, and the
// notice after them starts its pass. A notice whose value would pass what a
// read of the stream may bring is refused as a stream past its size is: the
// console says so, the channel connects again, and that notice starts no
// pass of its own.
TEST_F(EventSourceTest, BlankLinesByTheMegabyteAreReadThroughAndANoticeOfTinyValuesIsRefused) {
  connect();
  const std::uint64_t initial = channel_status().passes;
  const std::string notice_line = "[sync] disparado por: aviso en tiempo real (SSE), alguien tocó una orden";
  const auto notices = [&] {
    std::size_t n = 0;
    const std::string out = output().out();
    for (std::size_t at = out.find(notice_line); at != std::string::npos; at = out.find(notice_line, at + 1)) ++n;
    return n;
  };
  feed().send_raw(outbox::test::kBusiness, std::string(std::size_t{64} << 20, '\n') + "event: put\ndata: {}\n\n");
  ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.passes == initial + 1; }, 20s));
  EXPECT_EQ(notices(), 1u);
  EXPECT_EQ(output().err(), "");

  const std::uint64_t established = channel_status().established;
  std::string data = "[";
  for (int i = 0; i < 300'000; ++i) data += "{},";
  data += "{}]";
  feed().send_raw(outbox::test::kBusiness, "event: put\ndata: " + data + "\n\n");
  EXPECT_TRUE(output().wait_for_line(
      Stream::Err, fmt::format("Error en el stream: el aviso pasa de {} bytes; se interrumpió", http::kStreamChunkLimit)));
  ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.established == established + 1; }));
  EXPECT_EQ(notices(), 1u);
}

TEST_F(EventSourceTest, TheFirstBlockOfEveryConnectionIsDropped) {
  // Even a "put" or an "auth_revoked": neither starts a pass nor ends the channel.
  feed().set_stream_greeting("event: auth_revoked\ndata: {}\n\nevent: put\ndata: {}\n\n");
  connect();
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.passes == 2; }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(channel_status().passes, 2u);  // the initial pass and the second block
  EXPECT_TRUE(channel_status().running);
}

TEST_F(EventSourceTest, AuthRevokedEndsTheChannelAndARestartOpensItAgain) {
  connect();
  feed().revoke_streams(outbox::test::kBusiness);
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return !s.running; }));
  EXPECT_TRUE(out_has("Canal de avisos detenido: el backend revocó la sesión (auth_revoked)"));
  EXPECT_TRUE(http::has_session_token());  // the session is not cleared here
  EXPECT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 0));

  output().clear();
  connect();
  EXPECT_TRUE(out_has("Deteniendo conexión"));
  EXPECT_TRUE(out_has("Conexión detenida"));
}

TEST_F(EventSourceTest, ThreeRefusalsInARowGiveUpForTheBusinessUntilAUrlArrives) {
  // Two refusals, a passing server error (resets the count), three refusals.
  feed().refuse_connection_url(404, 2);
  backend_.script("GET", "sync/connection-url").status(500).json({{"message", "boom"}}).once();
  feed().refuse_connection_url(404, 3);
  restart_event_source();
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return !s.running; }));
  EXPECT_EQ(backend_.count("GET", "sync/connection-url"), 6u);
  EXPECT_EQ(channel_status().established, 0u);
  EXPECT_EQ(testing::denied_business(), outbox::test::kBusiness);
  const auto logged = error_log();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].message.find("Canal de avisos en tiempo real no disponible para este negocio (3 rechazos)"),
            std::string::npos);
  EXPECT_EQ(logged[0].source, "event_source");
  EXPECT_TRUE(logged[0].details.value_or("").starts_with("HttpStatus(404")) << logged[0].details.value_or("");
  EXPECT_TRUE(err_has("Error al obtener la URL de conexión: HttpStatus(404"));

  // Refused for the rest of the run: a restart opens nothing.
  output().clear();
  const std::uint64_t started = channel_status().started;
  restart_event_source();
  EXPECT_TRUE(out_has("Canal de avisos: el backend ya lo negó para este negocio en esta sesión, no se reintenta"));
  EXPECT_EQ(channel_status().started, started);
  EXPECT_EQ(backend_.count("GET", "sync/connection-url"), 6u);
}

TEST_F(EventSourceTest, RestartFollowsTheSessionsBusiness) {
  connect();
  const std::uint64_t started = channel_status().started;

  // Same business, channel running: nothing changes, nothing printed.
  output().clear();
  restart_event_source();
  EXPECT_EQ(channel_status().started, started);
  EXPECT_EQ(output().out(), "");

  // The session's claim no longer matches the open business: stopped, none opened.
  open_business("biz-2");
  restart_event_source();
  EXPECT_TRUE(out_has("Canal de avisos: la sesión no es del negocio abierto, no se abre"));
  EXPECT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 0, 2s));
  EXPECT_EQ(channel_status().started, started);

  // After the switch the session names biz-2 too: a channel for biz-2.
  sign_in("biz-2");
  restart_event_source();
  ASSERT_TRUE(wait_for([&](const ChannelStatus& s) { return s.started == started + 1 && s.established == 2; }));
  EXPECT_TRUE(feed().wait_for_open_streams("biz-2", 1));
  EXPECT_EQ(feed().open_streams(outbox::test::kBusiness), 0u);
}

TEST_F(EventSourceTest, StopEndsTheStreamAtOnceAndNoPassFollows) {
  connect();
  const std::uint64_t passes = channel_status().passes;
  const std::size_t gets = sync_gets();

  const auto started = std::chrono::steady_clock::now();
  stop_event_source();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 0, 1s));
  EXPECT_FALSE(channel_status().running);

  feed().append(outbox::test::kBusiness, support::FakeSyncApi::other_till(sync::test::feed_json(
                                             sync::test::feed_event("e-late", std::nullopt))));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(channel_status().passes, passes);
  EXPECT_EQ(sync_gets(), gets);
}

TEST_F(EventSourceTest, StopEndsABackoffWaitAtOnce) {
  long_waits_ = true;
  feed().refuse_stream(500, 1);
  restart_event_source();
  ASSERT_TRUE(support::eventually([&] { return !waits().empty(); }, 5s));
  EXPECT_TRUE(err_has("El event source respondió 500 Internal Server Error, se reintenta con backoff"));

  const auto started = std::chrono::steady_clock::now();
  stop_event_source();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_TRUE(wait_for([](const ChannelStatus& s) { return !s.running; }, 1s));
  EXPECT_EQ(backend_.count("GET", "sync/connection-url"), 1u);
}

TEST_F(EventSourceTest, InitialPassFailuresBackOffAndTheStreamEndRestartsTheDelay) {
  // Five initial passes refused (not transient), then one that works.
  backend_.script("GET", "sync").status(403).json({{"message", "no"}}).times(5);
  connect();
  const std::vector<milliseconds> expected = {60s, 120s, 240s, 480s, 900s};
  EXPECT_EQ(waits(), expected);
  EXPECT_TRUE(err_has("Error en sync inicial (5 no transitorio(s) seguido(s)), se reintenta en 900s: "));
  EXPECT_EQ(runtime::notice_channel_failures().load(), 0u);

  // A stream that ends soon after connecting waits the doubled delay (the
  // delay was never raised by the refused passes: 1 s, doubled to 2 s).
  feed().end_streams(outbox::test::kBusiness);
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.established == 2; }));
  ASSERT_EQ(waits().size(), 6u);
  EXPECT_EQ(waits().back(), 2s);
}

TEST_F(EventSourceTest, TheConnectionUrlsQueryIsNeverPrinted) {
  // A URL whose port refuses, one of another scheme, a refused stream, then
  // the fake's own URLs.
  backend_.script("GET", "sync/connection-url").json({{"url", "http://127.0.0.1:1/events/x?ticket=SECRETO-1"}}).once();
  backend_.script("GET", "sync/connection-url").json({{"url", "file:///etc/passwd?ticket=SECRETO-2"}}).once();
  feed().refuse_stream(403, 1);
  connect();
  feed().end_streams(outbox::test::kBusiness);
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.established == 2; }));

  EXPECT_TRUE(err_has("Error conectando al event source: "));
  EXPECT_TRUE(err_has("la URL de conexión no es http ni https (file:///etc/passwd)"));
  EXPECT_TRUE(err_has("El event source respondió 403 Forbidden"));
  const std::string printed = everything_printed();
  EXPECT_EQ(printed.find("SECRETO"), std::string::npos) << printed;
  ASSERT_GE(feed().tickets().size(), 2u);
  for (const std::string& ticket : feed().tickets()) EXPECT_EQ(printed.find(ticket), std::string::npos) << ticket;
  // The stream was asked for with the one header the channel sends.
  const auto streams = backend_.requests("GET", "/events/{business}");
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().header("Accept"), "text/event-stream");
  EXPECT_FALSE(streams.back().header("Authorization").has_value());
}

TEST_F(EventSourceTest, APlainHttpStreamToAnotherHostIsNeverOpened) {
  // The backend hands over a plain http URL to a host that is not this
  // machine: refused unopened, and the next (the fake's own) is taken.
  backend_.script("GET", "sync/connection-url").json({{"url", "http://192.0.2.1:9/events/x?ticket=SECRETO-4"}}).once();
  connect();
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.established == 1; }));
  EXPECT_TRUE(err_has("Error conectando al event source: la URL de conexión debe ser https, o http hacia un host "
                      "local (http://192.0.2.1:9/events/x)"));
  EXPECT_EQ(everything_printed().find("SECRETO"), std::string::npos);
}

TEST_F(EventSourceTest, SignInSignOutAndALocalSwitchDriveTheChannel) {
  install_live_hooks();
  struct Unhook {
    ~Unhook() {
      scope::hooks::testing::reset_switch_hooks();
      scope::hooks::testing::reset_hooks();
    }
  } unhook;

  // The hand-over of a session starts the channel on a task of its own.
  const http::User user = sign_in(outbox::test::kBusiness);
  account::set_user_authenticated(user);
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.established == 1; }));
  ASSERT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 1));

  // Signing out stops it before the command returns.
  account::set_user_authenticated(std::nullopt);
  EXPECT_FALSE(channel_status().running);
  EXPECT_TRUE(feed().wait_for_open_streams(outbox::test::kBusiness, 0, 1s));

  // Signed in for biz-2 while biz-1 is open: no channel; the local switch
  // to biz-2 then opens one for it before it returns.
  account::set_user_authenticated(sign_in("biz-2"));
  ASSERT_TRUE(output().wait_for_line(Stream::Out, "Canal de avisos: la sesión no es del negocio abierto, no se abre"));
  ASSERT_TRUE(business::switch_local_business("biz-2").has_value());
  EXPECT_TRUE(channel_status().running);
  ASSERT_TRUE(wait_for([](const ChannelStatus& s) { return s.established == 2; }));
  EXPECT_TRUE(feed().wait_for_open_streams("biz-2", 1));
  EXPECT_EQ(feed().open_streams(outbox::test::kBusiness), 0u);
}

}  // namespace
}  // namespace belmo::live
