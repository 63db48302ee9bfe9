/*
 * Plays the provider's side of an authorization-code sign-in with PKCE. A visit to the
 * authorization page is recorded and, with consent, given a code; the token endpoint later looks
 * that visit up by its code and checks the redirect address and challenge kept with it. Both
 * handlers and the test's setters and getters share one mutex, held while a request is judged, so
 * a code and its visit become visible together. Issued codes, spent codes, tokens and the last
 * form are kept for the test to inspect.
 */
#include "support/fake_oauth.hpp"

#include "support/jwt.hpp"
#include "util/base64.hpp"
#include "util/url.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <array>

namespace belmo::support {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%2F" becomes 2 * 16 + 15 = 47, a "/". An incomplete or non-hex escape such as "%2" at the end
// or "%zz" is kept as written. Decoded bytes are not read again, so "%2B" yields a real plus and
// not a space.
std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The first of several equal names wins. An absent field gives none while "code=" gives an empty
// text, and callers rely on that difference.
std::optional<std::string> field(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

// This is PKCE's S256 transform: the raw 32-byte digest, not its hex form, is encoded without
// padding, giving 43 characters to compare with the challenge.
std::string sha256_base64url(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return util::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             util::Base64::UrlNoPadding);
}

Reply page(int status, std::string_view heading) {
  return Reply::text(status, fmt::format("<!doctype html><title>Acceso</title><h1>{}</h1>", heading), "text/html");
}

Reply redirect(const std::string& location) {
  Reply reply = Reply::text(302, "", "text/html");
  reply.header("Location", location);
  return reply;
}

}  // namespace

FormFields decode_form(std::string_view text) {
  FormFields fields;
  std::size_t start = 0;
  while (start < text.size()) {
    auto amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    // Splitting happens before decoding, so an escaped "&" or "=" stays inside its value. "a=1&&b"
    // gives (a, "1") and (b, ""), and "x=1=2" keeps "1=2" as the value.
    const std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    fields.emplace_back(unescape(pair.substr(0, eq)),
                        eq == std::string_view::npos ? std::string() : unescape(pair.substr(eq + 1)));
  }
  return fields;
}

FakeOAuth::FakeOAuth(FakeBackend& backend, std::string client_id, std::string client_secret)
    : backend_(backend), client_id_(std::move(client_id)), client_secret_(std::move(client_secret)), stops_serving_(backend) {
  backend.route("GET", "/oauth/authorize", [this](const Request& r, BusinessState&) { return authorize(r); });
  backend.route("POST", "/oauth/token", [this](const Request& r, BusinessState&) { return token(r); });
}

std::string FakeOAuth::authorize_url() const { return backend_.origin() + "/oauth/authorize"; }
std::string FakeOAuth::token_url() const { return backend_.origin() + "/oauth/token"; }

void FakeOAuth::set_consent(Consent consent) {
  std::lock_guard lock(mutex_);
  consent_ = consent;
}

void FakeOAuth::set_token_reply(TokenReply reply) {
  std::lock_guard lock(mutex_);
  token_reply_ = reply;
}

void FakeOAuth::hand_out_code_once(std::string code) {
  std::lock_guard lock(mutex_);
  next_code_ = std::move(code);
}

Reply FakeOAuth::authorize(const Request& request) {
  const FormFields query = decode_form(request.query);
  // Missing parameters become empty texts, so that even a malformed visit can be recorded for the
  // test.
  Authorization visit{field(query, "client_id").value_or(""), field(query, "redirect_uri").value_or(""),
                      field(query, "code_challenge").value_or(""), field(query, "state").value_or(""), ""};
  std::lock_guard lock(mutex_);
  // An absent optional differs from the expected text, so a missing parameter is refused just like
  // a wrong one. Refusal comes before the consent setting is looked at and leaves a scripted next
  // code unused.
  if (visit.client_id != client_id_ || field(query, "response_type") != "code" ||
      field(query, "code_challenge_method") != "S256" || visit.challenge.empty() ||
      !visit.redirect_uri.starts_with("http://127.0.0.1:")) {
    authorizations_.push_back(visit);
    return page(400, "invalid_request");
  }
  const std::string state = util::form_urlencode(visit.state);
  std::string location;
  switch (consent_) {
    case Consent::Silent:
      authorizations_.push_back(visit);
      return page(200, "Elige una cuenta");
    case Consent::Deny: location = visit.redirect_uri + "?error=access_denied&state=" + state; break;
    case Consent::Fail: location = visit.redirect_uri + "?error=server_error&state=" + state; break;
    case Consent::Approve:
    case Consent::WrongState: {
      // Codes carry a "/" as the provider's do, so the form encoding shows.
      visit.code = next_code_ ? *std::exchange(next_code_, std::nullopt)
                              : fmt::format("4/fake-code-{}-{}", codes_.size() + 1, randombytes_random());
      // A scripted empty code is listed here too, but token() skips visits with an empty code, so
      // it cannot be redeemed.
      codes_.push_back(visit.code);
      // The wrong state goes into the redirect alone; the recorded visit keeps the state the
      // client sent.
      const std::string sent_state = consent_ == Consent::WrongState ? "not-the-state" : state;
      location = visit.redirect_uri + "?code=" + util::form_urlencode(visit.code) + "&state=" + sent_state +
                 "&scope=email+profile+openid";
      break;
    }
  }
  // Recorded after the switch so that the entry carries its code. Without it token() would find no
  // visit for the code.
  authorizations_.push_back(visit);
  return redirect(location);
}

