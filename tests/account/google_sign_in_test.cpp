// Google sign-in: the proof key and the authorization URL, query decoding,
// and whole runs against the fake provider on a real backend, with a fake
// browser (or raw connections) reaching the loopback listener.
#include "account/google_sign_in.hpp"

#include "commands/dispatch_call.hpp"
#include "commands/handlers/google_auth_handler.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_browser.hpp"
#include "support/fake_oauth.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace belmo::account {
namespace {

using http::CommandError;
using support::FakeOAuth;
using Outcome = std::expected<std::string, CommandError>;

// TearDown unsets exactly this list, so it has to name each variable that configure_client sets.
// The environment belongs to the whole process, and a name left out here would carry its value
// into the tests that follow.
constexpr const char* kVariables[] = {"BELMO_GOOGLE_CLIENT_ID", "BELMO_GOOGLE_CLIENT_SECRET", "BELMO_GOOGLE_AUTH_URL",
                                      "BELMO_GOOGLE_TOKEN_URL"};

// The outcome as one comparable text: "token" for the given token, else the
// error's debug form.
std::string describe(const Outcome& outcome, const std::string& token = "") {
  // The error is looked at first, because the value may be read only on success. With no `token`
  // given, a success reads "other text: ...", so a test that expects an error compares one string
  // and still shows what came back instead.
  if (!outcome) return http::command_error_debug_fmt(outcome.error());
  return !token.empty() && *outcome == token ? "token" : "other text: " + *outcome;
}

bool only_base64url(const std::string& text) {
  // An empty text passes too, since nothing in it lies outside the alphabet, so callers check the
  // lengths separately. "+", "/" and "=" are not in the set: plain or padded base64 fails.
  return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string::npos;
}

std::string state_of(const std::string& url) {
  // Without a "?" in the URL, find gives npos and npos + 1 wraps round to 0, so the whole text is
  // read as a form. The first `state` wins.
  for (const auto& [k, v] : support::decode_form(url.substr(url.find('?') + 1))) {
    if (k == "state") return v;
  }
  // Empty means that the URL carries no state; expect_console_keeps_secrets skips such an entry.
  return {};
}

TEST(GoogleSignInValues, ProofKeyAndStateAreFreshBase64UrlOfTheRightLengths) {
  const PkceValues a = make_pkce_values();
  const PkceValues b = make_pkce_values();
  for (const PkceValues* v : {&a, &b}) {
    // Unpadded base64url carries 6 bits in a character, so 86 characters hold 64 bytes (512 / 6 =
    // 85.3, rounded up) and 43 hold 32 bytes (256 / 6 = 42.7), which is also the size of the
    // SHA-256 digest behind the challenge.
    EXPECT_EQ(v->verifier.size(), 86u);
    EXPECT_EQ(v->challenge.size(), 43u);
    EXPECT_EQ(v->state.size(), 43u);
    EXPECT_TRUE(only_base64url(v->verifier) && only_base64url(v->challenge) && only_base64url(v->state));
    EXPECT_EQ(v->challenge, code_challenge(v->verifier));
  }
  EXPECT_NE(a.verifier, b.verifier);
  EXPECT_NE(a.state, b.state);
  // The state travels in the authorization URL, while the verifier goes out only with the token
  // request. A state cut from the start of the verifier would show half of it, 43 characters of
  // 86, too early.
  EXPECT_NE(a.state, a.verifier.substr(0, 43));
  // The S256 example pair of the PKCE standard.
  EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_EQ(random_bytes(96).size(), 96u);
}

TEST(GoogleSignInValues, AuthorizationUrlHasTheParametersInOrderWithTheRedirectEncoded) {
  const PkceValues pkce{"v", "CHALLENGE-_x", "STATE_-y"};
  // Comparing the whole URL pins the order as well as the values. The redirect is encoded as a
  // component, so its ":" and "/" become %3A and %2F, and the spaces in the scope become %20
  // rather than "+".
  EXPECT_EQ(authorization_url("https://accounts.example/auth", "123-abc.apps.example", "http://127.0.0.1:50123", pkce),
            "https://accounts.example/auth?client_id=123-abc.apps.example"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A50123&response_type=code&scope=openid%20email%20profile"
            "&code_challenge=CHALLENGE-_x&code_challenge_method=S256&state=STATE_-y&prompt=select_account");
  // Letters, digits and "-._~" stay as they are; the rest is encoded byte by byte, so "é", two
  // bytes in UTF-8, gives %C3%A9.
  EXPECT_EQ(percent_encode_component("a-._~Z9 /:é"), "a-._~Z9%20%2F%3A%C3%A9");
}

TEST(GoogleSignInValues, QueryValueDecodesTheFirstParameterWithThatExactKey) {
  struct Case {
    const char* query;
    const char* key;
    std::optional<std::string> value;
  };
  // Keys are compared undecoded, so "c%6Fde" is not "code". Values are decoded: "+" is a space,
  // and a "%" without two hexadecimal digits after it stays. In "%%41" the first "%" is followed
  // by "%4" and is kept, then "%41" gives "A". A parameter without "=" is passed over, whereas
  // "code=" is present with an empty value.
  const Case cases[] = {
      {"code=a+b", "code", "a b"},
      {"code=4%2Fx%2f", "code", "4/x/"},
      {"code=%zz1", "code", "%zz1"},
      {"code=%4", "code", "%4"},
      {"code=ab%", "code", "ab%"},
      {"code=%%41", "code", "%A"},
      {"c%6Fde=x", "code", std::nullopt},
      {"c%6Fde=x&code=y", "code", "y"},
      {"state=one&state=two", "state", "one"},
      {"state&state=two", "state", "two"},
      {"code=", "code", ""},
      {"xcode=1&codex=2", "code", std::nullopt},
      {"a=1&&code=%C3%A9", "code", "é"},
      {"code=%FF%E2%82", "code", "\uFFFD\uFFFD"},
      {"code=x=y", "code", "x=y"},
      {"", "code", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.query, c.key), c.value) << c.query;
}

TEST(GoogleSignInValues, InvalidUtf8BecomesOneReplacementPerMaximalSubpart) {
  // The literal is split after "\xFF" because a hex escape takes in each hexadecimal digit that
  // follows, and "b" is one. C0 cannot start a sequence, so C0 AF gives two replacements. ED A0
  // would begin a surrogate, so ED, A0 and 80 count one each. F0 9F 98 is a valid start cut short
  // and gives a single one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x9F\x98\x80", "\U0001F600"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82" "x", "\uFFFD" "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_lossy(in), out);
}

TEST(GoogleSignInValues, EndpointOverridesMustBeHttpsOrLoopbackHttp) {
  // Plain http passes here for the loopback hosts, written as a number or as a name, with or
  // without a port.
  for (const char* good : {"https://accounts.example/o/auth", "http://127.0.0.1:9/oauth/token", "http://localhost/x",
                           "http://[::1]:8/x"}) {
    EXPECT_TRUE(check_endpoint(good)) << good;
  }
  // "127.0.0.1.example.com" merely begins like a loopback address, so the host has to be judged
  // whole. An endpoint with a query is refused, and authorization_url puts its own "?" straight
  // after the endpoint.
  for (const char* bad : {"http://example.com/auth", "ftp://127.0.0.1/x", "https://", "https://a.example/x?y=1",
                          "https://user@a.example/x", "http://127.0.0.1.example.com/x", "https://a.example/x y"}) {
    EXPECT_FALSE(check_endpoint(bad)) << bad;
  }
}

// A run against the fake provider: the client configured through the
// environment, the browser a FakeBrowser installed as the shell's opener.
class GoogleSignInTest : public ::testing::Test {
 protected:
  // The order matters: the provider is built on backend_, configure_client reads the provider's
  // URLs and client, and shell() needs app_. The opener goes in last, when the rest of what a
  // sign-in uses is in place.
  void SetUp() override {
    app_.emplace(support::TempAppDir::Options{.create_app_dir = true, .init_globals = true});
    output_.emplace();
    oauth_.emplace(backend_);
    configure_client();
    browser_.emplace();
    shell().set_url_opener(browser_->opener());
  }

