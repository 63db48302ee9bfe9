// The sign-in provider on a FakeBackend: an authorization page and a token
// endpoint that speak the authorization-code flow with PKCE as Google's do,
// outside the API root.
//
//   GET  /oauth/authorize  keeps client_id, redirect_uri, code_challenge and
//                          state, and redirects (302) to
//                          redirect_uri?code=…&state=… — or, as scripted, to
//                          a refusal, another error, a wrong state, or no
//                          redirect at all (a 200 page where the user waits).
//   POST /oauth/token      a form; answers 200 with an "id_token" when the
//                          code was handed out and is used for the first
//                          time, the client id and secret match, the
//                          redirect_uri is the authorization's and the
//                          verifier's SHA-256 (base64url) is its challenge;
//                          400 {"error": "invalid_grant"} otherwise; or, as
//                          scripted, a body that is not JSON or a JSON array.
//
// Install on a backend before requests arrive; the object stops the backend's
// serving when destroyed. Every method may be called from any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace belmo::support {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// An application/x-www-form-urlencoded text (or a query) split at "&" and
// "=", "+" read as a space and "%XX" as its byte, in order.
FormFields decode_form(std::string_view text);

class FakeOAuth {
 public:
  enum class Consent {
    Approve,     // code and state
    Deny,        // error=access_denied with the state
    Fail,        // error=server_error with the state
    WrongState,  // a code with another state
    Silent,      // no redirect: a 200 page
  };
  enum class TokenReply { Normal, NotJson, JsonArray };

  // One visit of the authorization page.
  struct Authorization {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string state;
    std::string code;  // empty when none was handed out
  };

  FakeOAuth(FakeBackend& backend, std::string client_id = "fake-client.apps.example",
            std::string client_secret = "fake-client-secret-0123456789");
  FakeOAuth(const FakeOAuth&) = delete;
  FakeOAuth& operator=(const FakeOAuth&) = delete;

  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }
  // origin + "/oauth/authorize", origin + "/oauth/token"
  std::string authorize_url() const;
  std::string token_url() const;

  void set_consent(Consent consent);
  void set_token_reply(TokenReply reply);
  // The next authorization hands out this code (once; "" is an empty code).
  void hand_out_code_once(std::string code);

  std::vector<Authorization> authorizations() const;
  std::vector<std::string> codes_issued() const;
  std::vector<std::string> id_tokens_issued() const;
  int token_requests() const;
  // The fields of the last token request, in their order.
  std::optional<FormFields> last_token_form() const;

 private:
  Reply authorize(const Request& request);
  Reply token(const Request& request);

  FakeBackend& backend_;
  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  Consent consent_ = Consent::Approve;
  TokenReply token_reply_ = TokenReply::Normal;
  std::optional<std::string> next_code_;
  std::vector<Authorization> authorizations_;
  std::set<std::string> used_codes_;
  std::vector<std::string> codes_;
  std::vector<std::string> id_tokens_;
  int token_requests_ = 0;
  std::optional<FormFields> last_form_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
