/*
 * Reduces item lists to unit sums per product and destination, and turns differences between those
 * sums back into order lines. The sums come either from order records or from an order's JSON, and
 * unprinted_item_delta subtracts two such maps from the sums of a new item list. Maps from both
 * sources can be compared only where their destination texts agree, since the key matches on exact
 * text. Nothing is kept between calls.
 */
#include "sync/order_diff.hpp"

#include "modules/orders/kitchen_delta.hpp"
#include "records/destination.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace belmo::sync {

std::size_t OrderItemKeyHash::operator()(const OrderItemKey& key) const noexcept {
  const std::size_t a = std::hash<std::string>{}(key.product_id);
  const std::size_t b = std::hash<std::string>{}(key.destination);
  // Shifting a makes the mix depend on which text is which. A plain a ^ b would give swapped texts
  // the same hash, and 0 whenever both texts are equal.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

OrderItemKey order_item_key(const records::OrderItem& item) {
  return {item.product_id, std::string(records::destination_text(item.destination))};
}

QuantityMap group_items_by_key(const std::vector<records::OrderItem>& items) {
  QuantityMap sums;
  // A key seen for the first time starts at 0. Two lines of 40,000 under one key give 80,000, more
  // than a 16-bit line quantity could hold.
  for (const auto& item : items) sums[order_item_key(item)] += std::int64_t{item.quantity};
  return sums;
}

namespace {

// Looks up without inserting, so the map can stay const and a missing key counts as 0 units.
std::int64_t entry(const QuantityMap& map, const OrderItemKey& key) {
  auto found = map.find(key);
  return found == map.end() ? 0 : found->second;
}

// old and printed may hold anything a database row held: the difference is
// taken so that it never overflows, and a huge printed count only means
// "nothing left".
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The sign of b tells which end was passed: taking away a positive number can only overflow
    // downwards, a negative one only upwards.
    return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

std::vector<records::OrderItem> unprinted_item_delta(const QuantityMap& old_map,
                                                     const std::vector<records::OrderItem>& new_items,
                                                     const QuantityMap& printed) {
  const QuantityMap sums = group_items_by_key(new_items);
  std::unordered_set<OrderItemKey, OrderItemKeyHash> seen;
  std::vector<records::OrderItem> lines;
  for (const auto& item : new_items) {
    OrderItemKey key = order_item_key(item);
    // The sum already includes the key's later items, so handling one of them again would give the
    // same units a second line.
    if (!seen.insert(key).second) continue;
    // With new lines of 2 and 3 units, 1 old unit and 2 printed, this gives 5 - 1 - 2 = 2.
    const std::int64_t delta = saturating_sub(saturating_sub(entry(sums, key), entry(old_map, key)), entry(printed, key));
    // Dropping zero and negative differences also keeps the cast below within 1 to 65,535.
    if (delta <= 0) continue;
    records::OrderItem line = item;
    // Several lines of one key may add up beyond what one line holds: the
    // ticket then carries the most a line can, never a wrapped number.
    line.quantity = static_cast<std::uint16_t>(std::min(delta, kMaxLineQuantity));
    line.order_id.reset();
    lines.push_back(std::move(line));
  }
  return lines;
}

records::Order order_additions(const records::Order& old_order, const records::Order& new_order) {
  // The same difference the till prints for its own edits.
  return orders::order_kitchen_delta(old_order, new_order);
}

QuantityMap merge_printed_maps(const QuantityMap& a, const QuantityMap& b) {
  QuantityMap merged = a;
  for (const auto& [key, value] : b) {
    auto [slot, inserted] = merged.try_emplace(key, 0);
    // The larger value is taken, not the sum: 2 in one map and 3 in the other give 3. A key
    // missing from a is compared as 0, so a negative value in b ends as 0.
    slot->second = std::max(slot->second, value);
  }
  return merged;
}

// One unreadable element discards the whole result, so partial sums are not returned. An empty
// array gives an empty map, which differs from no answer.
std::optional<QuantityMap> item_quantities_from_json(const nlohmann::json& order) {
  if (!order.is_object()) return std::nullopt;
  auto items = order.find("items");
  if (items == order.end() || !items->is_array()) return std::nullopt;
  QuantityMap sums;
  for (const auto& element : *items) {
    if (!element.is_object()) return std::nullopt;
    // Each text is read through a pointer checked here: g++ 12 cannot tell
    // that a found iterator's value is never null (-Wnull-dereference).
    auto product = element.find("productId");
    const std::string* product_id = product != element.end() ? product->get_ptr<const std::string*>() : nullptr;
    if (product_id == nullptr) return std::nullopt;
    auto quantity = element.find("quantity");
    if (quantity == element.end()) return std::nullopt;
    std::int64_t units = 0;
    // The unsigned test comes first because is_number_integer is also true for unsigned values,
    // and reading a huge one as signed would turn it negative. A fraction such as 2.0 passes
    // neither test and is refused.
    if (quantity->is_number_unsigned()) {
      const auto value = quantity->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      units = static_cast<std::int64_t>(value);
    } else if (quantity->is_number_integer()) {
      units = quantity->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
    auto destination = element.find("destination");
    const std::string* where = destination != element.end() ? destination->get_ptr<const std::string*>() : nullptr;
    OrderItemKey key{*product_id, where != nullptr ? *where : std::string()};
    std::int64_t& slot = sums[std::move(key)];
    slot = saturating_add(slot, units);
  }
  return sums;
}

records::OrderCreate order_header_copy(const records::Order& order) {
  records::OrderCreate form;
  form.id = order.id;
  form.destination = order.destination;
  form.note = order.note;
  form.customer_id = order.customer_id;
  form.kitchen_note = order.kitchen_note;
  form.created_at = order.created_at;
  form.details = order.details;
  form.items.reserve(order.items.size());
  // Only these three fields are carried over; the item's order_id stays behind.
  for (const auto& item : order.items) form.items.push_back({item.product_id, item.quantity, item.destination});
  if (order.payments) {
    std::vector<records::OrderPaymentsCreate> payments;
    payments.reserve(order.payments->size());
    for (const auto& p : *order.payments) payments.push_back({p.payment_method, p.value, p.origen});
    form.payments = std::move(payments);
  }
  return form;
}

}  // namespace belmo::sync
