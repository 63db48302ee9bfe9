// `ReconcileResponse`: the backend's answer to the daily reconciliation of a
// business day: whether the day matches and which sales are missing or voided
// on either side. Read from the reply text only; every member may be left
// out (an empty object is a valid, unverified answer) but none takes null.
// Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct ReconcileResponse {
  std::vector<std::string> missing_on_server;  // the client queues these again
  std::vector<std::string> missing_on_client;
  std::int64_t server_count = 0;
  double server_total = 0.0;
  bool verified = false;
  std::vector<std::string> voided_on_server;  // the client voids these locally

  friend bool operator==(const ReconcileResponse&, const ReconcileResponse&) = default;
};

const json::RecordDesc& json_record_of(const ReconcileResponse*);

// Body of the reconciliation reply: one record and only whitespace after it.
std::expected<ReconcileResponse, json::JsonError> reconcile_response_from_json(std::string_view text);

}  // namespace belmo::records
