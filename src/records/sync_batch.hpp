// `BatchIngestResponse`: the backend's reply to an upload of a batch of
// sales: which ids it stored, which it already held, which it refused and
// why (`RejectedSale`), the orders it holds for the duplicates
// (`DuplicatedDetail`) and its report on stock it did not discount. Read from
// the reply text only. Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct RejectedSale {
  std::string id;
  std::string reason;
  std::optional<std::string> code;

  friend bool operator==(const RejectedSale&, const RejectedSale&) = default;
};

struct DuplicatedDetail {
  std::string id;
  std::optional<std::string> order_id;

  friend bool operator==(const DuplicatedDetail&, const DuplicatedDetail&) = default;
};

struct BatchIngestResponse {
  std::vector<std::string> accepted;
  std::vector<std::string> duplicated;
  std::vector<RejectedSale> rejected;
  std::vector<DuplicatedDetail> duplicated_details;     // missing: empty; null is refused
  std::optional<nlohmann::json> stock_skipped_by_count;  // held as sent; null: none

  friend bool operator==(const BatchIngestResponse&, const BatchIngestResponse&) = default;
};

const json::RecordDesc& json_record_of(const RejectedSale*);
const json::RecordDesc& json_record_of(const DuplicatedDetail*);
const json::RecordDesc& json_record_of(const BatchIngestResponse*);

// Body of the reply to a batch upload: one record and only whitespace after it.
std::expected<BatchIngestResponse, json::JsonError> batch_ingest_response_from_json(std::string_view text);

}  // namespace belmo::records
