// The remote business switch against the fake backend: which failures are
// tolerated, when the session is only stored and when the folder switches,
// the session changing under the request, and one flow at a time.
#include "scope_fixture.hpp"

#include "http/token_claims.hpp"
#include "scope/remote_switch.hpp"
#include "support/event_recorder.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <future>

namespace belmo::scope::test {
namespace {

namespace fs = std::filesystem;
using http::CommandError;
using Result = std::expected<void, CommandError>;

constexpr std::string_view kSwitchPath = "auth/switch-business";

// Runs the switch flow against a route that signs in to whatever business was asked for, and
// records the visible effects: channel restarts, company fetches and user-changed events. Tests
// then check both the returned result and which of those effects took place.
class RemoteSwitchTest : public ScopeTest {
 protected:
  void SetUp() override {
    ScopeTest::SetUp();
    // The backend answers with a session for the business asked for (trimmed).
    backend_.route("POST", std::string(kSwitchPath), [this](const support::Request& request, support::BusinessState&) {
      // Runs before the reply is built, while the flow still waits for it, so a test can change
      // the session or the open business in the middle of a request.
      if (before_reply_) before_reply_(request);
      // The claim uses the trimmed id but the refresh token keeps the id as sent: " b2 " gives the
      // claim "b2" and "refresh- b2 ".
      std::string asked = request.json_body().value("businessId", std::string());
      const std::optional<std::string> claim = http::trimmed_business_id(asked);
      const std::string token = support::mint_token({.bid = claim, .exp = support::unix_seconds_from_now(std::chrono::hours(1))});
      api_->accept_token(token);
      return support::Reply::json({{"email", "ana@example.com"},
                                   {"token", token},
                                   {"refreshToken", "refresh-" + asked},
                                   {"displayName", "Ana"}});
    });
    hooks::set_restart_notice_channel([this] { ++channel_restarts_; });
    // Records the scope the fetch ran in, with "-" for none, so a test can tell which business it
    // was for.
    hooks::set_sync_company_then_fetch_business([this] {
      std::lock_guard lock(fetch_mutex_);
      fetched_for_.push_back(local_value(http::kScopeBusiness).value_or("-"));
    });
  }

  // Calls the flow on the current thread, so the caller's task-local values and any read side it
  // holds apply to it.
  Result flow(std::string_view business) { return switch_business_flow(base(), business); }

  size_t switch_requests() const { return backend_.count("POST", std::string(kSwitchPath)); }
  std::vector<nlohmann::json> user_changed() const { return support::event_payloads(*app_->shell(), "user-changed"); }
  // Gives nullopt both when nobody is signed in and when the token carries no claim; a test that
  // must tell them apart has to look at the user itself.
  std::optional<std::string> session_claim() const {
    auto user = http::current_user();
    if (!user) return std::nullopt;
    return http::token_business_id(user->token);
  }
  // Copies under the lock, because tests poll this while the fetch may still be adding its entry.
  std::vector<std::string> fetched_for() {
    std::lock_guard lock(fetch_mutex_);
    return fetched_for_;
  }

  // Left empty unless a test needs it. No lock guards it, so set it before starting a flow.
  std::function<void(const support::Request&)> before_reply_;
  std::atomic<int> channel_restarts_{0};
  std::mutex fetch_mutex_;
  std::vector<std::string> fetched_for_;
};

// A failed request: the row's business open, the session token's claim, the
// business asked for, the fault, and the outcome.
struct FailureCase {
  // Also becomes the last part of the generated test name, so it must be unique and hold only
  // letters and digits.
  const char* name;
  std::optional<std::string> open;
  std::optional<std::string> claim;  // none: a token without a claim
  std::string asked;
  int status;  // 0: the connection drops; 200: a body that is not a User
  std::optional<CommandError> error;  // none: tolerated
};

// Found by GoogleTest through the argument's type, so a failing case is shown by its name and not
// as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SwitchFailureTest : public RemoteSwitchTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SwitchFailureTest, AFailedRequestIsToleratedOnlyWhenNothingNeedsChanging) {
  const FailureCase c = GetParam();
  open_business(c.open);
  // Kept whole, to compare with the session after the flow: even a tolerated failure must leave
  // every field as it was.
  const http::User before = sign_in(c.claim);
  if (c.status == 0) {
    // The fault covers one request. A second would reach the normal route and succeed, which the
    // request count of 1 below would expose.
    backend_.script("POST", std::string(kSwitchPath)).drop_connection().once();
  } else if (c.status == 200) {
    // This is well-formed JSON with a number where the email belongs, so it fails when read as a
    // user and not as JSON syntax.
    backend_.script("POST", std::string(kSwitchPath)).status(200).body("{\"email\": 1}").once();
  } else {
    backend_.script("POST", std::string(kSwitchPath)).status(c.status).json({{"message", "caído"}}).once();
  }

