// The business and company resources on the fake backend:
//
// - GET "business": the account's businesses as {"result": [...]} in the
//   order they were added (or a whole reply body set by the test); POST
//   "business" adds one ({"result": <record>}; the body's "id", else
//   "biz-new-<n>"); GET and PUT "business/{id}" read and merge one
//   ({"result": <record>}; 404 for an unknown id). Businesses belong to the
//   account, not to the business of the token.
// - GET "company": the company record of the token's business, bare; 404
//   while none is set.
// - PUT "company/" and "company/{id}": stores the body (with the path's id
//   when there is one) as the business's company and answers
//   {"result": <what was stored>, "sync": <sync part>}. The reply can be
//   set: another status, no "result", another "result", another or no
//   "sync" part.
//
// Install on a FakeBackend after FakeOutboxApi when both serve it: these
// company routes then win over its generic "company/{id}" write. The object
// stops the backend's serving when destroyed. Every method may be called from
// any thread.
#pragma once

#include "support/fake_backend.hpp"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::support {

// {"isSynced": true, "staleVersion": false, "data": []}.
nlohmann::json empty_sync_part();
// A sync part with one COMPANY event.
nlohmann::json sync_part_with_event();

// How PUT "company/…" answers.
struct CompanyUpdateReply {
  int status = 200;                                       // not 2xx: {"message": …}, nothing stored
  bool with_result = true;                                // false: no "result" member
  std::optional<nlohmann::json> result;                   // none: what was stored
  std::optional<nlohmann::json> sync = empty_sync_part();  // none: no "sync" member
};

class FakeBusinessApi {
 public:
  explicit FakeBusinessApi(FakeBackend& backend);
  FakeBusinessApi(const FakeBusinessApi&) = delete;
  FakeBusinessApi& operator=(const FakeBusinessApi&) = delete;

  // ---- businesses ----

  // Appends one business (an object with a text "id") to the list.
  void add_business(nlohmann::json record);
  // GET "business" answers `body` as it stands (none: the list again).
  void set_business_list_reply(std::optional<nlohmann::json> body);
  std::optional<nlohmann::json> business(std::string_view id) const;

  // ---- company ----

  // The company record of `business` (none: GET "company" answers 404).
  void set_company(std::string_view business, std::optional<nlohmann::json> record);
  std::optional<nlohmann::json> company(std::string_view business);

  // How PUT "company/…" answers from now on.
  void set_company_update_reply(CompanyUpdateReply reply);

 private:
  Reply list_reply() const;
  Reply update_company(const Request& request, BusinessState& state);

  FakeBackend& backend_;
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> businesses_;
  std::optional<nlohmann::json> list_reply_;
  int created_ = 0;
  CompanyUpdateReply update_reply_;
  StopsServing stops_serving_;  // last: destroyed first
};

}  // namespace belmo::support
