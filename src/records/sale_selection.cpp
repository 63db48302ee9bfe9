#include "records/sale_selection.hpp"

namespace belmo::records {

namespace {
constexpr std::string_view kOrderSalePrefix = "order-";
}  // namespace

std::vector<std::string> ids_not_in(std::span<const std::string> ids, std::span<const std::string> excluded) {
  const IdSet excluded_set(excluded.begin(), excluded.end());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!excluded_set.contains(id)) out.push_back(id);
  }
  return out;
}

bool is_order_sale_charged_elsewhere(std::string_view sale_id, const IdSet& own_order_sale_ids) {
  if (!sale_id.starts_with(kOrderSalePrefix)) return false;
  return !own_order_sale_ids.contains(sale_id);
}

std::vector<const Sale*> sales_to_requeue(std::span<const Sale> sales, std::span<const std::string> missing_ids,
                                          const IdSet& queued_sale_ids, const IdSet& own_order_sale_ids) {
  std::vector<const Sale*> out;
  const IdSet missing(missing_ids.begin(), missing_ids.end());
  if (missing.empty()) return out;
  for (const Sale& sale : sales) {
    if (!missing.contains(sale.id)) continue;
    // Already in the outbox, live or dead: the drain or the dead letters
    // decide its fate, a second create would only duplicate it.
    if (queued_sale_ids.contains(sale.id)) continue;
    // Another till charged the order and uploads the sale itself.
    if (is_order_sale_charged_elsewhere(sale.id, own_order_sale_ids)) continue;
    out.push_back(&sale);
  }
  return out;
}

}  // namespace belmo::records
