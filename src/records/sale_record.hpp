// Sale records: `Sale` (one recorded sale with its lines) and `SaleItem` (one
// line). Written as command replies, outbox payloads and upload bodies; read
// from the data of remote sale updates. Beside the JSON field table sits the
// column table of the stored `sales` rows (`sale_columns`), from which the
// db layer makes its sale statements and decoders. Plain data and pure
// functions: any thread.
#pragma once

#include "json/describe.hpp"
#include "json/error.hpp"
#include "records/destination.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::records {

struct SaleItem {
  std::string id;
  std::string product_id;
  std::string product_name;
  std::uint32_t product_unit_price = 0;
  std::uint32_t total_price = 0;
  std::uint16_t quantity = 0;
  std::string sale_id;
  std::uint8_t status = 0;

  friend bool operator==(const SaleItem&, const SaleItem&) = default;
};

// A line's total, price × quantity, held in 32 bits: a product beyond that is
// held at the largest total rather than wrapped to a small amount.
std::uint32_t line_total(std::uint64_t unit_price, std::uint64_t quantity);

struct SaleItemCreate;
struct SaleBootstrapItem;
// The active line of sale `sale_id`, with id `id`, that `item` asks for.
SaleItem active_line(const SaleItemCreate& item, std::string id, std::string_view sale_id);
SaleItem active_line(const SaleBootstrapItem& item, std::string id, std::string_view sale_id);

// Status: 1 active, 0 voided locally, 2 voided by the backend.
struct Sale {
  std::string id;
  std::string created_at;
  std::uint8_t status = 0;
  std::uint8_t payment_method = 0;
  std::optional<std::string> order_number;
  std::optional<std::string> note;
  Destination destination = Destination::Mesa;
  std::vector<SaleItem> items;
  std::optional<std::string> electronic_invoice_id;
  std::optional<std::string> credit_note_status;  // left out when none
  std::optional<std::string> credit_note_error;   // left out when none

  friend bool operator==(const Sale&, const Sale&) = default;
};

const json::RecordDesc& json_record_of(const SaleItem*);
const json::RecordDesc& json_record_of(const Sale*);

// True for 0 and 2.
bool is_voided(std::uint8_t status);

// ---- the stored rows ----

// The two files that hold a `sales` table: database.sqlite (the open
// business's sales) and sales.sqlite (the archived ones).
enum class SaleStore : std::uint8_t { Main, Archive };

// What a `sales` column holds: a field of `Sale`, the archive's stored total
// (`SaleTotal`), or bookkeeping no sale read returns.
enum class SaleColumnField : std::uint8_t {
  Id,
  CreatedAt,
  Status,
  PaymentMethod,
  OrderNumber,
  Note,
  Destination,
  SaleTotal,
  ElectronicInvoiceId,
  CreditNoteStatus,
  CreditNoteError,
  SyncedAt,
  InvoicedHint,
  CreatedAtUtc,
};

// A column's value as a stored sale gives it: NULL, an integer or a text
// (which points into the sale, or at a static text).
struct SaleColumnValue {
  enum class Kind : std::uint8_t { Null, Integer, Text };
  Kind kind = Kind::Null;
  std::int64_t integer = 0;
  std::string_view text;
};

// What a stored row is written from: the sale, the archive's stored total,
// and whether the sale states its payment method (one recorded without a
// method stores NULL, which reads back as 0).
struct StoredSale {
  const Sale& sale;
  std::uint32_t total = 0;
  bool method_stated = true;
  // created_at as the day windows compare it (util::comparable_rfc3339),
  // filled by the insert when left empty. A time written by
  // util::to_rfc3339 is its own compared copy: a new sale stamped with the
  // moment it is recorded gives it, and its time is not parsed again.
  std::string_view created_at_utc;
};

// How a remote update of a sale writes a column of database.sqlite: not at
// all, with the backend's value, or with it unless the stored sale is voided
// (a void here may still be on its way up; voiding does apply, 1 -> 0).
enum class RemoteUpdate : std::uint8_t { No, Set, UnlessVoided };

struct SaleColumn {
  std::string_view name;  // also the statements' parameter, ":name"
  std::string_view type;  // as the schema declares it
  SaleColumnField field;
  bool in_main = false;
  bool in_archive = false;
  // Selected and decoded by every read of whole sales, and written by the
  // archive's insert.
  bool decoded = false;
  // Written by the insert that records a new sale in database.sqlite (the
  // other columns take their defaults), and by the archive's insert too.
  bool recorded = false;
  // Added by a late schema step: a row read from elsewhere may lack it, and
  // then it reads as none.
  bool may_be_missing = false;
  RemoteUpdate remote = RemoteUpdate::No;
  // The value every insert and update binds at ":name"; none for the
  // bookkeeping columns, which no sale states.
  SaleColumnValue (*value)(const StoredSale&) = nullptr;

  constexpr bool in(SaleStore store) const { return store == SaleStore::Main ? in_main : in_archive; }
};

// Every column of both tables, the decoded ones in the order of the record's
// fields (the order a decoder reads them and reports the first failure).
std::span<const SaleColumn> sale_columns();

// An object by key, an array by position (its defaulted tail may be left
// out); any other kind fails expecting "struct Sale".
std::expected<Sale, json::JsonError> sale_from_json_value(const nlohmann::json& value);
std::expected<SaleItem, json::JsonError> sale_item_from_json_value(const nlohmann::json& value);

// Compact JSON text in declared key order, appended to `out`.
void sale_to_json(const Sale& sale, std::string& out);
void sale_item_to_json(const SaleItem& item, std::string& out);
std::string sale_to_json_string(const Sale& sale);
// A JSON array of sales in list order, [] when empty.
std::string sales_to_json(const std::vector<Sale>& sales);

// The order identifier carried by the identifier of an order's sale: the
// rest after "order-", when there is at least one byte of it.
std::optional<std::string> order_id_from_sale_id(std::string_view sale_id);

// The sale as the outbox queues it and the upload sends it: the sale's keys
// in declared order; when the identifier names an order (see
// `order_id_from_sale_id`), the sale with "orderId" added and the keys of
// every object in ascending order.
std::string sale_upload_json(const Sale& sale);

}  // namespace belmo::records
