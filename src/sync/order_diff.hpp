// What changed between two versions of an order's items: the key of an item
// (product and destination), quantity sums per key, the units a new version
// has beyond an old one and beyond what the kitchen was already given, the
// quantities named in an order's JSON, the merge of two quantity maps and
// the creation form of an order. The order appliers, the kitchen print of a
// deferred update and the reconciliation of an uploaded order use them.
//
// Pure functions; any thread.
#pragma once

#include "records/order_create.hpp"
#include "records/order_record.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace belmo::sync {

// (productId, destination text "Mesa" / "Llevar" / "Delivery"; as written in
// the JSON for `item_quantities_from_json`).
struct OrderItemKey {
  std::string product_id;
  std::string destination;

  friend bool operator==(const OrderItemKey&, const OrderItemKey&) = default;
};

struct OrderItemKeyHash {
  std::size_t operator()(const OrderItemKey& key) const noexcept;
};

// Units per key, summed in 64 bits. Nothing depends on the map's order.
using QuantityMap = std::unordered_map<OrderItemKey, std::int64_t, OrderItemKeyHash>;

// The largest quantity one order line can carry.
inline constexpr std::int64_t kMaxLineQuantity = 65'535;

OrderItemKey order_item_key(const records::OrderItem& item);

QuantityMap group_items_by_key(const std::vector<records::OrderItem>& items);

// One line per key of `new_items` (in the order of its first appearance):
// a copy of the key's first item, without orderId, carrying the key's sum
// minus `old_map` minus `printed` when that is positive (held at 65,535).
std::vector<records::OrderItem> unprinted_item_delta(const QuantityMap& old_map,
                                                     const std::vector<records::OrderItem>& new_items,
                                                     const QuantityMap& printed);

// The header of `new_order` under the id, creation time and number of
// `old_order`, holding the items it adds: each item whose product the old
// order lacks, whole; each item that grew against the old order's first
// item of its product (destination not compared), with the increase.
records::Order order_additions(const records::Order& old_order, const records::Order& new_order);

// A copy of `a` where every key of `b` holds the larger of both values.
QuantityMap merge_printed_maps(const QuantityMap& a, const QuantityMap& b);

// The units per (productId, destination) of an order's "items" array; none
// unless every element has a text "productId" and an integer "quantity"
// that fits 64 bits. A missing or non-text destination counts as "".
std::optional<QuantityMap> item_quantities_from_json(const nlohmann::json& order);

// The creation and update form of an order, field by field.
records::OrderCreate order_header_copy(const records::Order& order);

}  // namespace belmo::sync
