/*
 * Writes the dropped-duplicate sale event as JSON through its field descriptor, and compares two
 * lists of order items or of order payments element by element, borrowing both lists through spans
 * without copying them.
 */
#include "records/small_payloads.hpp"

#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace belmo::records {

const json::RecordDesc& json_record_of(const SaleDuplicateDroppedEvent*) {
  using namespace belmo::json;
  static const RecordDesc desc{"SaleDuplicateDroppedEvent",
                               {
                                   field<&SaleDuplicateDroppedEvent::sale_id>("saleId", "sale_id"),
                                   field<&SaleDuplicateDroppedEvent::order_id>("orderId", "order_id"),
                                   field<&SaleDuplicateDroppedEvent::message>("message", "message"),
                                   field<&SaleDuplicateDroppedEvent::business_id>("businessId", "business_id", Optional),
                               }};
  return desc;
}

std::string sale_duplicate_dropped_event_to_json(const SaleDuplicateDroppedEvent& event) {
  return json::to_json_text(event);
}

// The records' own equality compares every field, the optional ones as
// "both absent, or both present and equal".
bool order_items_equal(std::span<const OrderItem> a, std::span<const OrderItem> b) {
  // Spans know their size, so lists of different length are unequal before any element is
  // compared. Two empty lists are equal, and the same items in another order are not.
  return std::ranges::equal(a, b);
}

bool order_payments_equal(std::span<const OrderPayments> a, std::span<const OrderPayments> b) {
  return std::ranges::equal(a, b);
}

}  // namespace belmo::records
