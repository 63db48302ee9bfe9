#include "records/stock_quantities.hpp"

#include <nlohmann/json.hpp>

#include <cmath>

namespace belmo::records {

namespace {
constexpr double kScale = 1'000'000.0;
}  // namespace

double rounded_quantity(double quantity) {
  const double scaled = quantity * kScale;
  // A quantity so large that scaling overflows has no digits left below the
  // sixth decimal: it is kept rather than turned into infinity.
  if (!std::isfinite(scaled)) return quantity;
  return std::round(scaled) / kScale;
}

QuantityMap quantity_map_from_json(const nlohmann::json& value) {
  QuantityMap out;
  if (!value.is_object()) return out;
  for (const auto& [id, member] : value.items()) {
    if (!member.is_number()) continue;
    const double quantity = member.get<double>();
    // Only a finite, positive quantity is something to deduct or skip.
    if (!std::isfinite(quantity) || !(quantity > 0.0)) continue;
    out.emplace(id, rounded_quantity(quantity));
  }
  return out;
}

QuantitiesBySale skipped_by_count_per_sale(const std::optional<nlohmann::json>& value) {
  QuantitiesBySale out;
  if (!value || !value->is_object()) return out;
  for (const auto& [sale_id, member] : value->items()) {
    QuantityMap quantities = quantity_map_from_json(member);
    if (!quantities.empty()) out.emplace(sale_id, std::move(quantities));
  }
  return out;
}

QuantityMap round_quantities(const QuantityMap& quantities) {
  QuantityMap out;
  for (const auto& [id, quantity] : quantities) out.emplace_hint(out.end(), id, rounded_quantity(quantity));
  return out;
}

}  // namespace belmo::records
