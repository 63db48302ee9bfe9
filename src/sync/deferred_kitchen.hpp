// The kitchen's share of a deferred remote order update: the units of the
// remote order that this till has not sent to the kitchen yet (beyond the
// larger of its local order and the base of its first queued update, and
// beyond what earlier deferred updates printed) are printed at once under
// the label "cambio remoto diferido" and added to order_printed_deltas, so
// that applying the change later does not print them again.
//
// Blocking; called by `defer_remote_change` right after the marker is
// stored, in the task of the sync pass. Never fails the deferral: read
// errors count as nothing known, print errors are reported, and every line
// is recorded even when its ticket failed.
#pragma once

#include "db/pool.hpp"
#include "sync/order_diff.hpp"

namespace belmo::records {
struct Order;
}

namespace belmo::sync {

inline constexpr std::string_view kDeferredKitchenLabel = "cambio remoto diferido";

void print_deferred_order_delta(const db::SharedPool& pool, const records::Order& remote);

// The item quantities of the "base" of the order's first live queued
// update (by seq, then id); empty when there is none or it does not read.
QuantityMap queued_update_base(const db::SharedPool& pool, std::string_view order_id);

}  // namespace belmo::sync
