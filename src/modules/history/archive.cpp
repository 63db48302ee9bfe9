#include "modules/history/archive.hpp"

#include <limits>

namespace belmo::history {

SaleArchiveRecord sale_archive_record_from_sale(const records::Sale& sale) {
  SaleArchiveRecord record;
  record.items.reserve(sale.items.size());
  std::uint64_t total = 0;
  for (const auto& item : sale.items) {
    record.items.push_back(SaleArchiveItem{item.product_id, item.product_name, item.product_unit_price, item.quantity});
    total += static_cast<std::uint64_t>(item.product_unit_price) * item.quantity;
    if (total > kMaxAmount) total = kMaxAmount;
  }
  record.id = sale.id;
  record.note = sale.note;
  record.created_at = sale.created_at;
  record.electronic_invoice_id = sale.electronic_invoice_id;
  record.credit_note_status = sale.credit_note_status;
  record.credit_note_error = sale.credit_note_error;
  record.total = static_cast<std::uint32_t>(total);
  record.payment_method = sale.payment_method;
  record.destination = sale.destination;
  record.status = sale.status;
  return record;
}

Result<void> archive_day_sales(SaleHistoryRepository& repository, const std::vector<records::Sale>& sales) {
  std::vector<SaleArchiveRecord> records;
  records.reserve(sales.size());
  for (const auto& sale : sales) records.push_back(sale_archive_record_from_sale(sale));
  return repository.archive_sales(records);
}

}  // namespace belmo::history
