// The items of a sale as the sales repository returns them: each stored
// sale_items row becomes a `SaleItem` whose total is its unit price times
// its quantity (the total is not stored).
//
// Pure functions over decoded rows: any thread; nothing fails, logs or throws.
#pragma once

#include "db/sale_order_rows.hpp"
#include "records/sale_record.hpp"

#include <span>
#include <vector>

namespace belmo::db {

// Every column copied; totalPrice = productUnitPrice × quantity, held at the
// largest 32-bit total when the product is beyond it.
records::SaleItem sale_item_with_total(const SaleItemRow& row);

// The items of a sale, in the order of its rows.
std::vector<records::SaleItem> sale_item_with_total(std::span<const SaleItemRow> rows);

}  // namespace belmo::db
