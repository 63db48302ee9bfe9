// The choices the reconciliation of a business day makes over sale ids: which
// of the ids the server reports missing are still to be sent (those it does
// not also report voided), and which of the day's local sales are queued
// again as sale creates.
//
// Pure functions over the lists they are given: any thread; nothing fails,
// logs or throws.
#pragma once

#include "records/sale_record.hpp"

#include <functional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

using IdSet = std::set<std::string, std::less<>>;

// The ids, in order and with their duplicates, that are not among `excluded`.
std::vector<std::string> ids_not_in(std::span<const std::string> ids, std::span<const std::string> excluded);

// Whether a sale id names a sale made by charging an order at another till:
// it starts with "order-" and is not among this till's own order sales (an
// empty list of own sales cannot vouch for any of them).
bool is_order_sale_charged_elsewhere(std::string_view sale_id, const IdSet& own_order_sale_ids);

// The local sales, in their order, whose id is missing on the server, is not
// queued already and is not an order sale charged elsewhere. The pointers
// point into `sales`. No missing id selects nothing.
std::vector<const Sale*> sales_to_requeue(std::span<const Sale> sales, std::span<const std::string> missing_ids,
                                          const IdSet& queued_sale_ids, const IdSet& own_order_sale_ids);

}  // namespace belmo::records
