/*
 * Builds the order to print by walking the new lines and looking up each product in the old ones,
 * so removed products are never visited and leave no trace.
 */
#include "modules/orders/kitchen_delta.hpp"

#include <algorithm>
#include <cstdint>

namespace belmo::orders {

records::Order order_kitchen_delta(const records::Order& before, const records::Order& after) {
  records::Order delta;
  delta.id = before.id;
  delta.created_at = before.created_at;
  delta.order_number = before.order_number;
  delta.destination = after.destination;
  delta.details = after.details;
  delta.note = after.note;
  delta.customer_id = after.customer_id;
  delta.kitchen_note = after.kitchen_note;
  delta.payments = after.payments;

  for (const auto& line : after.items) {
    auto former = std::find_if(before.items.begin(), before.items.end(),
                               [&](const records::OrderItem& old) { return old.product_id == line.product_id; });
    if (former == before.items.end()) {
      delta.items.push_back(line);
      continue;
    }
    // In 32 bits: a line raised from 1 to 40,000 still prints its 39,999.
    const std::int32_t increase = std::int32_t{line.quantity} - std::int32_t{former->quantity};
    // From 2 to 5 gives 3; from 5 to 2 gives -3 and is dropped like an unchanged line.
    if (increase <= 0) continue;
    records::OrderItem raised = line;
    // The increase is at least 1 and no larger than the new quantity, so the narrowing loses
    // nothing.
    raised.quantity = static_cast<std::uint16_t>(increase);
    raised.order_id.reset();
    delta.items.push_back(std::move(raised));
  }
  return delta;
}

}  // namespace belmo::orders