  const Result result = flow(c.asked);
  if (c.error) {
    EXPECT_EQ(result, Result(std::unexpected(*c.error)));
  } else {
    // A tolerated failure comes back as plain success, so the caller cannot tell it from a switch
    // that was stored; only the unchanged state below shows it.
    EXPECT_TRUE(result.has_value()) << command_error_debug_fmt(result.error());
  }
  // Nothing changed, nothing told.
  EXPECT_EQ(switch_requests(), 1u);
  EXPECT_EQ(http::current_user(), std::optional<http::User>(before));
  EXPECT_EQ(open_business(), c.open);
  EXPECT_TRUE(user_changed().empty());
  EXPECT_EQ(channel_restarts_.load(), 0);
  EXPECT_EQ(reopened_, 0);
}

// Expected for a 500 that is not tolerated. A 503 or a dropped connection gives the network error
// instead.
const CommandError kServerUnwell = CommandError::api_error("El servidor no respondió bien. Intenta de nuevo en un momento.");

// With the business open and a matching claim, all the faults tried pass except 403. Without a
// claim only the dropped connection and 408 pass. With another claim or another business open,
// none of those tried pass. The asked id is trimmed before comparing, so " b1\t" matches an open
// "b1", but the open id is taken as stored, so " b1" does not match "b1".
INSTANTIATE_TEST_SUITE_P(
    Matrix, SwitchFailureTest,
    ::testing::Values(
        FailureCase{"OpenMatchNetwork", "b1", "b1", "b1", 0, std::nullopt},
        FailureCase{"OpenMatchTimeout", "b1", "b1", "b1", 408, std::nullopt},
        FailureCase{"OpenMatchUnreadable", "b1", "b1", "b1", 200, std::nullopt},
        FailureCase{"OpenMatchServerError", "b1", "b1", "b1", 500, std::nullopt},
        FailureCase{"OpenMatchUnavailable", "b1", "b1", "b1", 503, std::nullopt},
        FailureCase{"OpenMatchPaddedId", "b1", "b1", " b1\t", 0, std::nullopt},
        FailureCase{"OpenMatchForbidden", "b1", "b1", "b1", 403, CommandError::forbidden()},
        FailureCase{"OpenNoClaimNetwork", "b1", std::nullopt, "b1", 0, std::nullopt},
        FailureCase{"OpenNoClaimTimeout", "b1", std::nullopt, "b1", 408, std::nullopt},
        FailureCase{"OpenNoClaimServerError", "b1", std::nullopt, "b1", 500, kServerUnwell},
        FailureCase{"OpenNoClaimUnavailable", "b1", std::nullopt, "b1", 503, CommandError::network()},
        FailureCase{"OpenNoClaimUnreadable", "b1", std::nullopt, "b1", 200, CommandError::parse_error()},
        FailureCase{"OpenMismatchNetwork", "b1", "b2", "b1", 0, CommandError::network()},
        FailureCase{"OpenStoredPaddedNetwork", " b1", "b1", "b1", 0, CommandError::network()},
        FailureCase{"NotOpenNetwork", "b2", "b1", "b1", 0, CommandError::network()},
        FailureCase{"NotOpenServerError", "b2", "b1", "b1", 500, kServerUnwell},
        FailureCase{"NothingOpenBlankId", std::nullopt, "b1", "  ", 0, CommandError::network()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(RemoteSwitchTest, TheOpenBusinessWithAMatchingTokenIsOnlyStoredUnderTheReadSide) {
  open_business("b1");
  sign_in("b1");
  // A pass holds the read side all along: a switch that asked for the write
  // side would wait for it.
  Gate end_pass;
  std::promise<void> holding;
  std::thread pass([&] {
    runtime::TaskContextScope fresh;
    with_switch_read_lock([&] {
      holding.set_value();
      end_pass.wait();
    });
  });
  // The flow must start only once the read side is held, or it could finish before the pass begins
  // and prove nothing.
  holding.get_future().wait();
  // Needs its own thread: asked from inside the pass, which is a reader, the switch would be
  // refused.
  auto flowing = std::async(std::launch::async, [this] {
    runtime::TaskContextScope fresh;
    return flow("b1");
  });
  // The outcome is kept and checked later. An assertion that returned here would leave the pass
  // waiting and destroy a thread not yet joined, which ends the process.
  const bool finished = flowing.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  end_pass.open();
  pass.join();
  EXPECT_TRUE(finished);  // it never waited for the write side
  const Result result = flowing.get();

  ASSERT_TRUE(result.has_value());
  // The route made up this token, so finding it shows that the reply's session was stored.
  EXPECT_EQ(http::current_user()->refresh_token, "refresh-b1");
  EXPECT_EQ(open_business(), "b1");
  EXPECT_EQ(reopened_, 0);
  EXPECT_EQ(channel_restarts_.load(), 1);
  ASSERT_EQ(user_changed().size(), 1u);
  EXPECT_EQ(user_changed()[0]["refreshToken"], "refresh-b1");
  EXPECT_EQ(backend_.requests("POST", std::string(kSwitchPath))[0].body, R"({"businessId":"b1"})");
}

TEST_F(RemoteSwitchTest, ATokenWithoutAClaimTakesTheWriteSideButKeepsTheFolder) {
  open_business("b1");
  sign_in(std::nullopt);
  ASSERT_TRUE(flow("b1").has_value());
  // The session began without a claim, so this one came from the reply. The folder was already
  // right, hence no reopening and no company fetch below.
  EXPECT_EQ(session_claim(), "b1");
  EXPECT_EQ(open_business(), "b1");
  EXPECT_EQ(reopened_, 0);
  EXPECT_EQ(user_changed().size(), 1u);
  EXPECT_EQ(channel_restarts_.load(), 1);
  EXPECT_TRUE(fetched_for().empty());
}

TEST_F(RemoteSwitchTest, AnotherBusinessSwitchesTheFolderWithTheTrimmedId) {
  open_business("b1");
  sign_in("b1");
  ASSERT_TRUE(flow(" b2 ").has_value());
  // The id goes out exactly as given; trimming applies to what is stored and to the folder name.
  EXPECT_EQ(backend_.requests("POST", std::string(kSwitchPath))[0].body, R"({"businessId":" b2 "})");
  EXPECT_EQ(open_business(), "b2");  // stored once, trimmed
  EXPECT_TRUE(fs::exists(app_->app_dir() / "businesses" / "b2"));
  EXPECT_FALSE(fs::exists(app_->app_dir() / "businesses" / " b2 "));
  EXPECT_EQ(session_claim(), "b2");
  EXPECT_EQ(reopened_, 1);
  EXPECT_EQ(channel_restarts_.load(), 1);
  EXPECT_EQ(user_changed().size(), 1u);
  // The company of the new business is fetched in its scope.
  EXPECT_TRUE(eventually([&] { return fetched_for() == std::vector<std::string>{"b2"}; }));
  EXPECT_EQ(switches_waiting().load(), 0u);
}

TEST_F(RemoteSwitchTest, UnauthorizedIsSentAgainOnlyAfterARefreshOfTheSameBusiness) {
  open_business("b1");
  sign_in("b1");
  backend_.script("POST", std::string(kSwitchPath)).status(401).once();
  // The refreshed token is for the session's own business, so the request is sent again: one 401
  // and one success make the two requests counted below.
  api_->accept_refresh("b1");
  EXPECT_TRUE(flow("b2").has_value());
  EXPECT_EQ(switch_requests(), 2u);
  EXPECT_EQ(open_business(), "b2");

  backend_.script("POST", std::string(kSwitchPath)).status(401).once();
  api_->accept_refresh("b9");  // the refreshed token is of another business
  // The session is now for "b2", so a refresh that yields "b9" stops the flow. The count goes from
  // 2 to 3, not 4, as nothing is sent again.
  EXPECT_EQ(flow("b1"), Result(std::unexpected(CommandError::business_changed())));
  EXPECT_EQ(switch_requests(), 3u);
  EXPECT_EQ(open_business(), "b2");
}

TEST_F(RemoteSwitchTest, ASessionThatChangedDuringTheRequestIsNotReplaced) {
  struct Case {
    const char* name;
    std::optional<http::User> meanwhile;  // none: signed out
    CommandError error;
  };
  const std::vector<Case> cases = {
      {"other account", http::User{"otra@example.com", "tok-x", "refresh-x", std::nullopt},
       CommandError::business_changed()},
      {"signed out", std::nullopt, CommandError::unauthorized()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "b1" is already open and would only be stored, while "b2" would move the folder; both must
    // notice the changed session.
    for (const char* asked : {"b1", "b2"}) {  // stored path and switch path
      open_business("b1");
      sign_in("b1");
      before_reply_ = [&](const support::Request&) {
        if (c.meanwhile) {
          http::set_user(*c.meanwhile);
        } else {
          http::clear_user();
        }
      };
      // Drops what earlier rounds and this setup printed, so the single line expected below
      // belongs to this flow.
      output_->clear();
      EXPECT_EQ(flow(asked), Result(std::unexpected(c.error)));
      // Whatever happened meanwhile stands: the other account stays signed in, or nobody is.
      EXPECT_EQ(http::current_user(), c.meanwhile);
      EXPECT_EQ(open_business(), "b1");
      EXPECT_EQ(err_lines(),
                std::vector<std::string>{"[sesión] Se descarta el cambio de negocio: la sesión cambió mientras se pedía"});
    }
  }
  EXPECT_TRUE(user_changed().empty());
  EXPECT_EQ(reopened_, 0);
}

TEST_F(RemoteSwitchTest, ASwitchAskedFromAReaderIsRefusedUnsent) {
  open_business("b1");
  sign_in("b1");
  // The flow runs on the thread that holds the read side, so waiting for the write side would mean
  // waiting for itself. The zero requests below show it is refused before anything is sent.
  const Result result = with_switch_read_lock([&] { return flow("b2"); });
  EXPECT_EQ(result, Result(std::unexpected(CommandError::business_changed())));
  EXPECT_EQ(switch_requests(), 0u);
  EXPECT_EQ(open_business(), "b1");
}

TEST_F(RemoteSwitchTest, AReconfirmationOfABusinessNoLongerOpenIsDropped) {
  open_business("b2");
  sign_in(std::nullopt);
  Result result;
  {
    // Marks the flow as a reconfirmation of "b1". The mark is task-local, so the flow must be
    // called on this thread while the guard lives.
    runtime::TaskLocal<std::string>::Guard reconfirming(kReconfirmBusiness, std::string("b1"));
    result = flow("b1");
  }
  EXPECT_EQ(result, Result(std::unexpected(CommandError::business_changed())));
  EXPECT_EQ(err_lines(), std::vector<std::string>{"[sesión] Se descarta la reconfirmación de fondo: el negocio ya cambió"});
  EXPECT_EQ(open_business(), "b2");
  EXPECT_EQ(session_claim(), std::nullopt);
}

// What happens to the session and the open business while a reconfirmation
// of "b1" (with a token without a claim) waits for its reply decides whether
// it still binds the session.
TEST_F(RemoteSwitchTest, AReconfirmationIsDroppedOnceItsSessionNoLongerNeedsIt) {
  struct Case {
    const char* name;
    // Runs through before_reply_, after the request has arrived and before its answer is made.
    std::function<void()> meanwhile;
    std::optional<std::string> open_after;
    bool dropped;
  };
  // A session of the same account handed over meanwhile, already bound (to
  // another business than the reply's, or the read-side step would take the
  // reply as consistent).
  const http::User bound{"ana@example.com", support::mint_token_for("b2"), "refresh-bound", std::nullopt};
  // The first row is the control: with nothing changed the reply is stored, so the drops in the
  // others come from their change alone.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, "b1", false},
      {"the token got a claim", [&] { http::set_user(bound); }, "b1", true},
      {"signed out", [] { http::clear_user(); }, "b1", true},
      {"the business was closed", [] { open_business(std::nullopt); }, std::nullopt, true},
      {"another business opened", [] { open_business("b2"); }, "b2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_business("b1");
    sign_in(std::nullopt);
    before_reply_ = [&](const support::Request&) { c.meanwhile(); };
    // The counter is not reset between rounds, so each round compares with its value at the start.
    const int restarts = channel_restarts_.load();
    Result result;
    {
      runtime::TaskLocal<std::string>::Guard reconfirming(kReconfirmBusiness, std::string("b1"));
      result = flow("b1");
    }
    // The lambda refers to this round's case, so it is removed before that reference goes stale.
    before_reply_ = nullptr;
    EXPECT_EQ(open_business(), c.open_after);
    const std::optional<http::User> user = http::current_user();
    if (c.dropped) {
      EXPECT_EQ(result, Result(std::unexpected(CommandError::business_changed())));
      EXPECT_EQ(err_lines(),
                std::vector<std::string>{"[sesión] Se descarta la reconfirmación de fondo: el negocio ya cambió"});
      // Holds for nobody signed in, for the session handed over meanwhile and for the original
      // one; only the reply's own session fails it.
      EXPECT_TRUE(!user || user->refresh_token != "refresh-b1") << "the reply's session was stored";
      EXPECT_EQ(channel_restarts_.load(), restarts);
    } else {
      ASSERT_TRUE(result.has_value()) << command_error_debug_fmt(result.error());
      EXPECT_EQ(session_claim(), "b1");
      EXPECT_EQ(user->refresh_token, "refresh-b1");
      EXPECT_TRUE(err_lines().empty());
    }
  }
  // Opening "b2" through the test helper does not count as a reopening; only a folder switch made
  // by a flow would.
  EXPECT_EQ(reopened_, 0);
}

TEST_F(RemoteSwitchTest, TwoFlowsNeverRunAtOnce) {
  open_business("b1");
  sign_in("b1");
  Gate answer_first;
  before_reply_ = [&](const support::Request& request) {
    // Holds back only the answer for "b2". A request for "b3" sent too early would be answered at
    // once and show up in the count.
    if (request.json_body().value("businessId", std::string()) == "b2") answer_first.wait();
  };
  auto run = [this](std::string asked) {
    // Captures the id by value, since the parameter is gone once run returns while the flow goes
    // on in its own thread.
    return std::async(std::launch::async, [this, asked] {
      runtime::TaskContextScope fresh;
      return flow(asked);
    });
  };
  auto first = run("b2");
  // Waits until the first request has arrived, so the first flow is surely under way before the
  // second starts.
  ASSERT_TRUE(backend_.wait_for("POST", std::string(kSwitchPath), 1));
  auto second = run("b3");
  // Gives the second flow time to send its request if nothing held it back.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(switch_requests(), 1u);  // the second waits for the first to end
  answer_first.open();
  EXPECT_TRUE(first.get().has_value());
  const Result second_result = second.get();
  EXPECT_TRUE(second_result.has_value());
  EXPECT_EQ(switch_requests(), 2u);
  // The flows ran in order, so the second one's business is the one left open.
  EXPECT_EQ(open_business(), "b3");
  EXPECT_EQ(session_claim(), "b3");
}

}  // namespace
}  // namespace belmo::scope::test
