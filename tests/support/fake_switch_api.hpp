// The business switch route for the fake backend: POST
// "auth/switch-business" {"businessId"} answers a User of the session
// routes' account whose token's "bid" is the businessId trimmed of white
// space (a blank id gives a token without "bid"). Every token it hands out is
// accepted by the session routes' guarded resources; with
// `refresh_follows_switch`, later refreshes hand out tokens of the business
// switched to, as a real backend's refresh of that session would.
//
// Failures can be scripted: a status (with an optional body) for the next
// replies, a delay, or a hold that keeps every reply back until released
// (a held request keeps its business's server state locked, so other
// requests of that business wait behind it).
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_api_routes.hpp"
#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace belmo::support {

class FakeSwitchApi {
 public:
  FakeSwitchApi(FakeBackend& backend, FakeSessionApi& sessions);
  ~FakeSwitchApi();  // releases a hold
  FakeSwitchApi(const FakeSwitchApi&) = delete;
  FakeSwitchApi& operator=(const FakeSwitchApi&) = delete;

  // The next `times` switch requests (-1: until clear_failures) are answered
  // with `status` and `body` instead of a session.
  void fail(int status, nlohmann::json body = nlohmann::json::object(), int times = 1);
  void clear_failures();
  // Every switch request waits this long before it is answered (a
  // persistent delay-only script: FakeBackend::clear_scripts removes it).
  void delay(std::chrono::milliseconds delay);
  // While held, switch requests wait (at most 20 s) before being answered;
  // `release` lets every waiting and later one through.
  void hold();
  void release();
  // Whether a refresh after a switch hands out tokens of the new business.
  void refresh_follows_switch(bool on);

  // The "businessId" texts the requests carried, in arrival order.
  std::vector<std::string> asked() const;
  // How many requests are waiting in a hold now.
  int held() const;
  // The last User handed out, as JSON.
  std::optional<nlohmann::json> last_issued_user() const;

 private:
  Reply answer(const Request& request);

  FakeBackend& backend_;
  FakeSessionApi& sessions_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool holding_ = false;
  int held_ = 0;
  int failures_left_ = 0;
  int failure_status_ = 500;
  nlohmann::json failure_body_;
  bool refresh_follows_ = false;
  std::vector<std::string> asked_;
  std::optional<nlohmann::json> last_user_;
  int issued_ = 0;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
