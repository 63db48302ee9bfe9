// Google sign-in from the desktop: the authorization-code flow for native
// applications with a loopback redirect and PKCE ("S256"). The browser is
// sent to Google's authorization page, its redirect is received by a short-
// lived listener on 127.0.0.1 (a port the system picks), the code is
// exchanged at Google's token endpoint and the ID token comes back, as
// Google sent it. Nothing of a run is kept: no token, code, verifier, state
// or client secret is stored, logged or put in an error text.
//
// The client identifier and secret are not part of the program: they come
// from BELMO_GOOGLE_CLIENT_ID / BELMO_GOOGLE_CLIENT_SECRET, else from an
// owner-only oauth.toml (keys client_id, client_secret) in the application
// folder. BELMO_GOOGLE_AUTH_URL and BELMO_GOOGLE_TOKEN_URL replace Google's
// endpoints (https, or plain http to a loopback host).
//
// `start_google_oauth` blocks its thread for the whole run (at most the
// callback limit, then the token request): call it from a task, never from
// the shell's main thread. Everything here may be called from any thread;
// two runs at the same time are independent.
#pragma once

#include "http/command_error.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::account {

inline constexpr std::string_view kGoogleAuthEndpoint = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr std::string_view kGoogleTokenEndpoint = "https://oauth2.googleapis.com/token";
// How long the listener waits for the browser's deciding request.
inline constexpr std::chrono::milliseconds kCallbackLimit{120'000};

// The four pages the listener answers with.
inline constexpr std::string_view kPageDone = "Listo. Ya puedes volver a Belmo.";
inline constexpr std::string_view kPageCancelled = "Inicio de sesión cancelado.";
inline constexpr std::string_view kPageInvalid = "Solicitud inválida.";
inline constexpr std::string_view kPageClose = "Puedes cerrar esta pestaña.";

// `n` bytes from the operating system's secure random source.
std::string random_bytes(std::size_t n);

// Every byte but A-Z, a-z, 0-9, "-", ".", "_", "~" as "%XX" (upper case).
std::string percent_encode_component(std::string_view text);

// `bytes` as UTF-8, each ill-formed sequence replaced by one U+FFFD per
// maximal subpart.
std::string decode_utf8_lossy(std::string_view bytes);

// The decoded value of the first "key=value" parameter of `query` whose key
// is byte for byte `key` (keys are not decoded; parameters without "=" are
// skipped): "+" is a space, "%" and two hexadecimal digits the byte they
// give, any other "%" stays; the result read as UTF-8 (lossy).
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The proof key of one run and its state, all base64url without padding:
// verifier from 64 random bytes (86 characters), challenge the SHA-256 of
// the verifier's text (43), state from 32 random bytes (43).
struct PkceValues {
  std::string verifier;
  std::string challenge;
  std::string state;
};
PkceValues make_pkce_values();
std::string code_challenge(std::string_view verifier);

// The endpoint, "?", then client_id, redirect_uri (percent-encoded),
// response_type=code, scope=openid%20email%20profile, code_challenge,
// code_challenge_method=S256, state and prompt=select_account, in that order.
std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              const PkceValues& pkce);

// The client and the endpoints of a run.
struct OAuthClient {
  std::string client_id;
  std::string client_secret;
  std::string auth_endpoint;
  std::string token_endpoint;
};

// Reads the client from the environment or oauth.toml and the endpoints
// (checked); a missing or refused setting says why in a red console line
// (never showing a value) and gives nothing.
std::optional<OAuthClient> load_oauth_client();

// Checks an endpoint override: "https://<host>…", or "http://" to
// 127.0.0.1, localhost or [::1]; no query, fragment, user part or blanks.
std::expected<void, std::string> check_endpoint(std::string_view url);

// The loopback listener of one run: a TCP socket on 127.0.0.1, port chosen
// by the system, closed when the object goes. Move-only.
class CallbackListener {
 public:
  // Network when the socket cannot be bound or its address read.
  static std::expected<CallbackListener, http::CommandError> bind_loopback();
  CallbackListener(CallbackListener&& other) noexcept;
  CallbackListener& operator=(CallbackListener&& other) noexcept;
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;
  ~CallbackListener();

  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  CallbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_ = -1;
  int port_ = 0;
};

// Writes the whole page with `message` as its heading to the connection.
std::expected<void, std::string> write_callback_page(int connection, std::string_view message);

// Serves the listener's connections, several at once, each read until the
// end of its request's headers (or its own short deadline), until one
// decides the run, or `deadline` passes (Timeout). Takes the listener: it is closed when
// the wait returns, whatever the outcome. Gives the authorization code.
std::expected<std::string, http::CommandError> wait_for_callback(CallbackListener listener,
                                                                 std::string_view expected_state,
                                                                 std::chrono::steady_clock::time_point deadline);

// POSTs the code to the token endpoint and gives the reply's "id_token".
std::expected<std::string, http::CommandError> exchange_code(const OAuthClient& client, std::string_view code,
                                                             std::string_view verifier, std::string_view redirect_uri);

// The whole run of "start_google_oauth": the ID token, or Network, Unknown,
// Timeout, Unauthorized, ParseError or ApiError("cancelled").
std::expected<std::string, http::CommandError> start_google_oauth();

namespace testing {
// Replaces the callback limit (nothing: back to 120 s). Tests only.
void set_callback_limit(std::optional<std::chrono::milliseconds> limit);
void reset_google_sign_in();
}  // namespace testing

}  // namespace belmo::account
