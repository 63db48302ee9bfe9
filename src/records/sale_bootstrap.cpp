/*
 * Reads the sales listed by the backend and converts them into the program's own `Sale` records. A
 * JSON value is first decoded through the descriptors into a `SaleBootstrap`, then
 * `sale_from_bootstrap` moves its contents into a `Sale`, column by column. Decoding has a strict
 * form that returns the error, one that pairs the error with the sale's id, and a lenient one that
 * logs and skips. The conversions consume their input, so a listed sale must not be used again
 * after it has been converted.
 */
#include "records/sale_bootstrap.hpp"

#include "json/debug.hpp"
#include "json/read.hpp"
#include "util/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace belmo::records {

using namespace belmo::json;

// No field is marked `Defaulted`, unlike most of those of the sale itself: a line has to bring all
// four.
const RecordDesc& json_record_of(const SaleBootstrapItem*) {
  static const RecordDesc desc{
      "SaleBootstrapItem",
      {
          field<&SaleBootstrapItem::product_id>("productId", "product_id"),
          field<&SaleBootstrapItem::product_name>("productName", "product_name"),
          field<&SaleBootstrapItem::product_unit_price>("productUnitPrice", "product_unit_price"),
          field<&SaleBootstrapItem::quantity>("quantity", "quantity"),
      }};
  return desc;
}

// Only `id` and `createdAt` are required. The `Defaulted` entries may be left out, and they have
// to stay behind the required ones, since a sale given as an array can only omit its tail.
const RecordDesc& json_record_of(const SaleBootstrap*) {
  static const RecordDesc desc{
      "SaleBootstrap",
      {
          field<&SaleBootstrap::id>("id", "id"),
          field<&SaleBootstrap::created_at>("createdAt", "created_at"),
          field<&SaleBootstrap::destination>("destination", "destination", Defaulted),
          field<&SaleBootstrap::note>("note", "note", Defaulted),
          field<&SaleBootstrap::payment_method>("paymentMethod", "payment_method", Defaulted),
          field<&SaleBootstrap::items>("items", "items", Defaulted),
          field<&SaleBootstrap::status>("status", "status", Defaulted),
          field<&SaleBootstrap::electronic_invoice_id>("electronicInvoiceId", "electronic_invoice_id", Defaulted),
          field<&SaleBootstrap::has_active_electronic_invoice>("hasActiveElectronicInvoice",
                                                               "has_active_electronic_invoice", Defaulted),
          field<&SaleBootstrap::credit_note_status>("creditNoteStatus", "credit_note_status", Defaulted),
          field<&SaleBootstrap::credit_note_error>("creditNoteError", "credit_note_error", Defaulted),
      }};
  return desc;
}

std::expected<SaleBootstrap, JsonError> read_sale_bootstrap_from_value(const nlohmann::json& value) {
  return deserialize_from_value<SaleBootstrap>(value);
}

std::expected<SaleBootstrapItem, JsonError> sale_bootstrap_item_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<SaleBootstrapItem>(value);
}

// The id is picked out before the full read, so that a failure can still say which sale it
// concerns. An object with "id": "s1" but no "createdAt" fails with the pair "s1" and the error
// text; an element that is no object gives an empty id.
std::expected<SaleBootstrap, std::pair<std::string, std::string>> sale_bootstrap_from_map_entry(
    const nlohmann::json& element) {
  std::string id;
  if (element.is_object()) {
    const auto it = element.find("id");
    // The type check comes first because `get<std::string>` throws on a value that is not a
    // string, such as a numeric id.
    if (it != element.end() && it->is_string()) id = it->get<std::string>();
  }
  auto read = read_sale_bootstrap_from_value(element);
  if (!read) return std::unexpected(std::pair{std::move(id), read.error().text()});
  return std::move(*read);
}

// One bad sale does not cost the rest of the list. The result can therefore be shorter than the
// input, and its positions need not match those of `values`.
std::vector<SaleBootstrap> sale_bootstrap_from_json_value(const std::vector<nlohmann::json>& values) {
  std::vector<SaleBootstrap> out;
  out.reserve(values.size());
  for (const nlohmann::json& value : values) {
    auto read = read_sale_bootstrap_from_value(value);
    if (read) {
      out.push_back(std::move(*read));
      continue;
    }
    util::log::warn("Venta del historial remoto ignorada por formato inesperado: {}", read.error().text());
  }
  return out;
}

std::vector<SaleItem> sale_items_from_bootstrap_items(const std::vector<SaleBootstrapItem>& items,
                                                      std::string_view sale_id) {
  std::vector<SaleItem> out;
  out.reserve(items.size());
  for (const SaleBootstrapItem& item : items) out.push_back(active_line(item, "", sale_id));
  return out;
}

Sale sale_from_bootstrap(SaleBootstrap&& b) {
  Sale sale;
  // The lines come first because they need `b.id`, which the `Id` case below moves away.
  sale.items = sale_items_from_bootstrap_items(b.items, b.id);
  // Every stored field of the sale, as the list states it: a new column of
  // the sale's table asks for its case here.
  using Field = SaleColumnField;
  // The cases move strings out of `b`, so this relies on a column being listed once: a second
  // visit would store a moved-from text.
  for (const SaleColumn& column : sale_columns()) {
    switch (column.field) {
      case Field::Id: sale.id = std::move(b.id); break;
      case Field::CreatedAt: sale.created_at = std::move(b.created_at); break;
      // The `&&` binds before the `?:`, so a sale without a status counts as valid: none gives 1,
      // 1 gives 1, and a voided 2 gives 0.
      case Field::Status: sale.status = b.status && is_voided(*b.status) ? 0 : 1; break;
      case Field::PaymentMethod: sale.payment_method = b.payment_method; break;
      case Field::OrderNumber: sale.order_number = std::nullopt; break;  // the list states none
      case Field::Note: sale.note = std::move(b.note); break;
      case Field::Destination: sale.destination = b.destination.value_or(Destination::Llevar); break;
      case Field::ElectronicInvoiceId:
        // Three states are told apart here: true and none both keep the invoice id, and only an
        // explicit false drops it. Testing the flag as a plain bool would lose the id whenever the
        // backend leaves the flag out.
        if (b.has_active_electronic_invoice != std::optional<bool>(false))
          sale.electronic_invoice_id = std::move(b.electronic_invoice_id);
        break;
      case Field::CreditNoteStatus: sale.credit_note_status = std::move(b.credit_note_status); break;
      case Field::CreditNoteError: sale.credit_note_error = std::move(b.credit_note_error); break;
      case Field::SaleTotal:
      case Field::SyncedAt:
      case Field::InvoicedHint:
      case Field::CreatedAtUtc: break;  // the archive's total and bookkeeping, not fields of a sale
    }
  }
  return sale;
}

// Sales without lines are left out silently, with no log entry. The caller's vector keeps its
// length, but the converted elements in it are left moved-from.
std::vector<Sale> sales_from_bootstraps(std::vector<SaleBootstrap>&& bootstraps) {
  std::vector<Sale> out;
  for (SaleBootstrap& b : bootstraps)
    if (!b.items.empty()) out.push_back(sale_from_bootstrap(std::move(b)));
  return out;
}

std::string sale_bootstrap_debug_fmt(const SaleBootstrap& bootstrap) { return debug_text(bootstrap); }

std::string sale_bootstrap_item_debug_fmt(const SaleBootstrapItem& item) { return debug_text(item); }

}  // namespace belmo::records
