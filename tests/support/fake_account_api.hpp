// Account, team and company-onboarding routes for the fake backend.
//
// The team resources (access codes, anonymous sessions, access preview and
// redemption, me, roles, members, invitations) echo what arrived:
// {"method", "target" (the raw request target, before any decoding),
// "body" (the raw body text), "authorization" (whether the header came)}.
// "app-versions/check" and "einvoice-config/" answer a settable JSON body;
// GET "company/" answers a settable status; POST "company/test-set" answers
// {"testSet": "created"}; the three document uploads parse their multipart
// form and answer {"parts": [{"name", "fileName" (null when absent),
// "contentType", "bytesBase64"}]}.
//
// Install on a FakeBackend before requests arrive; the object stops the
// backend's serving when destroyed. Every method may be called from any
// thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string bytes;
};

// The parts of `body` sent with `content_type` ("multipart/form-data;
// boundary=…"); nothing when it is not such a form.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type, std::string_view body);

class FakeAccountApi {
 public:
  explicit FakeAccountApi(FakeBackend& backend);
  FakeAccountApi(const FakeAccountApi&) = delete;
  FakeAccountApi& operator=(const FakeAccountApi&) = delete;

  // The body of every "app-versions/check" reply (default
  // {"updateAvailable":false,"mandatory":false}).
  void set_app_version_reply(nlohmann::json body);
  // The body of every "einvoice-config/" reply (default
  // {"result":{"readyToInvoice":false}}), and a call made on the server's
  // thread while the request is being answered (none by default).
  void set_einvoice_status(nlohmann::json body);
  void on_einvoice_status(std::function<void()> during_request);
  // The body of GET "company/" (default {"status":"PENDING"}).
  void set_company_status(nlohmann::json body);

 private:
  mutable std::mutex mutex_;
  nlohmann::json app_version_ = {{"updateAvailable", false}, {"mandatory", false}};
  nlohmann::json einvoice_ = {{"result", {{"readyToInvoice", false}}}};
  std::function<void()> during_einvoice_;
  nlohmann::json company_status_ = {{"status", "PENDING"}};
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
