/*
 * Runs a desktop Google sign-in by the authorization code flow with PKCE and yields the ID token
 * as text. start_google_oauth drives it: client settings come first, then a loopback listener
 * whose port goes into the redirect URI, then the browser, then the wait for the redirect, and
 * last the exchange of the code. The verifier, challenge and state made for one attempt tie its
 * steps together: the state must come back in the redirect, and the verifier is sent with the
 * code. Failures come back as CommandError values, and a refused setting is also logged. The wait
 * is a single poll loop over non-blocking sockets on the calling thread.
 */
#include "account/google_sign_in.hpp"

#include "config/api_base_url.hpp"

#include "http/api_client.hpp"
#include "http/reply_reader.hpp"
#include "json/bounded.hpp"
#include "shell/globals.hpp"
#include "util/base64.hpp"
#include "util/fatal.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url.hpp"
#include "util/try.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace belmo::account {
namespace {

using http::CommandError;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
// Serves both as the size of one read and as the most bytes of a request that are judged, so a
// code or state lying past this point of the request is not seen.
constexpr std::size_t kRequestBuffer = 2048;
// Bytes the client sent past what was judged are dropped before closing
// (up to this much), so that closing does not reset the page away.
constexpr std::size_t kDiscardLimit = 64 * 1024;
constexpr std::chrono::milliseconds kTokenConnectLimit{5000};
constexpr std::chrono::milliseconds kTokenTotalLimit{30000};
// Applied as the socket's send timeout, so it bounds each blocking send call rather than the page
// as a whole.
constexpr std::chrono::seconds kPageSendLimit{5};
constexpr std::size_t kOAuthFileLimit = 64 * 1024;
// The callback's connections read at once, and how long each may take to
// send its request line and headers.
constexpr std::size_t kConnectionsAtOnce = 8;
constexpr std::chrono::seconds kRequestReadLimit{10};

// Read once per sign-in, just before the wait begins, so a change takes effect from the next wait
// on.
std::atomic<std::int64_t> g_callback_limit_ms{kCallbackLimit.count()};

// ---------------------------------------------------------------- text

// The code point that starts at `i` of well-formed UTF-8, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // The first byte alone gives the length, and the bytes after it are read without a bounds check,
  // which is why the text must be well formed. For example C3 B1 gives (0x03 << 6) | 0x31 = 0xF1,
  // length 2.
  const unsigned c = b(i);
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu), 2};
  if (c < 0xF0) return {((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu), 3};
  return {((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) | (b(i + 3) & 0x3Fu), 4};
}

// The second whitespace-separated word of well-formed UTF-8 `line`.
std::optional<std::string_view> second_word(std::string_view line) {
  // For "GET /?code=x HTTP/1.1" the second word starts at 4 and the blank at 12 ends it, giving
  // "/?code=x". The result is a view into the line and lives no longer than it does.
  int word = 0;
  std::size_t start = 0;
  bool inside = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto [cp, len] = code_point_at(line, i);
    const bool blank = util::is_white_space(cp);
    if (!blank && !inside) {
      inside = true;
      start = i;
      ++word;
    } else if (blank && inside) {
      inside = false;
      if (word == 2) return line.substr(start, i - start);
    }
    i += len;
  }
  // A line that ends inside its second word still yields it, so a request without a protocol
  // version is accepted.
  if (inside && word == 2) return line.substr(start);
  return std::nullopt;
}

// ---------------------------------------------------------------- the callback

// What one request decides: the page it gets and, when it ends the wait,
// the outcome.
struct Decision {
  std::string_view page;
  // Empty means that the request decided nothing and the wait goes on; otherwise it holds the
  // authorization code or the error that ends the sign-in.
  std::optional<std::expected<std::string, CommandError>> outcome;
};

