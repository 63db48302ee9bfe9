/*
 * Plays the server's side of a session: a refresh hands out a numbered token, and guarded requests
 * pass while their bearer token is in a shared set. Both handlers use that set under one mutex, so
 * a token minted in one reply works on the next request until a test clears the set. Tests switch
 * the refresh behaviour at run time and read back what arrived.
 */
#include "support/fake_api_routes.hpp"

#include "support/jwt.hpp"

#include <nlohmann/json.hpp>


namespace belmo::support {

Reply coded_error_reply(int status, std::optional<std::string> code, std::optional<std::string> message) {
  nlohmann::json body = nlohmann::json::object();
  if (code) body["code"] = *code;
  if (message) body["message"] = *message;
  return Reply::json(status, body);
}

FakeSessionApi::FakeSessionApi(FakeBackend& backend) : backend_(backend), stops_serving_(backend) {
  backend_.route("POST", "auth/refresh", [this](const Request& r, BusinessState&) { return refresh(r); });
  backend_.route("*", PathPattern::regex("guarded(/.*)?"), [this](const Request& r, BusinessState&) {
    const auto token = r.bearer_token();
    {
      std::lock_guard lock(mutex_);
      if (!token || !valid_tokens_.contains(*token)) return Reply::json(401, {{"error", "unauthorized"}});
    }
    return Reply::json({{"method", r.method}, {"path", std::string(r.api_path())}, {"body", r.body}});
  });
}

Reply FakeSessionApi::refresh(const Request& request) {
  std::lock_guard lock(mutex_);
  const auto body = request.json_body();
  // Recorded before the mode is looked at, so rejected and scripted refreshes count too. A body
  // that is not a JSON object or has no string token adds an empty string, which keeps the count
  // equal to the refreshes handled.
  refresh_tokens_.push_back(body.is_object() && body.contains("refreshToken") && body["refreshToken"].is_string()
                                ? body["refreshToken"].get<std::string>()
                                : std::string());
  switch (mode_) {
    case Mode::Reject: return Reply::json(401, {{"error", "invalid refresh token"}});
    case Mode::Scripted: return Reply::text(scripted_status_, scripted_body_, "application/json");
    case Mode::Accept: break;
  }
  ++issued_;
  TokenClaims claims;
  claims.bid = business_;
  claims.exp = unix_seconds_from_now(std::chrono::hours(1));
  // The counter makes the claims of two tokens differ even when business and expiry are equal. The
  // first refresh gets n = 1 and "refresh-1".
  claims.extra = {{"n", issued_}};
  const std::string token = mint_token(claims);
  valid_tokens_.insert(token);
  nlohmann::json user = {{"email", email},
                         {"token", token},
                         {"refreshToken", "refresh-" + std::to_string(issued_)},
                         {"displayName", nullptr}};
  last_user_ = user;
  return Reply::json(user);
}

void FakeSessionApi::accept_refresh(std::optional<std::string> business) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Accept;
  business_ = std::move(business);
}

void FakeSessionApi::reject_refresh() {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Reject;
}

void FakeSessionApi::answer_refresh(int status, std::string body) {
  std::lock_guard lock(mutex_);
  mode_ = Mode::Scripted;
  scripted_status_ = status;
  scripted_body_ = std::move(body);
}

// The rule becomes active when the temporary builder is destroyed at the end of the statement.
void FakeSessionApi::delay_refresh(std::chrono::milliseconds delay) {
  // A delay-only rule: it holds the request back outside the route's lock.
  backend_.script("POST", "auth/refresh").delay(delay).persistent();
}

void FakeSessionApi::accept_token(const std::string& token) {
  std::lock_guard lock(mutex_);
  valid_tokens_.insert(token);
}

// Refresh tokens are not checked against this set, so a refresh in Accept mode still succeeds
// afterwards.
void FakeSessionApi::revoke_all_tokens() {
  std::lock_guard lock(mutex_);
  valid_tokens_.clear();
}

int FakeSessionApi::refresh_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(refresh_tokens_.size());
}

std::vector<std::string> FakeSessionApi::refresh_tokens_received() const {
  std::lock_guard lock(mutex_);
  return refresh_tokens_;
}

std::optional<nlohmann::json> FakeSessionApi::last_issued_user() const {
  std::lock_guard lock(mutex_);
  return last_user_;
}

}  // namespace belmo::support
