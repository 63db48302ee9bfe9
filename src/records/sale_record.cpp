/*
 * Builds active sale lines, ties `Sale` and `SaleItem` to their JSON keys and to the columns of
 * the stored rows, and writes sales as JSON text, including the upload body. The JSON descriptors
 * and the column table are separate lists over the same fields, so a new stored field of `Sale`
 * needs an entry in both. The column entries take their values from a `StoredSale` through small
 * captureless functions, which lets the whole table be constant. The functions keep no changing
 * state between calls.
 */
#include "records/sale_record.hpp"

#include "records/sale_bootstrap.hpp"
#include "records/sale_create.hpp"

#include "json/dump.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

namespace belmo::records {

std::uint32_t line_total(std::uint64_t unit_price, std::uint64_t quantity) {
  // The bound is 4,294,967,295. Testing each factor against it first keeps the 64-bit
  // multiplication from wrapping, since even the bound squared fits in 64 bits; only then can the
  // product be compared with it. A price of 3,000,000,000 times 2 gives 6,000,000,000 and is
  // returned as 4,294,967,295, while 2,500 times 3 stays 7,500.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Both factors fit 32 bits in every caller; the product fits 64.
  if (unit_price > kMax || quantity > kMax) return static_cast<std::uint32_t>(kMax);
  return static_cast<std::uint32_t>(std::min(unit_price * quantity, kMax));
}

namespace {

// One body serves both kinds of incoming line, so they cannot drift apart in how a total or status
// is set. `Item` has to offer `product_id`, `product_name`, `product_unit_price` and `quantity`.
// The item's texts are copied because it is only borrowed; `id` is taken by value and moved in.
template <typename Item>
SaleItem active_line_of(const Item& item, std::string id, std::string_view sale_id) {
  return SaleItem{.id = std::move(id),
                  .product_id = item.product_id,
                  .product_name = item.product_name,
                  .product_unit_price = item.product_unit_price,
                  .total_price = line_total(item.product_unit_price, item.quantity),
                  .quantity = item.quantity,
                  .sale_id = std::string(sale_id),
                  .status = 1};
}

}  // namespace

SaleItem active_line(const SaleItemCreate& item, std::string id, std::string_view sale_id) {
  return active_line_of(item, std::move(id), sale_id);
}

SaleItem active_line(const SaleBootstrapItem& item, std::string id, std::string_view sale_id) {
  return active_line_of(item, std::move(id), sale_id);
}


using namespace belmo::json;

const RecordDesc& json_record_of(const SaleItem*) {
  // No field here carries a flag such as `Optional`, unlike several of `Sale`. The descriptor is
  // built on the first call, which the language makes safe across threads, and the same object is
  // returned from then on.
  static const RecordDesc desc{"SaleItem",
                               {
                                   field<&SaleItem::id>("id", "id"),
                                   field<&SaleItem::product_id>("productId", "product_id"),
                                   field<&SaleItem::product_name>("productName", "product_name"),
                                   field<&SaleItem::product_unit_price>("productUnitPrice", "product_unit_price"),
                                   field<&SaleItem::total_price>("totalPrice", "total_price"),
                                   field<&SaleItem::quantity>("quantity", "quantity"),
                                   field<&SaleItem::sale_id>("saleId", "sale_id"),
                                   field<&SaleItem::status>("status", "status"),
                               }};
  return desc;
}

const RecordDesc& json_record_of(const Sale*) {
  // The order of the entries is the order of the written keys. The two credit note fields are the
  // defaulted tail, so they stay last: an array read by position can leave out only what comes at
  // its end. They are also dropped from the output when empty, whereas the other optional fields
  // lack `OmitWhenNone`.
  static const RecordDesc desc{
      "Sale",
      {
          field<&Sale::id>("id", "id"),
          field<&Sale::created_at>("createdAt", "created_at"),
          field<&Sale::status>("status", "status"),
          field<&Sale::payment_method>("paymentMethod", "payment_method"),
          field<&Sale::order_number>("orderNumber", "order_number", Optional),
          field<&Sale::note>("note", "note", Optional),
          field<&Sale::destination>("destination", "destination"),
          field<&Sale::items>("items", "items"),
          field<&Sale::electronic_invoice_id>("electronicInvoiceId", "electronic_invoice_id", Optional),
          field<&Sale::credit_note_status>("creditNoteStatus", "credit_note_status", Defaulted, OmitWhenNone),
          field<&Sale::credit_note_error>("creditNoteError", "credit_note_error", Defaulted, OmitWhenNone),
      }};
  return desc;
}

namespace {

constexpr SaleColumnValue none() { return {}; }
constexpr SaleColumnValue integer(std::int64_t value) { return {SaleColumnValue::Kind::Integer, value, {}}; }
constexpr SaleColumnValue text(std::string_view value) { return {SaleColumnValue::Kind::Text, 0, value}; }
// Only an absent text becomes NULL; a present but empty one is stored as an empty text. The view
// points into the caller's string, so the sale has to outlive the returned value.
constexpr SaleColumnValue opt_text(const std::optional<std::string>& value) { return value ? text(*value) : none(); }

using Remote = RemoteUpdate;

// name, type, field, in main, in archive, decoded, recorded, may be missing,
// remote update, value. The two tables differ in `total` (archive only) and
// `synced_at` (main only); their stored column order is their schema's, not
// this one.
constexpr SaleColumn kSaleColumns[] = {
    {"id", "TEXT PRIMARY KEY NOT NULL", SaleColumnField::Id, true, true, true, true, false, Remote::No,
     [](const StoredSale& s) { return text(s.sale.id); }},
    {"created_at", "TEXT NOT NULL", SaleColumnField::CreatedAt, true, true, true, true, false, Remote::No,
     [](const StoredSale& s) { return text(s.sale.created_at); }},
    {"status", "INTEGER NOT NULL DEFAULT 1", SaleColumnField::Status, true, true, true, false, false,
     Remote::UnlessVoided, [](const StoredSale& s) { return integer(s.sale.status); }},
    {"payment_method", "INTEGER DEFAULT NULL", SaleColumnField::PaymentMethod, true, true, true, true, false,
     Remote::Set, [](const StoredSale& s) { return s.method_stated ? integer(s.sale.payment_method) : none(); }},
    {"order_number", "TEXT DEFAULT NULL", SaleColumnField::OrderNumber, true, true, true, false, false, Remote::Set,
     [](const StoredSale& s) { return opt_text(s.sale.order_number); }},
    {"note", "TEXT DEFAULT NULL", SaleColumnField::Note, true, true, true, true, false, Remote::Set,
     [](const StoredSale& s) { return opt_text(s.sale.note); }},
    {"destination", "TEXT NOT NULL", SaleColumnField::Destination, true, true, true, true, false, Remote::Set,
     [](const StoredSale& s) { return text(destination_text(s.sale.destination)); }},
    {"total", "INTEGER NOT NULL", SaleColumnField::SaleTotal, false, true, true, false, false, Remote::No,
     [](const StoredSale& s) { return integer(s.total); }},
    {"electronic_invoice_id", "TEXT DEFAULT NULL", SaleColumnField::ElectronicInvoiceId, true, true, true, false,
     false, Remote::Set, [](const StoredSale& s) { return opt_text(s.sale.electronic_invoice_id); }},
    {"credit_note_status", "TEXT DEFAULT NULL", SaleColumnField::CreditNoteStatus, true, true, true, false, true,
     Remote::No, [](const StoredSale& s) { return opt_text(s.sale.credit_note_status); }},
    {"credit_note_error", "TEXT DEFAULT NULL", SaleColumnField::CreditNoteError, true, true, true, false, true,
     Remote::No, [](const StoredSale& s) { return opt_text(s.sale.credit_note_error); }},
    {"synced_at", "TEXT DEFAULT NULL", SaleColumnField::SyncedAt, true, false, false, false, false},
    {"invoiced_hint", "INTEGER NOT NULL DEFAULT 0", SaleColumnField::InvoicedHint, true, true, false, false, false},
    // created_at is kept as it was given; the windows of days compare this
    // copy, which no read returns.
    {"created_at_utc", "TEXT DEFAULT NULL", SaleColumnField::CreatedAtUtc, true, true, false, true, false, Remote::No,
     [](const StoredSale& s) { return text(s.created_at_utc); }},
};

}  // namespace

// The table is constant data with static lifetime, so the span and the names in it stay valid for
// the whole run.
std::span<const SaleColumn> sale_columns() { return kSaleColumns; }

// Any value other than 0 and 2 counts as not voided, so an unfamiliar status such as 3 is treated
// like an active one.
bool is_voided(std::uint8_t status) { return status == 0 || status == 2; }

std::expected<Sale, JsonError> sale_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<Sale>(value);
}

