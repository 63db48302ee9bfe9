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
  // Every stored column of the archive: a new column of the sale's table
  // asks for its case here (and in the repository's insert).
  using Field = records::SaleColumnField;
  for (const records::SaleColumn& column : records::sale_columns()) {
    switch (column.field) {
      case Field::Id: record.id = sale.id; break;
      case Field::CreatedAt: record.created_at = sale.created_at; break;
      case Field::Status: record.status = sale.status; break;
      case Field::PaymentMethod: record.payment_method = sale.payment_method; break;
      case Field::OrderNumber: break;  // the archive stores "1"
      case Field::Note: record.note = sale.note; break;
      case Field::Destination: record.destination = sale.destination; break;
      case Field::SaleTotal: record.total = static_cast<std::uint32_t>(total); break;
      case Field::ElectronicInvoiceId: record.electronic_invoice_id = sale.electronic_invoice_id; break;
      case Field::CreditNoteStatus: record.credit_note_status = sale.credit_note_status; break;
      case Field::CreditNoteError: record.credit_note_error = sale.credit_note_error; break;
      case Field::SyncedAt:
      case Field::InvoicedHint: break;  // bookkeeping (the hint is copied by the archive pass)
      case Field::CreatedAtUtc: break;  // written by the insert from created_at
    }
  }
  return record;
}

Result<void> archive_day_sales(SaleHistoryRepository& repository, const std::vector<records::Sale>& sales) {
  std::vector<SaleArchiveRecord> records;
  records.reserve(sales.size());
  for (const auto& sale : sales) records.push_back(sale_archive_record_from_sale(sale));
  return repository.archive_sales(records);
}

}  // namespace belmo::history