Reply FakeOAuth::token(const Request& request) {
  const FormFields form = decode_form(request.body);
  std::lock_guard lock(mutex_);
  // Counted and kept before the checks, so refused requests and scripted replies show up as well.
  ++token_requests_;
  last_form_ = form;
  if (token_reply_ == TokenReply::NotJson) return Reply::text(200, "<html>no es JSON</html>", "text/html");
  if (token_reply_ == TokenReply::JsonArray) return Reply::json(200, nlohmann::json::array());
  const auto refuse = [] { return Reply::json(400, {{"error", "invalid_grant"}, {"error_description", "Bad Request"}}); };
  const auto content_type = request.header("Content-Type");
  // The header must match exactly; a value with a charset parameter is refused.
  if (!content_type || *content_type != "application/x-www-form-urlencoded") return refuse();
  const auto code = field(form, "code");
  const auto verifier = field(form, "code_verifier");
  // Requests refused up to here do not spend the code: after a wrong secret the same code can
  // still be exchanged.
  if (!code || !verifier || field(form, "grant_type") != "authorization_code" || field(form, "client_id") != client_id_ ||
      field(form, "client_secret") != client_secret_) {
    return refuse();
  }
  // The pointer into authorizations_ stays valid because the held mutex keeps authorize() from
  // appending. If a scripted code was handed out twice, the latest visit counts.
  const Authorization* visit = nullptr;
  for (const auto& a : authorizations_) {
    if (!a.code.empty() && a.code == *code) visit = &a;
  }
  // Codes are good for one exchange, whatever its outcome.
  if (visit == nullptr || !used_codes_.insert(*code).second) return refuse();
  // The code is already spent here, so a wrong verifier or redirect address cannot be corrected by
  // a second try.
  if (field(form, "redirect_uri") != visit->redirect_uri || sha256_base64url(*verifier) != visit->challenge) {
    return refuse();
  }
  TokenClaims claims;
  // The number is taken before the token is stored and the access token's after it, so they agree:
  // the first exchange gives subject "101" and "fake-access-1".
  claims.sub = fmt::format("10{}", id_tokens_.size() + 1);
  claims.email = "ana@example.com";
  claims.exp = unix_seconds_from_now(std::chrono::hours(1));
  claims.extra = {{"aud", client_id_}, {"iss", "fake-oauth"}};
  const std::string id_token = mint_token(claims);
  id_tokens_.push_back(id_token);
  return Reply::json(200, {{"access_token", fmt::format("fake-access-{}", id_tokens_.size())},
                           {"expires_in", 3599},
                           {"id_token", id_token},
                           {"scope", "openid email profile"},
                           {"token_type", "Bearer"}});
}

std::vector<FakeOAuth::Authorization> FakeOAuth::authorizations() const {
  std::lock_guard lock(mutex_);
  return authorizations_;
}

std::vector<std::string> FakeOAuth::codes_issued() const {
  std::lock_guard lock(mutex_);
  return codes_;
}

std::vector<std::string> FakeOAuth::id_tokens_issued() const {
  std::lock_guard lock(mutex_);
  return id_tokens_;
}

int FakeOAuth::token_requests() const {
  std::lock_guard lock(mutex_);
  return token_requests_;
}

std::optional<FormFields> FakeOAuth::last_token_form() const {
  std::lock_guard lock(mutex_);
  return last_form_;
}

}  // namespace belmo::support
