/*
 * Builds new item lists from order items and from legacy sale lines, leaving the input untouched.
 */
#include "records/conversions.hpp"

namespace belmo::records {

std::vector<OrderItem> items_with_order_id(std::span<const OrderItem> items, std::string_view order_id) {
  std::vector<OrderItem> out(items.begin(), items.end());
  // Overwrites any id the copy already had, so the items all point to the given order.
  for (OrderItem& item : out) item.order_id = std::string(order_id);
  return out;
}

// The line's history_id and discount have no place in the reply item and are dropped.
std::vector<HistorySaleItem> history_item_from_legacy_sale(std::span<const LegacySaleLine> lines) {
  std::vector<HistorySaleItem> out;
  out.reserve(lines.size());
  for (const LegacySaleLine& line : lines) {
    out.push_back(HistorySaleItem{
        .id = line.id,
        .quantity = line.quantity,
        .product_id = line.product_id,
        .product_name = line.product_name,
        .total = line.total,
        .price = line.price,
    });
  }
  return out;
}

}  // namespace belmo::records