// Turns the raw request into a decision by its first line alone; the method and the headers play
// no part. The code and the error in the outcome own their text, so the caller may wipe the
// request afterwards.
Decision judge(std::string_view bytes, std::string_view expected_state) {
  // Decoding comes first because second_word needs well-formed UTF-8, and the cut at the buffer
  // limit can leave half a character at the end.
  const std::string text = decode_utf8_lossy(bytes);
  std::string_view line = text;
  if (const auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  const auto target = second_word(line);
  const auto mark = target ? target->find('?') : std::string_view::npos;
  // A request with no second word or no query, such as a browser asking for an icon, gets the
  // closing page and does not end the wait.
  if (mark == std::string_view::npos) return {kPageClose, std::nullopt};
  const std::string_view query = target->substr(mark + 1);
  auto code = query_value(query, "code");
  const auto error = query_value(query, "error");
  if (!code && !error) return {kPageClose, std::nullopt};
  const auto state = query_value(query, "state");
  // The state is checked before either the error or the code is acted on, so a cancellation also
  // needs the state of this attempt. A missing or different state ends the wait as unauthorized.
  if (!state || *state != expected_state) return {kPageInvalid, std::unexpected(CommandError::unauthorized())};
  // When both an error and a code are present, the error wins.
  if (error) {
    return {kPageCancelled, std::unexpected(*error == "access_denied" ? CommandError::api_error("cancelled")
                                                                      : CommandError::unauthorized())};
  }
  return {kPageDone, std::move(*code)};
}

// Milliseconds left until `deadline`, rounded up; 0 once it has passed.
int remaining_ms(Clock::time_point deadline) {
  // Rounding up keeps 0 for a deadline that has really passed: 0.4 ms left gives 1. Rounding down
  // would make a waiting loop spin through the last fraction.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cap keeps the count within an int for poll. With 90 seconds left the caller gets 60000,
  // and its loop works out the remainder on the next turn.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Closes a served connection: no more writing, what the client sent past the
// judged bytes dropped, then closed.
void finish_connection(int fd) {
  // Ends the response for the client while the receiving side stays open for the bytes dropped
  // below.
  shutdown(fd, SHUT_WR);
  std::array<char, 4096> sink{};
  std::size_t dropped = 0;
  while (dropped < kDiscardLimit) {
    // The socket is blocking by now, so without MSG_DONTWAIT a client that keeps its side open
    // would hold up the whole wait here.
    const ssize_t n = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<std::size_t>(n);
  }
  close(fd);
}

// ---------------------------------------------------------------- settings

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so it falls back to the file or the default like a missing
  // one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Either value may be absent on its own; load_oauth_client fills in only what the environment did
// not give.
struct FileClient {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// oauth.toml of the application folder, when it is there and only its
// owner can read it. Refusals are said in red; no value is ever shown.
FileClient read_oauth_file(const std::filesystem::path& path) {
  FileClient found;
  // O_NOFOLLOW makes the open fail when oauth.toml itself is a symbolic link; that is logged like
  // other open failures. Only a missing file is passed over in silence, as the environment may
  // supply everything.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT) util::log::error("[sesión] No se pudo leer {}: {}", path.string(), std::strerror(errno));
    return found;
  }
  struct stat info {};
  // The checks use the open descriptor rather than the path, so they concern the very file that is
  // read below, even if the name is replaced meanwhile.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    util::log::error("[sesión] Se ignora {}: no es un archivo normal", path.string());
    close(fd);
    return found;
  }
  // The mask covers every permission bit of group and others: mode 0640 leaves 040 and is refused,
  // 0600 leaves 0 and passes. The owner must also be the effective user of the process.
  if ((info.st_mode & 077) != 0 || info.st_uid != geteuid()) {
    util::log::error("[sesión] Se ignora {}: otros usuarios pueden leerlo o no es suyo (modo {:04o}); déjelo solo "
                     "para su dueño (chmod 600)",
                     path.string(), info.st_mode & 07777);
    close(fd);
    return found;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  for (;;) {
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
    // Stops at the first chunk that goes past the limit, so memory stays bounded whatever the
    // file's size. A file of exactly 65536 bytes is still accepted.
    if (text.size() > kOAuthFileLimit) break;
  }
  close(fd);
  if (text.size() > kOAuthFileLimit) {
    util::log::error("[sesión] Se ignora {}: es demasiado grande", path.string());
    return found;
  }
  try {
    const toml::table root = toml::parse(text);
    // A key that is missing or is not a string gives a null pointer and leaves the value unset,
    // with no error logged here.
    if (const auto* id = root["client_id"].as_string()) found.client_id = id->get();
    if (const auto* secret = root["client_secret"].as_string()) found.client_secret = secret->get();
  } catch (const toml::parse_error& e) {
    // The parser's description may quote the text; only the place is said.
    const auto& at = e.source().begin;
    util::log::error("[sesión] Se ignora {}: no es TOML válido (línea {}, columna {})", path.string(), at.line,
                     at.column);
  }
  // Wipes the file's text, which may hold the client secret; the values found are separate copies
  // and stay valid.
  sodium_memzero(text.data(), text.size());
  // Empty strings are treated as absent, as in env_text, so the caller needs to test only for
  // presence.
  if (found.client_id && found.client_id->empty()) found.client_id.reset();
  if (found.client_secret && found.client_secret->empty()) found.client_secret.reset();
  return found;
}

// Only a value from the environment is checked. A bad one gives nothing instead of the fallback,
// so a mistyped address stops the sign-in rather than quietly sending it elsewhere.
std::optional<std::string> endpoint(const char* variable, std::string_view fallback) {
  const auto value = env_text(variable);
  if (!value) return std::string(fallback);
  if (auto checked = check_endpoint(*value); !checked) {
    util::log::error("[sesión] {} no es válida para el inicio de sesión con Google: {}", variable, checked.error());
    return std::nullopt;
  }
  return value;
}

}  // namespace

// ---------------------------------------------------------------- values

std::string random_bytes(std::size_t n) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and calling this repeatedly is fine.
  if (sodium_init() < 0) util::fatal("No se pudo iniciar el generador de números aleatorios");
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::string percent_encode_component(std::string_view text) { return util::percent_encode_unreserved(text); }

// Copies well-formed sequences and puts one replacement character for each broken one, so the
// result is well-formed UTF-8 whatever comes in. For example the bytes E2 82 41 give one
// replacement for E2 82, then "A".
std::string decode_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned c = b(i);
    if (c < 0x80) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bounds apply to the second byte only. The narrower ones set below shut out overlong
    // forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4;
      hi = 0x8F;
    } else {
      // Reached by stray continuation bytes and by C0, C1 and F5 to FF, which cannot start a
      // sequence; each is replaced on its own.
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < s.size(); ++j) {
      const unsigned d = b(i + j);
      if (d < (j == 1 ? lo : 0x80u) || d > (j == 1 ? hi : 0xBFu)) break;
    }
    if (j == len) {
      out.append(s.substr(i, len));
    } else {
      out += kReplacement;
    }
    // Moves past only the bytes that fitted, so the byte that broke the sequence is examined again
    // as a possible start. j is at least 1, so the loop always advances.
    i += j;
  }
  return out;
}

