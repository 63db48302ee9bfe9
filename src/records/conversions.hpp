// Conversions that repositories and the synchronisation code apply to lists
// of records: the items of an order given the order's id (the full
// resynchronisation, when it turns an order fetched from the server into the
// local order), and the lines of a legacy history entry turned into the
// items of the "get_history" reply.
//
// Pure functions over plain data: any thread; nothing fails, logs or throws.
#pragma once

#include "records/history_records.hpp"
#include "records/order_item.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

// One line of the legacy sales table (databases not yet migrated to
// sales / sale_items): all its columns.
struct LegacySaleLine {
  std::string id;
  std::string history_id;  // the legacy history entry the line belongs to
  std::string product_id;
  std::string product_name;
  std::uint16_t quantity = 0;
  std::int64_t price = 0;
  std::int64_t total = 0;
  std::optional<std::int64_t> discount;  // not shown in the history reply

  friend bool operator==(const LegacySaleLine&, const LegacySaleLine&) = default;
};

// A copy of every item with `order_id` set to the order's id, whatever the
// item carried; same order.
std::vector<OrderItem> items_with_order_id(std::span<const OrderItem> items, std::string_view order_id);

// The reply items of one legacy history entry, one per line, same order:
// id, quantity, product id and name, total and price.
std::vector<HistorySaleItem> history_item_from_legacy_sale(std::span<const LegacySaleLine> lines);

}  // namespace belmo::records
