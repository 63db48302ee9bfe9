/*
 * Builds the outgoing sale items from stored rows, the span overload going through the single-row
 * one so that both reach a total the same way.
 */
#include "db/sale_item_totals.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace belmo::db {

records::SaleItem sale_item_with_total(const SaleItemRow& row) {
  // Only total_price is computed: a unit price of 250 and a quantity of 3 give 750.
  return records::SaleItem{
      .id = row.id,
      .product_id = row.product_id,
      .product_name = row.product_name,
      .product_unit_price = row.product_unit_price,
      .total_price = records::line_total(row.product_unit_price, row.quantity),
      .quantity = row.quantity,
      .sale_id = row.sale_id,
      .status = row.status,
  };
}

std::vector<records::SaleItem> sale_item_with_total(std::span<const SaleItemRow> rows) {
  std::vector<records::SaleItem> out;
  out.reserve(rows.size());
  for (const SaleItemRow& row : rows) out.push_back(sale_item_with_total(row));
  return out;
}

}  // namespace belmo::db