// Returns the first parameter whose undecoded name equals the key. A parameter without "=" is
// skipped, while "code=" gives an empty string, which is not the same as absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view param = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // After the last parameter the start is set one past the size, which is what ends the loop,
    // since a start equal to the size is still a valid, empty parameter.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    const auto eq = param.find('=');
    if (eq == std::string_view::npos || param.substr(0, eq) != key) continue;
    const std::string_view raw = param.substr(eq + 1);
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        bytes.push_back(' ');
      } else if (raw[i] == '%' && i + 2 < raw.size() && util::hex_digit_value(raw[i + 1]) >= 0 &&
                 util::hex_digit_value(raw[i + 2]) >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A.
        bytes.push_back(
            static_cast<char>(util::hex_digit_value(raw[i + 1]) * 16 + util::hex_digit_value(raw[i + 2])));
        // Skips the two digits; the loop's own step skips the percent sign.
        i += 2;
      } else {
        // An incomplete or malformed escape such as "%zz" is kept as written rather than failing
        // the whole value.
        bytes.push_back(raw[i]);
      }
    }
    // Decoded as UTF-8 only once all escapes are bytes, because one character may be spread over
    // several, as in "%C3%B1".
    return decode_utf8_lossy(bytes);
  }
  return std::nullopt;
}

