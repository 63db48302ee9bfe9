/*
 * Runs the invoicing onboarding requests and turns one of their replies into local state. Uploads,
 * the company status and the test set only pass JSON or an error through. The configuration status
 * also notes the open business before the request, reads the verdict from the reply, and compares
 * business and token again under the switch lock before marking anything.
 */
#include "business/company_onboarding.hpp"

#include "business/open_business.hpp"
#include "config/api_base_url.hpp"
#include "config/business_settings.hpp"
#include "http/json_requests.hpp"
#include "http/session.hpp"
#include "http/token_claims.hpp"
#include "scope/switch_lock.hpp"
#include "util/base64.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace belmo::business {
namespace {

using Json = nlohmann::ordered_json;

http::JsonApi api() { return http::JsonApi{config::api_base_url()}; }

// The session's token names no business, or `business`.
bool token_fits(const std::string& business) {
  const auto user = http::current_user();
  // With no session there is no claim that could contradict the business.
  if (!user) return true;
  const auto claim = http::token_business_id(user->token);
  return !claim || *claim == business;
}

}  // namespace

std::expected<Json, http::CommandError> upload_company_pdf(std::string_view path, std::string_view file_base64,
                                                           std::string_view file_name) {
  const auto bytes = util::base64_decode(file_base64, util::Base64::Standard);
  if (!bytes) return std::unexpected(http::CommandError::parse_error());
  return http::request_json_pdf<Json>(api(), path, file_name, *bytes);
}

std::expected<Json, http::CommandError> get_company_status() {
  return http::request_json_get<Json>(api(), "company/");
}

std::expected<Json, http::CommandError> create_company_test_set() {
  return http::request_json<Json>(api(), http::RequestKind::post("{}"), "company/test-set");
}

bool ready_to_invoice(const Json& status) {
  // A "result" member wins whenever it is present: {"result": null, "readyToInvoice": true} is not
  // ready, because the outer member is no longer looked at.
  const Json* looked_at = &status;
  if (status.is_object()) {
    if (const auto it = status.find("result"); it != status.end()) looked_at = &*it;
  }
  if (!looked_at->is_object()) return false;
  const auto ready = looked_at->find("readyToInvoice");
  // The type is tested before `get<bool>`, which throws on another type; the text "true" therefore
  // counts as not ready.
  return ready != looked_at->end() && ready->is_boolean() && ready->get<bool>();
}

std::expected<Json, http::CommandError> get_einvoice_config_status() {
  const std::optional<std::string> before = active_local_business();
  const bool token_before = !before || token_fits(*before);
  auto status = http::request_json_get<Json>(api(), "einvoice-config/");
  if (!status) return status;
  // Past this line `before` holds a value, which the dereference in the lambda below relies on.
  if (!before || !token_before || !ready_to_invoice(*status)) return status;
  // Checked and marked under the read side of the switch lock, so no switch
  // can slip in between.
  scope::with_switch_read_lock([&] {
    if (active_local_business() == before && token_fits(*before)) config::mark_invoicing_business();
  });
  return status;
}

}  // namespace belmo::business
