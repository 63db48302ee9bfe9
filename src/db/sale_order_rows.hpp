// Row records of the sales, sales history and orders repositories and their
// decoders, plus `SaleStockEffect`, the stock effect stored with a new sale,
// and the split that builds it.
//
// Each decoder finds its columns by name (a query's alias counts) and reads
// them in record order with the decoded reads of db::Row: a missing column
// is the column-not-found error (only `credit_note_status` and
// `credit_note_error` are none when their column is missing); a non-NULL
// value must have the field's storage class exactly (TEXT for texts and
// destinations, INTEGER for integers, REAL for reals), unsigned fields must
// fit their width and texts must be UTF-8, else the row fails with a
// column-decoding error naming the column; NULL is none in an optional
// field and the empty text, 0 or 0.0 in a required one, except that a
// destination fails with "Invalid value for Destination". The first failing
// column ends the row.
//
// Plain data and stateless functions: any thread, on the thread that owns
// the row's statement.
#pragma once

#include "db/connection.hpp"
#include "db/db_error.hpp"
#include "db/row.hpp"
#include "records/destination.hpp"
#include "records/order_item.hpp"
#include "records/order_record.hpp"
#include "records/sale_record.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace belmo::db {

// The `sales` rows of both files are described once, by
// records::sale_columns(); the decoders below are made from that table, and
// so are the statements of the rows' owner (db/sale_rows.hpp). A whole sale of database.sqlite reads as a records::Sale
// without lines; an archived one of sales.sqlite as the sale with its stored
// total.
struct SaleWithTotalRow {
  records::Sale sale;  // no lines
  std::uint32_t total = 0;

  friend bool operator==(const SaleWithTotalRow&, const SaleWithTotalRow&) = default;
};

// The decoded columns of `store`'s table, comma-separated, for the select
// list of whole-sale reads.
std::string_view sale_select_columns(records::SaleStore store);

// What the period summary needs of one sale, from either file.
struct SaleHeaderRow {
  std::string id;
  std::string created_at;
  std::int64_t status = 0;  // 1 active, 0 voided here, 2 voided by the backend
  std::optional<std::int64_t> payment_method;  // NULL is none
  std::int64_t total = 0;                      // delivered as an INTEGER by the query

  friend bool operator==(const SaleHeaderRow&, const SaleHeaderRow&) = default;
};

// One row of sales.sqlite's `daily_totals`.
struct DailyTotalsRow {
  std::string business_day;  // "%Y-%m-%d"
  std::int64_t total = 0;
  std::int64_t sale_count = 0;
  std::string by_payment;  // the stored JSON text, not parsed here

  friend bool operator==(const DailyTotalsRow&, const DailyTotalsRow&) = default;
};

// One line of a sale (`sale_items` of either database; the query names the
// line's id "id").
struct SaleItemRow {
  std::string id;
  std::string product_id;
  std::string product_name;  // NULL reads as the empty text
  std::uint32_t product_unit_price = 0;  // NULL reads as 0
  std::uint16_t quantity = 0;
  std::string sale_id;
  std::uint8_t status = 0;

  friend bool operator==(const SaleItemRow&, const SaleItemRow&) = default;
};

// The total of one day of sales.
struct DailyTotalRow {
  std::string local_day;
  double daily_total = 0.0;  // delivered cast to REAL by the query

  friend bool operator==(const DailyTotalRow&, const DailyTotalRow&) = default;
};

// The head of an order.
struct OrderRow {
  std::string id;
  std::string created_at;
  std::string order_number;  // NULL reads as the empty text
  records::Destination destination = records::Destination::Mesa;
  std::optional<std::string> note;
  std::optional<std::string> customer_id;
  std::optional<std::string> kitchen_note;

  friend bool operator==(const OrderRow&, const OrderRow&) = default;
};

// The floor table of an order.
struct OrderDetailsRow {
  std::string order_id;
  std::optional<std::string> table_id;

  friend bool operator==(const OrderDetailsRow&, const OrderDetailsRow&) = default;
};

// A whole sale of database.sqlite.
std::expected<records::Sale, DbError> sale_from_row(const Row& row);
// A whole archived sale of sales.sqlite.
std::expected<SaleWithTotalRow, DbError> sale_with_total_from_row(const Row& row);
std::expected<SaleHeaderRow, DbError> sale_header_from_row(const Row& row);
std::expected<DailyTotalsRow, DbError> daily_totals_from_row(const Row& row);
std::expected<SaleItemRow, DbError> sale_item_from_row(const Row& row);
std::expected<DailyTotalRow, DbError> daily_total_from_row(const Row& row);
std::expected<OrderRow, DbError> order_from_row(const Row& row);
std::expected<OrderDetailsRow, DbError> order_details_from_row(const Row& row);
// Columns product_id, quantity, order_id, destination, product_name (the
// product's name; NULL for a deleted product reads as the empty text),
// product_price (NULL reads as 0), station_id, station_name, station_type
// and printer (the product's station; none without one).
std::expected<records::OrderItem, DbError> order_item_from_row(const Row& row);
// Columns order_id, payment_method, value (NULL is none), origen.
std::expected<records::OrderPayments, DbError> order_payments_from_row(const Row& row);

// ---- the stock effect of a new sale ----

inline constexpr std::string_view STOCK_SOURCE_LOCAL = "local";
inline constexpr std::string_view STOCK_SOURCE_SERVER = "server";

struct SaleStockEffect {
  std::map<std::string, double> lines;  // ingredient id -> quantity, by id
  std::string source;                   // "local" or "server"
  std::vector<std::string> server_ingredients;

  friend bool operator==(const SaleStockEffect&, const SaleStockEffect&) = default;
};

// Splits a sale's deduction lines. Without `split_by_local`: every line,
// source "local", no server ingredients. With it: the lines whose
// ingredient is in `local_ingredients`, the others' ids as server
// ingredients, source "local" — or, when no line is local (no lines at
// all included), no lines, no server ingredients and source "server".
SaleStockEffect stock_effect_source_map(const std::map<std::string, double>& lines, bool split_by_local,
                                        const std::set<std::string>& local_ingredients);

// The stored texts: `lines` as a JSON object ({"a":1.5}), the server
// ingredients as a JSON array of strings.
std::string stock_effect_lines_json(const SaleStockEffect& effect);
std::string stock_effect_server_ingredients_json(const SaleStockEffect& effect);

// Stores the effect with the sale (run inside the transaction that records
// the sale); a sale that already has one keeps it. Gives the rows inserted.
std::expected<std::int64_t, DbError> insert_sale_stock_effect(Connection& connection, std::string_view sale_id,
                                                              const SaleStockEffect& effect,
                                                              std::string_view deducted_at);

}  // namespace belmo::db
