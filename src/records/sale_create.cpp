/*
 * Maps the JSON of sale creation onto its records and flattens the result into a plain list of
 * sales. Each `json_record_of` overload is chosen by pointer type alone: its argument is unnamed
 * and never read. For remote data, `sale_create_or_many_from_json_value` runs first; once its
 * result is known to hold a value, `sale_create_events` consumes it, so callers loop over one
 * shape whichever form arrived.
 */
#include "records/sale_create.hpp"

#include "json/read.hpp"

#include <nlohmann/json.hpp>

namespace belmo::records {

using namespace belmo::json;

const RecordDesc& json_record_of(const SaleItemCreate*) {
  static const RecordDesc desc{
      "SaleItemCreate",
      {
          field<&SaleItemCreate::product_id>("productId", "product_id"),
          field<&SaleItemCreate::quantity>("quantity", "quantity"),
          field<&SaleItemCreate::product_unit_price>("productUnitPrice", "product_unit_price"),
          field<&SaleItemCreate::product_name>("productName", "product_name"),
      }};
  return desc;
}

const RecordDesc& json_record_of(const SaleCreate*) {
  static const RecordDesc desc{"SaleCreate",
                               {
                                   field<&SaleCreate::id>("id", "id", Optional),
                                   field<&SaleCreate::items>("items", "items"),
                                   field<&SaleCreate::destination>("destination", "destination"),
                                   field<&SaleCreate::note>("note", "note", Optional),
                                   field<&SaleCreate::payment_method>("paymentMethod", "payment_method", Optional),
                                   field<&SaleCreate::created_at>("createdAt", "created_at", Optional),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const SaleCreateEvent*) {
  // `sale` is spread, so it has no key of its own: "items" or "destination" are read from the same
  // object as "stockSkippedByCount".
  static const RecordDesc desc{
      "SaleCreateEvent",
      {
          field<&SaleCreateEvent::stock_skipped_by_count>("stockSkippedByCount", "stock_skipped_by_count", Optional),
          spread<&SaleCreateEvent::sale>("sale"),
      }};
  return desc;
}

std::expected<SaleCreate, JsonError> sale_create_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<SaleCreate>(value);
}

std::expected<SaleCreateOrMany, JsonError> sale_create_or_many_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<SaleCreateOrMany>(value);
}

std::vector<SaleCreateEvent> sale_create_events(SaleCreateOrMany&& data) {
  // The list is moved out whole, which leaves `data` unfit for further reading.
  if (auto* list = std::get_if<std::vector<SaleCreateEvent>>(&data.value)) return std::move(*list);
  std::vector<SaleCreateEvent> out;
  // `push_back` moves the event in, where a braced initializer list would copy its items and JSON
  // map.
  out.push_back(std::move(std::get<SaleCreateEvent>(data.value)));
  return out;
}

}  // namespace belmo::records
