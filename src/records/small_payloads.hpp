// Small shared pieces: the payload of the front-end event
// "sale-duplicate-dropped", and the equality of an order's item list and of
// its payment list by which the full resync tells whether the server's copy
// of an order differs from the local one. (The severities of the error log
// live with the error log, db/error_log.hpp.)
//
// Plain data and pure functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "records/order_item.hpp"

#include <optional>
#include <span>
#include <string>

namespace belmo::records {

// A sale made from an order was not registered on the server because the
// order had already been charged at another till.
struct SaleDuplicateDroppedEvent {
  std::string sale_id;
  std::string order_id;
  std::string message;
  std::optional<std::string> business_id;  // none while no business is open

  friend bool operator==(const SaleDuplicateDroppedEvent&, const SaleDuplicateDroppedEvent&) = default;
};

const json::RecordDesc& json_record_of(const SaleDuplicateDroppedEvent*);

// Compact JSON with every key in order; no business written as null.
std::string sale_duplicate_dropped_event_to_json(const SaleDuplicateDroppedEvent& event);

// Same length and equal elements position by position (order counts). Every
// field takes part; an absent optional field never equals a present one,
// not even an empty text or 0.
bool order_items_equal(std::span<const OrderItem> a, std::span<const OrderItem> b);
bool order_payments_equal(std::span<const OrderPayments> a, std::span<const OrderPayments> b);

}  // namespace belmo::records