  // The opener is cleared before the browser it belongs to is destroyed, and the backend stops
  // before the provider built on it goes away. The captured output and the app directory go last,
  // so they are still there while the others shut down.
  void TearDown() override {
    shell().set_url_opener({});
    browser_.reset();  // joins its visits
    commands::testing::reset_commands();
    testing::reset_google_sign_in();
    for (const char* name : kVariables) unsetenv(name);
    backend_.stop();
    oauth_.reset();
    output_.reset();
    app_.reset();
  }

  // The last argument, 1, makes setenv replace a value that is already there, so a test that has
  // changed a variable can call this again to get a working client back. setenv copies the text,
  // so the temporaries behind c_str() may go afterwards.
  void configure_client() {
    setenv("BELMO_GOOGLE_CLIENT_ID", oauth_->client_id().c_str(), 1);
    setenv("BELMO_GOOGLE_CLIENT_SECRET", oauth_->client_secret().c_str(), 1);
    setenv("BELMO_GOOGLE_AUTH_URL", oauth_->authorize_url().c_str(), 1);
    setenv("BELMO_GOOGLE_TOKEN_URL", oauth_->token_url().c_str(), 1);
  }

  shell::HeadlessShell& shell() { return *app_->shell(); }
  support::FakeBrowser& browser() { return *browser_; }
  FakeOAuth& oauth() { return *oauth_; }
  std::string console() const { return output_->out() + output_->err(); }
  // Reads the first URL opened, so in a test with several runs it speaks for the first alone. The
  // 0 for "nothing opened" cannot be mistaken for a listener's port.
  int port_opened() const {
    const auto opened = browser_->opened();
    return opened.empty() ? 0 : support::redirect_port(opened.front());
  }

