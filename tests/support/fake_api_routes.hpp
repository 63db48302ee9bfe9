// Session routes for the fake backend: "auth/refresh" (accepting, rejecting
// or answering with a scripted status and body) and a family of guarded
// resources "guarded/..." that answer 401 unless the bearer token is one the
// fake issued or accepted. Together they let a test play a whole
// 401 → refresh → resend exchange against a real server.
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

// {"code": code, "message": message} (either left out when empty is asked for
// with nullopt), with the given status.
Reply coded_error_reply(int status, std::optional<std::string> code, std::optional<std::string> message);

class FakeSessionApi {
 public:
  explicit FakeSessionApi(FakeBackend& backend);
  FakeSessionApi(const FakeSessionApi&) = delete;
  FakeSessionApi& operator=(const FakeSessionApi&) = delete;

  // Refresh behaviour. Accept (the default): a new User for `email` whose
  // token names `business` (none: no "bid") and expires in an hour, with a
  // fresh refresh token; the token is accepted by the guarded routes.
  void accept_refresh(std::optional<std::string> business);
  // 401 to every refresh.
  void reject_refresh();
  // Every refresh answered with this status and body.
  void answer_refresh(int status, std::string body);
  // Each refresh waits this long before answering (a persistent delay-only
  // script: FakeBackend::clear_scripts removes it).
  void delay_refresh(std::chrono::milliseconds delay);

  // Tokens the guarded routes accept.
  void accept_token(const std::string& token);
  void revoke_all_tokens();

  int refresh_count() const;
  // The refresh tokens the refreshes carried, in order.
  std::vector<std::string> refresh_tokens_received() const;
  // The last User handed out (as JSON), if any.
  std::optional<nlohmann::json> last_issued_user() const;

  std::string email = "ana@example.com";

 private:
  Reply refresh(const Request& request);

  FakeBackend& backend_;
  mutable std::mutex mutex_;
  enum class Mode { Accept, Reject, Scripted } mode_ = Mode::Accept;
  std::optional<std::string> business_;
  int scripted_status_ = 200;
  std::string scripted_body_;
  std::set<std::string> valid_tokens_;
  std::vector<std::string> refresh_tokens_;
  std::optional<nlohmann::json> last_user_;
  int issued_ = 0;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