std::expected<SaleItem, JsonError> sale_item_from_json_value(const nlohmann::json& value) {
  return deserialize_from_value<SaleItem>(value);
}

void sale_to_json(const Sale& sale, std::string& out) { out += to_json_text(sale); }

void sale_item_to_json(const SaleItem& item, std::string& out) { out += to_json_text(item); }

std::string sale_to_json_string(const Sale& sale) { return to_json_text(sale); }

std::string sales_to_json(const std::vector<Sale>& sales) { return to_json_text(sales); }

std::optional<std::string> order_id_from_sale_id(std::string_view sale_id) {
  constexpr std::string_view prefix = "order-";
  // The size test turns away the bare prefix, which is 6 bytes long: "order-" gives none,
  // "order-42" gives "42". Only the first prefix is cut, so "order-order-1" gives "order-1". The
  // match is case-sensitive.
  if (sale_id.size() <= prefix.size() || !sale_id.starts_with(prefix)) return std::nullopt;
  return std::string(sale_id.substr(prefix.size()));
}

std::string sale_upload_json(const Sale& sale) {
  // A sale of a few items is written in a little under 1 KB: room for it is
  // made once instead of by doubling from nothing.
  std::string text;
  text.reserve(1024);
  // Writes straight into the reserved buffer, where `to_json_text` would return a string of its
  // own. The kind and the pointer have to describe the same type.
  json::detail::write_text(json::kind_of<Sale>, &sale, text);
  const std::optional<std::string> order_id = order_id_from_sale_id(sale.id);
  // Sales that come from no order leave here with their keys in declared order and skip the cost
  // of parsing the text again.
  if (!order_id) return text;
  // Once it gains "orderId" the payload is written again with the keys of
  // every object in ascending order.
  nlohmann::json value = nlohmann::json::parse(text);
  // An `nlohmann::json` object keeps its keys sorted, which is where the ascending order comes
  // from. For the sale "order-42" the member "orderId" with value "42" lands between "note" and
  // "orderNumber", and the keys inside each item are sorted too. `Sale` has no "orderId" key, so
  // nothing is overwritten.
  value["orderId"] = *order_id;
  return json::dump_compact(value);
}

}  // namespace belmo::records