// The S256 challenge hashes the verifier's text as it will be sent, not the random bytes behind
// it. The 32-byte digest becomes 43 characters without padding.
std::string code_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             util::Base64::UrlNoPadding);
}

PkceValues make_pkce_values() {
  PkceValues values;
  // 64 random bytes become a verifier of 86 base64url characters, within the 43 to 128 that PKCE
  // allows.
  std::string bytes = random_bytes(64);
  values.verifier = util::base64_encode(bytes, util::Base64::UrlNoPadding);
  sodium_memzero(bytes.data(), bytes.size());
  values.challenge = code_challenge(values.verifier);
  // Drawn separately from the verifier, so the state, which travels through the browser, tells
  // nothing about it.
  values.state = util::base64_encode(random_bytes(32), util::Base64::UrlNoPadding);
  return values;
}

std::string authorization_url(std::string_view endpoint, std::string_view client_id, std::string_view redirect_uri,
                              const PkceValues& pkce) {
  // The endpoint must carry no query of its own, since "?" is added here; check_endpoint refuses
  // one. The challenge and state are base64url and need no escaping, unlike the redirect URI with
  // its colons and slashes.
  return fmt::format(
      "{}?client_id={}&redirect_uri={}&response_type=code&scope=openid%20email%20profile&code_challenge={}"
      "&code_challenge_method=S256&state={}&prompt=select_account",
      endpoint, client_id, percent_encode_component(redirect_uri), pkce.challenge, pkce.state);
}

// ---------------------------------------------------------------- settings

std::expected<void, std::string> check_endpoint(std::string_view url) {
  for (const char c : url) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses control characters and spaces as well as "?" and "#", before the origin itself is
    // examined.
    if (u <= 0x20 || u == 0x7F || c == '?' || c == '#') {
      return std::unexpected(std::string("no puede tener consulta, fragmento ni espacios"));
    }
  }
  auto origin = config::check_secure_origin(url);
  if (origin) return {};
  switch (origin.error()) {
    case config::OriginFault::Scheme: return std::unexpected(std::string("debe empezar por https://"));
    case config::OriginFault::Host: return std::unexpected(std::string("no tiene un servidor válido"));
    case config::OriginFault::NotLoopback:
      return std::unexpected(std::string("http:// solo se admite hacia este mismo equipo (127.0.0.1, localhost)"));
  }
  return {};
}

std::optional<OAuthClient> load_oauth_client() {
  OAuthClient client;
  auto id = env_text("BELMO_GOOGLE_CLIENT_ID");
  auto secret = env_text("BELMO_GOOGLE_CLIENT_SECRET");
  // The file is read only when the environment lacks a value, and each value is filled separately,
  // so the id may come from one place and the secret from the other.
  if (!id || !secret) {
    if (const auto* dir = shell::try_app_dir()) {
      FileClient file = read_oauth_file(*dir / "oauth.toml");
      if (!id) id = std::move(file.client_id);
      if (!secret) secret = std::move(file.client_secret);
    }
  }
  if (!id || !secret) {
    util::log::error(
        "[sesión] Falta el cliente de Google para iniciar sesión: defina BELMO_GOOGLE_CLIENT_ID y "
        "BELMO_GOOGLE_CLIENT_SECRET, o client_id y client_secret en oauth.toml (modo 600) de la carpeta de la "
        "aplicación");
    return std::nullopt;
  }
  auto auth = endpoint("BELMO_GOOGLE_AUTH_URL", kGoogleAuthEndpoint);
  auto token = endpoint("BELMO_GOOGLE_TOKEN_URL", kGoogleTokenEndpoint);
  // Both endpoints are worked out before this test, so when both are wrong, both errors are logged
  // at once.
  if (!auth || !token) return std::nullopt;
  client.client_id = std::move(*id);
  client.client_secret = std::move(*secret);
  client.auth_endpoint = std::move(*auth);
  client.token_endpoint = std::move(*token);
  return client;
}

