/*
 * Answers business switches by minting a token and telling the session routes to accept it. A
 * request is first recorded, then waits out a hold, then takes a scripted failure if one is left,
 * and only after that has its body checked and gets its session. The mutex guards the state these
 * steps share with the setters, so a failure scripted during a hold also strikes requests already
 * waiting.
 */
#include "support/fake_switch_api.hpp"

#include "support/jwt.hpp"
#include "util/text.hpp"

#include <nlohmann/json.hpp>

namespace belmo::support {

namespace {
constexpr const char* kSwitchPath = "auth/switch-business";
constexpr std::chrono::seconds kLongestHold{20};
}  // namespace

FakeSwitchApi::FakeSwitchApi(FakeBackend& backend, FakeSessionApi& sessions) : backend_(backend), sessions_(sessions), stops_serving_(backend) {
  backend_.route("POST", kSwitchPath, [this](const Request& r, BusinessState&) { return answer(r); });
}

// Runs before the members are destroyed, stops_serving_ among them, so the hold keeps no request
// waiting when serving stops.
FakeSwitchApi::~FakeSwitchApi() { release(); }

Reply FakeSwitchApi::answer(const Request& request) {
  const nlohmann::json body = request.json_body();
  const std::string asked =
      body.is_object() && body.contains("businessId") && body["businessId"].is_string() ? body["businessId"].get<std::string>()
                                                                                          : std::string();
  std::unique_lock lock(mutex_);
  // Kept untrimmed, and as an empty text when the body has no usable "businessId".
  asked_.push_back(asked);
  if (holding_) {
    ++held_;
    // The wait gives up the mutex, so release, fail and held can run meanwhile. After the time
    // limit the request goes on even though the hold is still set.
    released_.wait_for(lock, kLongestHold, [this] { return !holding_; });
    --held_;
  }
  if (failures_left_ != 0) {
    // Only a positive count runs down: 2 fails two requests and then stops at 0, while -1 stays as
    // it is.
    if (failures_left_ > 0) --failures_left_;
    return Reply::json(failure_status_, failure_body_);
  }
  if (!body.is_object() || !body.contains("businessId") || !body["businessId"].is_string()) {
    return Reply::error(400, "bad_request", "businessId requerido");
  }

  TokenClaims claims;
  if (std::string trimmed = util::trim_white_space(asked); !trimmed.empty()) claims.bid = std::move(trimmed);
  claims.exp = unix_seconds_from_now(std::chrono::hours(1));
  claims.email = sessions_.email;
  // The running number sets apart tokens whose other claims could be equal, as for two switches to
  // one business within the same second.
  claims.extra = {{"switch", ++issued_}};
  const std::string token = mint_token(claims);
  sessions_.accept_token(token);
  if (refresh_follows_) sessions_.accept_refresh(claims.bid);
  nlohmann::json user = {{"email", sessions_.email},
                         {"token", token},
                         {"refreshToken", "switch-refresh-" + std::to_string(issued_)},
                         {"displayName", nullptr}};
  last_user_ = user;
  return Reply::json(user);
}

void FakeSwitchApi::fail(int status, nlohmann::json body, int times) {
  std::lock_guard lock(mutex_);
  failure_status_ = status;
  failure_body_ = std::move(body);
  failures_left_ = times;
}

void FakeSwitchApi::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_left_ = 0;
}

void FakeSwitchApi::delay(std::chrono::milliseconds delay) { backend_.script("POST", kSwitchPath).delay(delay).persistent(); }

void FakeSwitchApi::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeSwitchApi::release() {
  std::lock_guard lock(mutex_);
  holding_ = false;
  released_.notify_all();
}

void FakeSwitchApi::refresh_follows_switch(bool on) {
  std::lock_guard lock(mutex_);
  refresh_follows_ = on;
}

std::vector<std::string> FakeSwitchApi::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

int FakeSwitchApi::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::optional<nlohmann::json> FakeSwitchApi::last_issued_user() const {
  std::lock_guard lock(mutex_);
  return last_user_;
}

}  // namespace belmo::support
