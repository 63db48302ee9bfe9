// The archiving service's hand-over into the history: the `Sale` records of
// one business day become `SaleArchiveRecord`s (in the same order) and are
// stored with `archive_sales`. Any thread; blocks like the repository.
#pragma once

#include "modules/history/repository.hpp"
#include "records/sale_record.hpp"

#include <vector>

namespace belmo::history {

// Items carry product id, name, unit price and quantity (not their own ids);
// total = Σ unit price × quantity, held at 4294967295; the order number is
// not carried (the history stores "1").
SaleArchiveRecord sale_archive_record_from_sale(const records::Sale& sale);

Result<void> archive_day_sales(SaleHistoryRepository& repository, const std::vector<records::Sale>& sales);

}  // namespace belmo::history