// ---------------------------------------------------------------- listener

std::expected<CallbackListener, CommandError> CallbackListener::bind_loopback() {
  // Non-blocking, because wait_for_callback accepts in a loop until the queue is empty; a blocking
  // accept would stall there.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(CommandError::network());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free one, which getsockname reads back below for the redirect
  // URI.
  address.sin_port = 0;
  // Bound to the loopback address, so other machines cannot connect to it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return std::unexpected(CommandError::network());
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    close(fd);
    return std::unexpected(CommandError::network());
  }
  // From here the listener object owns the descriptor and closes it when destroyed.
  return CallbackListener(fd, ntohs(bound.sin_port));
}

CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  // Without this test a self-move would close the descriptor the object is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    // The source is left with -1, so its destructor closes nothing and the descriptor has one
    // owner.
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
  }
  return *this;
}

CallbackListener::~CallbackListener() {
  if (fd_ >= 0) close(fd_);
}

// The message goes into the HTML as it stands, with no escaping. The connection stays open;
// closing it is left to the caller.
std::expected<void, std::string> write_callback_page(int connection, std::string_view message) {
  const std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><body style=\"font-family:system-ui;text-align:center;padding-top:15vh\">"
      "<h2>{}</h2></body>",
      message);
  // body.size() counts bytes, as Content-Length requires, so accented text needs no special care.
  const std::string response = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
  std::size_t done = 0;
  while (done < response.size()) {
    // MSG_NOSIGNAL turns a client that has already gone into an ordinary error; otherwise SIGPIPE
    // could end the process. A send may take only part of the response, hence the loop. When the
    // socket's send timeout runs out, the resulting error ends it too.
    const ssize_t n = send(connection, response.data() + done, response.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(std::string(n == 0 ? "no bytes accepted" : std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// A connection of the listener whose request is still being read.
struct PendingRequest {
  // Owned by this entry; -1 once closed, which is how wait_for_callback recognises entries to
  // remove.
  int fd = -1;
  Clock::time_point until;  // its own read deadline
  std::string bytes;
};

// Whether `bytes` hold the request line and every header (the blank line
// that ends them), or as much as is ever judged.
bool request_head_read(std::string_view bytes) {
  // Bare line feeds also count as the end of the headers. The size test stops a client that never
  // sends a blank line from growing the buffer without end.
  return bytes.size() >= kRequestBuffer || bytes.find("\r\n\r\n") != std::string_view::npos ||
         bytes.find("\n\n") != std::string_view::npos;
}

// The bytes are wiped because the request line can carry the authorization code.
void forget(PendingRequest& pending) {
  if (!pending.bytes.empty()) sodium_memzero(pending.bytes.data(), pending.bytes.size());
  pending.bytes.clear();
}

// Answers a connection whose request has been read: its page, then closed.
Decision serve(PendingRequest& pending, std::string_view expected_state) {
  // The buffer can hold more than the limit: 1500 bytes followed by a full read of 2048 make 3548,
  // of which the first 2048 are judged.
  const std::string_view head = std::string_view(pending.bytes).substr(0, kRequestBuffer);
  Decision decision = judge(head, expected_state);
  forget(pending);
  // Blocking again for the page, within its send limit.
  const int flags = fcntl(pending.fd, F_GETFL);
  // The send timeout works only on a blocking socket; left non-blocking, a full send buffer would
  // fail at once and cut the page short.
  if (flags >= 0) fcntl(pending.fd, F_SETFL, flags & ~O_NONBLOCK);
  (void)write_callback_page(pending.fd, decision.page);
  finish_connection(pending.fd);
  // Only marked here, not removed, because the caller is still walking the list by index.
  pending.fd = -1;
  return decision;
}

// Closes without an answer; used for connections that expired, were displaced or are left over
// when the wait ends.
void drop(PendingRequest& pending) {
  forget(pending);
  if (pending.fd >= 0) close(pending.fd);
  pending.fd = -1;
}

}  // namespace

// Returns the code, or the error that ended the wait. Taking the listener by value closes its port
// on return, whichever way the wait ends.
std::expected<std::string, CommandError> wait_for_callback(CallbackListener listener, std::string_view expected_state,
                                                           Clock::time_point deadline) {
  // Several connections are read at once, each until the end of its headers
  // or its own short deadline, so that one that sends nothing (or sends
  // slowly) never holds up the browser's redirect. At most
  // kConnectionsAtOnce are kept: a new one takes the place of the oldest.
  std::vector<PendingRequest> pending;
  const auto drop_all = [&] {
    for (PendingRequest& p : pending) drop(p);
    pending.clear();
  };
  std::vector<pollfd> polled;
  for (;;) {
    const Clock::time_point now = Clock::now();
    std::erase_if(pending, [&](PendingRequest& p) {
      if (p.until > now) return false;
      drop(p);
      return true;
    });
    // The poll sleeps until the earliest deadline: with 100 seconds left overall and a connection
    // due in 4, it wakes after about 4 to drop that connection.
    Clock::time_point wake = deadline;
    for (const PendingRequest& p : pending) wake = std::min(wake, p.until);
    if (remaining_ms(deadline) == 0) {
      drop_all();
      return std::unexpected(CommandError::timeout());
    }
    // Slot 0 is the listener and slot i is pending[i - 1]. The list must keep its order and size
    // until the loop over these slots is done.
    polled.assign(1, pollfd{listener.fd(), POLLIN, 0});
    for (const PendingRequest& p : pending) polled.push_back(pollfd{p.fd, POLLIN, 0});
    // A connection's deadline can pass after the clock was read above, which would give 0; waiting
    // at least 1 ms lets the next turn see it as expired.
    const int ready = poll(polled.data(), polled.size(), std::max(remaining_ms(wake), 1));
    if (ready < 0) {
      if (errno == EINTR) continue;
      drop_all();
      return std::unexpected(CommandError::network());
    }
    // Nothing arrived; the next turn removes expired connections and checks the overall deadline.
    if (ready == 0) continue;

    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      PendingRequest& p = pending[i - 1];
      bool ended = false;
      for (;;) {
        std::array<char, kRequestBuffer> chunk{};
        const ssize_t got = recv(p.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) {
          p.bytes.append(chunk.data(), static_cast<std::size_t>(got));
          sodium_memzero(chunk.data(), chunk.size());
          if (request_head_read(p.bytes)) break;
          // Reads on until the head is complete or the socket has no more for now, so one wake-up
          // takes in all that has arrived.
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // The end of the stream (or a failed connection): what came is what
        // is judged, as an HTTP server answers a request cut short.
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ended = true;
        break;
      }
      // The request is still incomplete but the connection is alive, so its bytes are kept for the
      // next turn.
      if (!ended && !request_head_read(p.bytes)) continue;
      Decision decision = serve(p, expected_state);
      // The page has already been sent by now; the other connections are closed without one.
      if (decision.outcome) {
        drop_all();
        return std::move(*decision.outcome);
      }
    }
    // Served entries go only now, after the indexed walk and before new connections are added to
    // the list.
    std::erase_if(pending, [](const PendingRequest& p) { return p.fd < 0; });

    if ((polled[0].revents & POLLIN) != 0) {
      for (;;) {
        const int connection = accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
          // Nothing (more) to take, or a client that gave up before it was
          // accepted: keep listening.
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
          drop_all();
          return std::unexpected(CommandError::network());
        }
        const timeval send_limit{kPageSendLimit.count(), 0};
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
        if (pending.size() >= kConnectionsAtOnce) {
          // Entries are appended in order of arrival, so the front is the oldest: with eight held,
          // a ninth connection closes the first.
          drop(pending.front());
          pending.erase(pending.begin());
        }
        pending.push_back(PendingRequest{connection, Clock::now() + kRequestReadLimit, {}});
      }
    }
  }
}

// The redirect URI must be the one used in the authorization URL, and the verifier the one behind
// its challenge, or the token endpoint refuses the code.
std::expected<std::string, CommandError> exchange_code(const OAuthClient& client, std::string_view code,
                                                       std::string_view verifier, std::string_view redirect_uri) {
  http::HttpRequest request;
  request.method = http::Method::Post;
  request.url = client.token_endpoint;
  request.headers.insert("Content-Type", "application/x-www-form-urlencoded");
  request.body = util::form_urlencoded({{"code", std::string(code)},
                                        {"client_id", client.client_id},
                                        {"client_secret", client.client_secret},
                                        {"code_verifier", std::string(verifier)},
                                        {"grant_type", "authorization_code"},
                                        {"redirect_uri", std::string(redirect_uri)}});
  request.connect_limit = kTokenConnectLimit;
  request.total_limit = kTokenTotalLimit;
  // Google's replies are not the backend's: they touch neither the
  // connectivity state nor the server clock.
  auto reply = http::api_client().send(request);
  // The form held the client secret, the code and the verifier; it is wiped before any of the
  // returns below.
  sodium_memzero(request.body->data(), request.body->size());
  if (!reply) return std::unexpected(CommandError::network());
  if (reply->body_failed) return std::unexpected(CommandError::parse_error());
  json::ValueBudget budget(reply->value_limit);
  const nlohmann::json value = json::parse_bounded(reply->body, budget);
  // Tested before the discarded value, so a reply with too many values gets its own error instead
  // of a parse error.
  if (budget.passed()) return std::unexpected(http::values_past_limit(*reply));
  if (value.is_discarded()) return std::unexpected(CommandError::parse_error());
  // The HTTP status is not consulted here: any readable JSON without a text id_token, such as an
  // error object, ends as unauthorized.
  if (value.is_object()) {
    const auto it = value.find("id_token");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected(CommandError::unauthorized());
}

std::expected<std::string, CommandError> start_google_oauth() {
  const auto client = load_oauth_client();
  if (!client) return std::unexpected(CommandError::unknown());
  // The listener is opened before the URL is built, since its port is part of the redirect URI,
  // and before the browser starts, so the redirect finds it waiting.
  auto listener = TRY(CallbackListener::bind_loopback());
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}", listener.port());
  const PkceValues pkce = make_pkce_values();
  const std::string url = authorization_url(client->auth_endpoint, client->client_id, redirect_uri, pkce);

  const shell::AppHandle shell = shell::try_app_handle();
  // Without a shell, or when the browser cannot be opened, there is nothing to wait for; the
  // listener closes on return.
  if (!shell || !shell->open_url(url)) return std::unexpected(CommandError::unknown());

  // The time allowed starts once the browser has been asked to open, so the preparation does not
  // use it up.
  const auto deadline = Clock::now() + std::chrono::milliseconds(g_callback_limit_ms.load());
  auto code = wait_for_callback(std::move(listener), pkce.state, deadline);
  // The application comes back to the front whatever the outcome.
  (void)shell->focus_window("main");
  if (!code) return std::unexpected(code.error());
  return exchange_code(*client, *code, pkce.verifier, redirect_uri);
}

namespace testing {
void set_callback_limit(std::optional<std::chrono::milliseconds> limit) {
  // No value restores the normal limit, which is how reset_google_sign_in undoes a test's change.
  g_callback_limit_ms = limit ? limit->count() : kCallbackLimit.count();
}
void reset_google_sign_in() { set_callback_limit(std::nullopt); }
}  // namespace testing

}  // namespace belmo::account
