/*
 * Prints the kitchen units that a deferred order update adds and notes them as printed.
 * print_deferred_order_delta gathers what is known from the local order, the queued update's base
 * and the earlier notes, takes the difference from the remote order, prints it and then writes the
 * notes. The next deferral of the same order reads those notes back, which is what stops a repeat.
 */
#include "sync/deferred_kitchen.hpp"

#include "json/bounded.hpp"
#include "modules/orders/repository.hpp"
#include "outbox/rows.hpp"
#include "records/order_record.hpp"
#include "sync/deferred.hpp"
#include "sync/order_tickets.hpp"
#include "sync/outcome.hpp"
#include "util/log.hpp"
#include "records/entity_kind.hpp"

#include <nlohmann/json.hpp>

namespace belmo::sync {

QuantityMap queued_update_base(const db::SharedPool& pool, std::string_view order_id) {
  if (!pool) return {};
  auto lease = pool->acquire();
  if (!lease) return {};
  auto payload = outbox::first_live_payload(lease->connection(), records::kinds::order, order_id, "update");
  if (!payload || !*payload) return {};
  auto parsed = json::parse_bounded(**payload);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  auto base = parsed.find("base");
  if (base == parsed.end()) return {};
  return item_quantities_from_json(*base).value_or(QuantityMap{});
}

void print_deferred_order_delta(const db::SharedPool& pool, const records::Order& remote) {
  if (!pool) return;
  QuantityMap local;
  if (pool) {
    const orders::OrderRepository repository(pool);
    if (auto stored = repository.get_order(remote.id)) local = group_items_by_key(stored->items);
  }
  // With 2 units in the local order, 3 in the queued base and 1 already noted, a remote quantity
  // of 6 leaves 6 - 3 - 1 = 2 to print.
  const QuantityMap known = merge_printed_maps(local, queued_update_base(pool, remote.id));
  const QuantityMap printed = load_printed_deltas(pool, remote.id);

  std::vector<records::OrderItem> lines = unprinted_item_delta(known, remote.items, printed);
  if (lines.empty()) return;
  // Leaving here or at the next check writes no note, so these units still count as unprinted at
  // the next deferral.
  if (prints_suppressed()) return;
  if (!order_prints_today(remote)) return;

  records::Order ticket = remote;
  ticket.items = lines;
  print_kitchen_delta(ticket, kDeferredKitchenLabel);

  auto lease = pool->acquire();
  for (const auto& line : lines) {
    if (!lease) {
      util::log::error("[impresión] no se pudo anotar lo impreso: {}", lease.error().pool_text());
      continue;
    }
    // The quantity is added to the row: 1 noted before plus 2 now gives 3. Replacing it would
    // leave 2, and one unit would print again.
    auto done = lease->connection().execute_with(
        "INSERT INTO order_printed_deltas (order_id, product_id, destination, quantity) VALUES (?, ?, ?, ?) "
        "ON CONFLICT(order_id, product_id, destination) DO UPDATE SET quantity = quantity + excluded.quantity",
        remote.id, line.product_id, records::destination_text(line.destination), std::int64_t{line.quantity});
    if (!done) util::log::error("[impresión] no se pudo anotar lo impreso: {}", done.error().pool_text());
  }
}

}  // namespace belmo::sync
