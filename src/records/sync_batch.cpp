/*
 * Maps the reply to a batch upload onto `BatchIngestResponse` and its two nested record types. One
 * table per type names the keys, and `batch_ingest_response_from_json` starts the read from the
 * outermost one. A key without a marker must be present; Defaulted lets it be missing.
 */
#include "records/sync_batch.hpp"

#include "json/read.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

const json::RecordDesc& json_record_of(const RejectedSale*) {
  using namespace belmo::json;
  // "id" and "reason" are required, so a refused sale that lacks either one fails the read; a
  // missing "code" leaves none.
  static const RecordDesc desc{"RejectedSale",
                               {
                                   field<&RejectedSale::id>("id", "id"),
                                   field<&RejectedSale::reason>("reason", "reason"),
                                   field<&RejectedSale::code>("code", "code", Defaulted),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const DuplicatedDetail*) {
  using namespace belmo::json;
  // A duplicate without "orderId" still reads, with `order_id` left as none.
  static const RecordDesc desc{"DuplicatedDetail",
                               {
                                   field<&DuplicatedDetail::id>("id", "id"),
                                   field<&DuplicatedDetail::order_id>("orderId", "order_id", Defaulted),
                               }};
  return desc;
}

const json::RecordDesc& json_record_of(const BatchIngestResponse*) {
  using namespace belmo::json;
  // The three id lists are required even when there is nothing to report: a batch with no refusals
  // must still carry "rejected": []. The last two members are both Defaulted but treat null
  // differently because of their types: a vector refuses it, while an optional takes it as none.
  static const RecordDesc desc{
      "BatchIngestResponse",
      {
          field<&BatchIngestResponse::accepted>("accepted", "accepted"),
          field<&BatchIngestResponse::duplicated>("duplicated", "duplicated"),
          field<&BatchIngestResponse::rejected>("rejected", "rejected"),
          field<&BatchIngestResponse::duplicated_details>("duplicatedDetails", "duplicated_details", Defaulted),
          field<&BatchIngestResponse::stock_skipped_by_count>("stockSkippedByCount", "stock_skipped_by_count",
                                                              Defaulted),
      }};
  return desc;
}

std::expected<BatchIngestResponse, json::JsonError> batch_ingest_response_from_json(std::string_view text) {
  return json::parse_json_reply<BatchIngestResponse>(text);
}

}  // namespace belmo::records
