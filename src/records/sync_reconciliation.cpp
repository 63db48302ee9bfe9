#include "records/sync_reconciliation.hpp"

#include "json/read.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::RecordDesc& json_record_of(const ReconcileResponse*) {
  using namespace belmo::json;
  // Defaulted, not optional: a missing key (or a missing tail of the array
  // form) takes the default, while null is refused by the member's type.
  static const RecordDesc desc{
      "ReconcileResponse",
      {
          field<&ReconcileResponse::missing_on_server>("missingOnServer", "missing_on_server", Defaulted),
          field<&ReconcileResponse::missing_on_client>("missingOnClient", "missing_on_client", Defaulted),
          field<&ReconcileResponse::server_count>("serverCount", "server_count", Defaulted),
          field<&ReconcileResponse::server_total>("serverTotal", "server_total", Defaulted),
          field<&ReconcileResponse::verified>("verified", "verified", Defaulted),
          field<&ReconcileResponse::voided_on_server>("voidedOnServer", "voided_on_server", Defaulted),
      }};
  return desc;
}

std::expected<ReconcileResponse, json::JsonError> reconcile_response_from_json(std::string_view text) {
  return json::parse_json_reply<ReconcileResponse>(text);
}

}  // namespace belmo::records