  // No secret of the run reached a console line.
  void expect_console_keeps_secrets() {
    // Gathers the client secret and the tokens, codes and states of the runs so far, but the
    // verifier of the latest token request alone, since last_token_form gives one form. console()
    // holds what was written since output_ was last cleared, so a test that clears it checks
    // before and after.
    std::vector<std::string> secrets{oauth().client_secret()};
    for (const auto& t : oauth().id_tokens_issued()) secrets.push_back(t);
    for (const auto& c : oauth().codes_issued()) secrets.push_back(c);
    for (const auto& url : browser().opened()) secrets.push_back(state_of(url));
    if (const auto form = oauth().last_token_form()) {
      for (const auto& [k, v] : *form) {
        if (k == "code_verifier" || k == "code") secrets.push_back(v);
      }
    }
    const std::string text = console();
    for (const auto& s : secrets) {
      // An empty text is found at position 0 of any other, so an empty secret would fail the check
      // without a leak.
      if (!s.empty()) {
        EXPECT_EQ(text.find(s), std::string::npos) << "a secret reached the console: " << text;
      }
    }
  }

  // The members below are optional so that SetUp and TearDown decide when each is built and
  // destroyed. backend_ is declared first and is therefore destroyed last, after the provider that
  // was built on it.
  support::FakeBackend backend_;
  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> output_;
  std::optional<FakeOAuth> oauth_;
  std::optional<support::FakeBrowser> browser_;
};

TEST_F(GoogleSignInTest, SignsInThroughTheBrowserAndExchangesTheCodeWithTheVerifier) {
  // Returns when the run is over. The page may still be on its way to the browser then, so the
  // test waits for the visit before it reads the hops.
  const Outcome outcome = start_google_oauth();
  ASSERT_EQ(oauth().id_tokens_issued().size(), 1u);
  EXPECT_EQ(describe(outcome, oauth().id_tokens_issued()[0]), "token");

  const int port = port_opened();
  ASSERT_GT(port, 0);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port);
  const std::string opened = browser().opened().front();
  // The closing "&" keeps a port from matching as the start of a longer one: 5012 is not found in
  // "%3A50123&".
  EXPECT_NE(opened.find("&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "&"), std::string::npos);

  // The browser was sent to the listener and shown the success page.
  ASSERT_TRUE(browser().wait_visits(1));
  const auto hops = browser().visits().front();
  // Two hops make a full visit: the provider's 302 back to the loopback address, then the
  // listener's own 200 with the page.
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[1].status, 200);
  EXPECT_EQ(support::page_heading(hops[1].body), kPageDone);

  // The form's fields in order, the redirect URI as it was, the verifier the
  // one behind the challenge (the provider checked it).
  const auto form = oauth().last_token_form();
  ASSERT_TRUE(form);
  std::vector<std::string> keys;
  for (const auto& [k, v] : *form) keys.push_back(k);
  // Comparing the whole list also fixes the positions that the [0] and [5] below rely on.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "client_id", "client_secret", "code_verifier", "grant_type",
                                            "redirect_uri"}));
  EXPECT_EQ((*form)[0].second, oauth().codes_issued().front());
  EXPECT_EQ((*form)[5].second, redirect);
  const auto sent = backend_.requests("POST", "/oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  // The provider's codes start with "4/". The decoded form cannot show whether that slash was
  // encoded on the way, so the raw body is searched for "4%2F".
  EXPECT_NE(sent[0].body.find("code=4%2Ffake-code-"), std::string::npos) << sent[0].body;
  EXPECT_TRUE(sent[0].body.ends_with("&grant_type=authorization_code&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                     std::to_string(port)))
      << sent[0].body;
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");

  EXPECT_EQ(shell().focus_requests(), std::vector<std::string>{"main"});
  // A listener lives for one run: once the outcome is out, nothing accepts connections on its
  // port.
  EXPECT_FALSE(support::port_accepts(port));
  expect_console_keeps_secrets();
}

TEST_F(GoogleSignInTest, ASiteIconRequestIsAnsweredAndTheWaitGoesOn) {
  std::string icon_reply;
  // The hook runs before the fake browser follows the opened URL. Returning true lets the visit go
  // on to the provider; the tests that write the redirect themselves return false.
  browser().before_visit = [&](const std::string& url) {
    icon_reply = support::raw_exchange(support::redirect_port(url),
                                       "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                     .value_or("failed");
    return true;
  };
  const Outcome outcome = start_google_oauth();
  ASSERT_TRUE(browser().wait_visits(1));
  ASSERT_EQ(oauth().id_tokens_issued().size(), 1u);
  EXPECT_EQ(describe(outcome, oauth().id_tokens_issued()[0]), "token");
  // "ñ" takes two bytes in UTF-8, and size() counts bytes, which is the unit Content-Length needs.
  // The reply is compared whole, so the order of the headers counts too.
  const std::string body =
      "<!doctype html><meta charset=utf-8><body style=\"font-family:system-ui;text-align:center;padding-top:15vh\">"
      "<h2>Puedes cerrar esta pestaña.</h2></body>";
  EXPECT_EQ(icon_reply, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST_F(GoogleSignInTest, TheProvidersRefusalsEndTheRunWithoutATokenRequest) {
  struct Case {
    FakeOAuth::Consent consent;
    std::string_view page;
    std::string error;
  };
  // A denial reads as "cancelled", while another provider error shows the same page but ends as
  // Unauthorized. A wrong state ends as Unauthorized as well, and differs from that error by its
  // page.
  const Case cases[] = {
      {FakeOAuth::Consent::Deny, kPageCancelled, "ApiError(\"cancelled\")"},
      {FakeOAuth::Consent::Fail, kPageCancelled, "Unauthorized"},
      {FakeOAuth::Consent::WrongState, kPageInvalid, "Unauthorized"},
  };
  for (const Case& c : cases) {
    oauth().set_consent(c.consent);
    // Visits add up over the cases, so each case waits for one more than it began with and then
    // reads the last.
    const std::size_t before = browser().visits().size();
    EXPECT_EQ(describe(start_google_oauth()), c.error) << c.error;
    ASSERT_TRUE(browser().wait_visits(before + 1));
    const auto hops = browser().visits().back();
    ASSERT_EQ(hops.size(), 2u);
    EXPECT_EQ(support::page_heading(hops[1].body), c.page);
  }
  EXPECT_EQ(oauth().token_requests(), 0);
  // One focus request for each of the three runs: a refused sign-in brings the main window forward
  // as well.
  EXPECT_EQ(shell().focus_requests().size(), 3u);
}

// Requests written straight to the listener, `{S}` standing for the run's
// state; the last one decides.
TEST_F(GoogleSignInTest, EachCallbackRequestGetsItsPageAndOnlyADecidingOneEndsTheWait) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string_view> pages;
    std::string outcome;
    std::optional<std::string> code_sent;  // none: no token request
  };
  // The text before the padding is 19 bytes long, so the state begins after byte 2119, beyond the
  // 2048 that are kept of the first line. What is left is a code without a state, which gets the
  // invalid page.
  const std::string pad(2100, 'a');
  // The state is judged before the error: a wrong one turns even access_denied into the invalid
  // page. With the right state an error beats a code. An empty code still decides, and `code_sent`
  // "" means a token request with an empty code, unlike none. In the undeciding case five requests
  // leave the wait going, "c%6Fde" among them because keys are not decoded; then the first of two
  // states counts, and "a+b%2Fc" is sent on as "a b/c".
  const std::vector<Case> cases = {
      {"error with a wrong state", {"GET /?error=access_denied&state=WRONG HTTP/1.1"}, {kPageInvalid}, "Unauthorized",
       std::nullopt},
      {"code without state", {"GET /?code=abc HTTP/1.1"}, {kPageInvalid}, "Unauthorized", std::nullopt},
      {"code and error", {"GET /?code=abc&error=access_denied&state={S} HTTP/1.1"}, {kPageCancelled},
       "ApiError(\"cancelled\")", std::nullopt},
      {"empty code", {"GET /callback?code=&state={S} HTTP/1.1"}, {kPageDone}, "Unauthorized", ""},
      {"undeciding requests first",
       {"GET / HTTP/1.1", "GET", "", "GET /?scope=x HTTP/1.1", "GET /?c%6Fde=x&state={S} HTTP/1.1",
        "GET /?code=a+b%2Fc&state={S}&state=other HTTP/1.1"},
       {kPageClose, kPageClose, kPageClose, kPageClose, kPageClose, kPageDone},
       "Unauthorized",
       "a b/c"},
      {"first line cut at 2048 bytes", {"GET /?code=abc&pad=" + pad + "&state={S} HTTP/1.1"}, {kPageInvalid},
       "Unauthorized", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pages;
    browser().before_visit = [&](const std::string& url) {
      const std::string state = state_of(url);
      // Taken by value, because filling in the state changes the request while `cases` is const.
      for (std::string request : c.requests) {
        if (const auto at = request.find("{S}"); at != std::string::npos) request.replace(at, 3, state);
        // The empty request is left as it is, so not even the blank line that ends the headers is
        // written for it.
        if (!request.empty()) request += "\r\nHost: 127.0.0.1\r\n\r\n";
        const auto reply = support::raw_exchange(support::redirect_port(url), request);
        pages.push_back(reply ? support::page_heading(*reply) : "failed: " + reply.error());
      }
      return false;
    };
    const int before = oauth().token_requests();
    const std::size_t visits = browser().visits().size();
    EXPECT_EQ(describe(start_google_oauth()), c.outcome);
    // The hook fills `pages` during the visit, so the visit has to be over before they are read.
    ASSERT_TRUE(browser().wait_visits(visits + 1));
    ASSERT_EQ(pages.size(), c.pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(pages[i], c.pages[i]) << i;
    // The counter runs on over the cases, so the difference is what counts: one more request when
    // a code was to be sent, even an empty one, and otherwise none.
    EXPECT_EQ(oauth().token_requests(), before + (c.code_sent ? 1 : 0));
    if (c.code_sent) {
      EXPECT_EQ(oauth().last_token_form()->front().second, *c.code_sent);
    }
  }
}

TEST_F(GoogleSignInTest, ASilentConnectionHoldsTheWaitUntilTheLimitThenThePortIsClosed) {
  testing::set_callback_limit(std::chrono::milliseconds(400));
  // Held outside the hook so that the connection stays open when the hook returns. Closed there,
  // it would reach the listener as an ended connection instead of a silent one.
  std::shared_ptr<support::SilentConnection> silent;
  browser().before_visit = [&](const std::string& url) {
    silent = std::make_shared<support::SilentConnection>(support::redirect_port(url));
    return false;
  };
  EXPECT_EQ(describe(start_google_oauth()), "Timeout");
  ASSERT_TRUE(browser().wait_visits(1));
  ASSERT_TRUE(silent && silent->connected());
  // Running out of time brings the main window forward too, just as a finished run does.
  EXPECT_EQ(shell().focus_requests(), std::vector<std::string>{"main"});
  EXPECT_FALSE(support::port_accepts(port_opened()));
  EXPECT_EQ(oauth().token_requests(), 0);
}

TEST_F(GoogleSignInTest, SilentConnectionsDoNotHoldUpTheBrowsersRedirect) {
  // Connections that send nothing, more than the listener reads at once,
  // are open when the browser comes back: its redirect is answered at once
  // (well before the wait's limit), and they are closed with the listener.
  testing::set_callback_limit(std::chrono::seconds(8));
  // The vector keeps the twelve connections open for the whole run, so the redirect reaches a
  // listener that already has them waiting.
  std::vector<std::shared_ptr<support::SilentConnection>> silent;
  browser().before_visit = [&](const std::string& url) {
    for (int i = 0; i < 12; ++i) {
      silent.push_back(std::make_shared<support::SilentConnection>(support::redirect_port(url)));
    }
    return true;
  };
  const Outcome outcome = start_google_oauth();
  ASSERT_TRUE(browser().wait_visits(1));
  ASSERT_EQ(oauth().id_tokens_issued().size(), 1u);
  // "token" instead of "Timeout" shows that the silent connections did not use up the eight
  // seconds.
  EXPECT_EQ(describe(outcome, oauth().id_tokens_issued()[0]), "token");
  ASSERT_EQ(silent.size(), 12u);
  EXPECT_FALSE(support::port_accepts(port_opened()));
}

TEST_F(GoogleSignInTest, ARedirectWrittenInPartsIsReadWhole) {
  // The request line and headers arrive in three TCP segments: the listener
  // reads on until the blank line that ends them, and judges the whole.
  std::string page;
  browser().before_visit = [&](const std::string& url) {
    const std::string state = state_of(url);
    // The cuts fall inside "state" and inside "Host", with 100 ms between the parts to keep them
    // from arriving as one. A listener that judged the first part alone would see a code without a
    // state and answer with the invalid page.
    const auto reply = support::raw_exchange_in_parts(
        support::redirect_port(url),
        {"GET /?code=part-code&sta", "te=" + state + " HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r\n"},
        std::chrono::milliseconds(100));
    page = reply ? support::page_heading(*reply) : "failed: " + reply.error();
    return false;
  };
  const int before = oauth().token_requests();
  (void)start_google_oauth();
  ASSERT_TRUE(browser().wait_visits(1));
  EXPECT_EQ(page, kPageDone);
  // The outcome of the run is ignored, as "part-code" is not a code the provider handed out. What
  // matters is that the listener accepted the redirect and sent the code on whole.
  ASSERT_EQ(oauth().token_requests(), before + 1);
  EXPECT_EQ(oauth().last_token_form()->front().second, "part-code");
}

TEST_F(GoogleSignInTest, TokenRepliesWithoutATextIdTokenFail) {
  struct Case {
    FakeOAuth::TokenReply reply;
    std::optional<std::string> token_url;
    std::string error;
  };
  // A body that is not JSON is a ParseError, while valid JSON of another shape, here an array,
  // holds no id token and ends as Unauthorized.
  const Case cases[] = {
      {FakeOAuth::TokenReply::NotJson, std::nullopt, "ParseError"},
      {FakeOAuth::TokenReply::JsonArray, std::nullopt, "Unauthorized"},
      // Nothing listens there: no reply at all.
      {FakeOAuth::TokenReply::Normal, "http://127.0.0.1:1/oauth/token", "Network"},
  };
  for (const Case& c : cases) {
    oauth().set_token_reply(c.reply);
    // Set in each pass, so that a case without a URL of its own uses the provider's. A run takes
    // the settings as they are when it starts.
    setenv("BELMO_GOOGLE_TOKEN_URL", c.token_url.value_or(oauth().token_url()).c_str(), 1);
    EXPECT_EQ(describe(start_google_oauth()), c.error);
  }
  // A code used a second time is refused with a JSON error body.
  oauth().set_token_reply(FakeOAuth::TokenReply::Normal);
  setenv("BELMO_GOOGLE_TOKEN_URL", oauth().token_url().c_str(), 1);
  // A complete run comes first, so that there is a code already exchanged to hand out again. The
  // count of one issued token at the end shows that the second exchange got none.
  ASSERT_TRUE(start_google_oauth());
  oauth().hand_out_code_once(oauth().codes_issued().back());
  EXPECT_EQ(describe(start_google_oauth()), "Unauthorized");
  EXPECT_EQ(oauth().id_tokens_issued().size(), 1u);
  expect_console_keeps_secrets();
}

TEST_F(GoogleSignInTest, TwoRunsAtOnceEachGetTheirOwnToken) {
  // launch::async is needed: under the default policy the library may put the call off until
  // get(), and the two runs would follow each other instead of overlapping.
  auto first = std::async(std::launch::async, [] { return start_google_oauth(); });
  auto second = std::async(std::launch::async, [] { return start_google_oauth(); });
  const Outcome a = first.get();
  const Outcome b = second.get();
  ASSERT_TRUE(a && b) << describe(a) << " " << describe(b);
  // Different tokens show that neither run took the redirect meant for the other.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(oauth().id_tokens_issued().size(), 2u);
}

TEST_F(GoogleSignInTest, AMissingOrRefusedSettingAnswersUnknownBeforeAnythingOpens) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;  // none: unset
    std::string console;
  };
  // An empty value counts as missing, like an unset one. The two URLs break the endpoint rule:
  // plain http to a host that is not loopback, and a scheme that is neither http nor https.
  const Case cases[] = {
      {"BELMO_GOOGLE_CLIENT_ID", std::nullopt, "BELMO_GOOGLE_CLIENT_ID"},
      {"BELMO_GOOGLE_CLIENT_SECRET", "", "BELMO_GOOGLE_CLIENT_SECRET"},
      {"BELMO_GOOGLE_AUTH_URL", "http://accounts.example/auth", "BELMO_GOOGLE_AUTH_URL"},
      {"BELMO_GOOGLE_TOKEN_URL", "ftp://127.0.0.1/token", "BELMO_GOOGLE_TOKEN_URL"},
  };
  for (const Case& c : cases) {
    // Puts back the variable that the case before it changed, so that one setting at a time is
    // wrong. Clearing the output makes the single error line counted below this case's own.
    configure_client();
    output_->clear();
    if (c.value) {
      setenv(c.variable, c.value->c_str(), 1);
    } else {
      unsetenv(c.variable);
    }
    EXPECT_EQ(describe(start_google_oauth()), "Unknown") << c.variable;
    EXPECT_TRUE(browser().opened().empty());
    const auto errors = output_->plain_lines(support::CapturedOutput::Stream::Err);
    ASSERT_EQ(errors.size(), 1u) << console();
    EXPECT_NE(errors[0].find(c.console), std::string::npos) << errors[0];
    EXPECT_EQ(console().find(oauth().client_secret()), std::string::npos);
  }
  // Without a way to open the browser.
  shell().set_url_opener({});
  EXPECT_EQ(describe(start_google_oauth()), "Unknown");
}

TEST_F(GoogleSignInTest, TheClientComesFromAnOwnerOnlyOauthFile) {
  // Just the id and the secret leave the environment. The two endpoint URLs stay, so the runs
  // still go to the fake provider.
  unsetenv("BELMO_GOOGLE_CLIENT_ID");
  unsetenv("BELMO_GOOGLE_CLIENT_SECRET");
  const auto file = app_->app_dir() / "oauth.toml";
  {
    std::ofstream out(file);
    out << "client_id = \"" << oauth().client_id() << "\"\nclient_secret = \"" << oauth().client_secret() << "\"\n";
  }
  // Mode 0644 lets the group and others read the secret, so the file is refused before a browser
  // opens. The message names the file and its mode, and is printed in red ("\x1b[31m").
  chmod(file.c_str(), 0644);
  EXPECT_EQ(describe(start_google_oauth()), "Unknown");
  const auto errors = output_->plain_lines(support::CapturedOutput::Stream::Err);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("oauth.toml"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("0644"), std::string::npos) << errors[0];
  EXPECT_NE(output_->err().find("\x1b[31m"), std::string::npos);
  EXPECT_TRUE(browser().opened().empty());

  // The contents are the same and now the owner alone can read them, so the mode was the one
  // reason for the refusal.
  chmod(file.c_str(), 0600);
  const Outcome outcome = start_google_oauth();
  ASSERT_EQ(oauth().id_tokens_issued().size(), 1u);
  EXPECT_EQ(describe(outcome, oauth().id_tokens_issued()[0]), "token");
  expect_console_keeps_secrets();

  // A file that is not TOML says where, not what.
  {
    std::ofstream out(file, std::ios::trunc);
    out << "client_id = \"x\"\nclient_secret = " << oauth().client_secret() << "\n";
  }
  output_->clear();
  EXPECT_EQ(describe(start_google_oauth()), "Unknown");
  EXPECT_NE(output_->err().find("línea 2"), std::string::npos) << output_->err();
  expect_console_keeps_secrets();
}

TEST_F(GoogleSignInTest, TheCommandAnswersTheTokenOrTheErrorInItsJsonForm) {
  commands::register_google_auth_commands();
  const commands::Reply signed_in = commands::test::dispatch_and_wait("start_google_oauth", nlohmann::json::object());
  ASSERT_TRUE(signed_in.has_value()) << signed_in.error().dump();
  ASSERT_EQ(oauth().id_tokens_issued().size(), 1u);
  // The answer is the token as a bare JSON string, with no object around it.
  EXPECT_EQ(*signed_in, nlohmann::ordered_json(oauth().id_tokens_issued()[0]));

  oauth().set_consent(FakeOAuth::Consent::Deny);
  const commands::Reply cancelled = commands::test::dispatch_and_wait("start_google_oauth", nlohmann::json::object());
  ASSERT_FALSE(cancelled.has_value());
  // The error that describe writes as ApiError("cancelled") becomes an object here, with the
  // error's name as its key.
  EXPECT_EQ(cancelled.error(), (nlohmann::ordered_json{{"ApiError", "cancelled"}}));
}

}  // namespace
}  // namespace belmo::account
