/*
 * Decodes rows of the sales and orders queries into records, and prepares the stock effect stored
 * with a new sale. Each decoder stops at its first failing read, which has already filled the
 * local DbError, and moves that error into the result. Whole sales are read by walking
 * records::sale_columns(), the same table that yields their select lists, so the two stay in step.
 * For the effect, stock_effect_source_map makes the split, two functions turn it into JSON texts,
 * and insert_sale_stock_effect passes them to sale_effects.
 */
#include "db/sale_order_rows.hpp"
#include "db/plain_text.hpp"
#include "db/sale_effects.hpp"

#include "json/dump.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace belmo::db {
namespace {

using Text = std::string;
using OptText = std::optional<std::string>;

// As read_column, but a missing column leaves the field none.
bool read_default(const Row& row, std::string_view name, OptText& field, DbError& error) {
  auto value = row.decode_or_default<OptText>(name);
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  // Reached only on success, so a failed read leaves the field as it was.
  field = std::move(*value);
  return true;
}

// A destination column: TEXT holding one of the three texts; NULL, the empty
// text and any other text fail naming the column.
bool read_destination(const Row& row, std::string_view name, records::Destination& field, DbError& error) {
  Text text;
  // NULL arrives here as the empty text, without an error; it is the conversion below that refuses
  // it.
  if (!read_column<Text>(row, name, text, error)) return false;
  auto destination = records::destination_from_column_text(text);
  if (!destination) {
    // The column read itself succeeded, so the error is built by hand, with the column's name and
    // index set as well; -1 stands for an index that was not found.
    error = DbError::layer(ErrorKind::ColumnDecode,
                           fmt::format("error decoding column \"{}\": {}", name, destination.error()));
    error.column = std::string(name);
    error.column_index = row.column_index(name).value_or(-1);
    return false;
  }
  field = *destination;
  return true;
}

// One decoded column of a sale row into its field; `total` takes the
// archive's stored total.
bool read_sale_column(const Row& row, const records::SaleColumn& column, records::Sale& s, std::uint32_t& total,
                      DbError& e) {
  using Field = records::SaleColumnField;
  const std::string_view name = column.name;
  // The field picks both the target and its width: a status of 300 does not fit eight bits and
  // fails the row. There is no default case, so a compiler that checks enum switches can point out
  // a field added without a read.
  switch (column.field) {
    case Field::Id: return read_column<Text>(row, name, s.id, e);
    case Field::CreatedAt: return read_column<Text>(row, name, s.created_at, e);
    case Field::Status: return read_column<std::uint8_t>(row, name, s.status, e);
    case Field::PaymentMethod: return read_column<std::uint8_t>(row, name, s.payment_method, e);
    case Field::OrderNumber: return read_column<OptText>(row, name, s.order_number, e);
    case Field::Note: return read_column<OptText>(row, name, s.note, e);
    case Field::Destination: return read_destination(row, name, s.destination, e);
    case Field::SaleTotal: return read_column<std::uint32_t>(row, name, total, e);
    case Field::ElectronicInvoiceId: return read_column<OptText>(row, name, s.electronic_invoice_id, e);
    case Field::CreditNoteStatus: return read_default(row, name, s.credit_note_status, e);
    case Field::CreditNoteError: return read_default(row, name, s.credit_note_error, e);
    case Field::SyncedAt:
    case Field::InvoicedHint:
    case Field::CreatedAtUtc: return true;  // bookkeeping, not part of a read sale
  }
  return true;
}

bool read_sale(const Row& row, records::SaleStore store, records::Sale& sale, std::uint32_t& total, DbError& e) {
  for (const records::SaleColumn& column : records::sale_columns()) {
    // The store test matters: asking a row for a column that only the other file's table has would
    // end in a column-not-found error. A column that is not decoded is not selected either.
    if (!column.decoded || !column.in(store)) continue;
    if (!read_sale_column(row, column, sale, total, e)) return false;
  }
  return true;
}

// "a, b, c" of the columns `keep` selects in `store`'s table.
template <class Keep>
std::string sale_column_list(records::SaleStore store, Keep keep) {
  std::string out;
  for (const records::SaleColumn& column : records::sale_columns()) {
    if (!column.in(store) || !keep(column)) continue;
    // The separator goes before every name but the first, so nothing has to be trimmed; if no
    // column is kept the text is empty.
    if (!out.empty()) out += ", ";
    out += column.name;
  }
  return out;
}

}  // namespace

std::string_view sale_select_columns(records::SaleStore store) {
  // The same flag that read_sale tests, so the select list names just the columns the decoder will
  // ask for.
  auto decoded = [](const records::SaleColumn& column) { return column.decoded; };
  // Made once per file: the reads of the sale path build no SQL text.
  static const std::string main = sale_column_list(records::SaleStore::Main, decoded);
  static const std::string archive = sale_column_list(records::SaleStore::Archive, decoded);
  // The views point into function-local statics, which are built once even with several threads
  // calling and live until the program ends, so callers may hold on to them.
  return store == records::SaleStore::Main ? main : archive;
}

std::expected<records::Sale, DbError> sale_from_row(const Row& row) {
  records::Sale s;
  std::uint32_t total = 0;  // database.sqlite stores none
  DbError e;
  if (read_sale(row, records::SaleStore::Main, s, total, e)) return s;
  return std::unexpected(std::move(e));
}

// Reads with the archive's column set, where the stored total is a column of its own and lands
// beside the sale.
std::expected<SaleWithTotalRow, DbError> sale_with_total_from_row(const Row& row) {
  SaleWithTotalRow s;
  DbError e;
  if (read_sale(row, records::SaleStore::Archive, s.sale, s.total, e)) return s;
  return std::unexpected(std::move(e));
}

std::expected<SaleHeaderRow, DbError> sale_header_from_row(const Row& row) {
  SaleHeaderRow s;
  DbError e;
  // status and payment_method are read at 64 bits here, so a number too large for the eight-bit
  // fields of a whole sale still decodes in a header.
  if (read_column<Text>(row, "id", s.id, e) && read_column<Text>(row, "created_at", s.created_at, e) &&
      read_column<std::int64_t>(row, "status", s.status, e) &&
      read_column<std::optional<std::int64_t>>(row, "payment_method", s.payment_method, e) &&
      read_column<std::int64_t>(row, "total", s.total, e)) {
    return s;
  }
  return std::unexpected(std::move(e));
}

std::expected<DailyTotalsRow, DbError> daily_totals_from_row(const Row& row) {
  DailyTotalsRow d;
  DbError e;
  // by_payment is taken as plain text: malformed JSON in it passes this decoder and shows up only
  // where it is parsed.
  if (read_column<Text>(row, "business_day", d.business_day, e) &&
      read_column<std::int64_t>(row, "total", d.total, e) &&
      read_column<std::int64_t>(row, "sale_count", d.sale_count, e) &&
      read_column<Text>(row, "by_payment", d.by_payment, e)) {
    return d;
  }
  return std::unexpected(std::move(e));
}

std::expected<SaleItemRow, DbError> sale_item_from_row(const Row& row) {
  SaleItemRow i;
  DbError e;
  // quantity is 16 bits wide: 65535 decodes, 65536 fails the whole row.
  if (read_column<Text>(row, "id", i.id, e) && read_column<Text>(row, "product_id", i.product_id, e) &&
      read_column<Text>(row, "product_name", i.product_name, e) &&
      read_column<std::uint32_t>(row, "product_unit_price", i.product_unit_price, e) &&
      read_column<std::uint16_t>(row, "quantity", i.quantity, e) && read_column<Text>(row, "sale_id", i.sale_id, e) &&
      read_column<std::uint8_t>(row, "status", i.status, e)) {
    return i;
  }
  return std::unexpected(std::move(e));
}

std::expected<DailyTotalRow, DbError> daily_total_from_row(const Row& row) {
  DailyTotalRow d;
  DbError e;
  // A sum that SQLite delivers as the INTEGER 1200 fails here, while 1200.0 passes, hence the cast
  // the query must make.
  if (read_column<Text>(row, "local_day", d.local_day, e) &&
      read_column<double>(row, "daily_total", d.daily_total, e)) {
    return d;
  }
  return std::unexpected(std::move(e));
}

std::expected<OrderRow, DbError> order_from_row(const Row& row) {
  OrderRow o;
  DbError e;
  // The chain's order decides which error is seen: with both destination and note unreadable, the
  // one for destination is returned.
  if (read_column<Text>(row, "id", o.id, e) && read_column<Text>(row, "created_at", o.created_at, e) &&
      read_column<Text>(row, "order_number", o.order_number, e) &&
      read_destination(row, "destination", o.destination, e) && read_column<OptText>(row, "note", o.note, e) &&
      read_column<OptText>(row, "customer_id", o.customer_id, e) &&
      read_column<OptText>(row, "kitchen_note", o.kitchen_note, e)) {
    return o;
  }
  return std::unexpected(std::move(e));
}

std::expected<OrderDetailsRow, DbError> order_details_from_row(const Row& row) {
  OrderDetailsRow d;
  DbError e;
  // An order without a table still decodes, but the query has to select table_id even then.
  if (read_column<Text>(row, "order_id", d.order_id, e) && read_column<OptText>(row, "table_id", d.table_id, e)) {
    return d;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::OrderItem, DbError> order_item_from_row(const Row& row) {
  records::OrderItem i;
  DbError e;
  // The station columns must be in the query even for products without a station: NULL gives none,
  // a missing column fails the row.
  if (read_column<Text>(row, "product_id", i.product_id, e) &&
      read_column<std::uint16_t>(row, "quantity", i.quantity, e) &&
      read_column<OptText>(row, "order_id", i.order_id, e) && read_destination(row, "destination", i.destination, e) &&
      read_column<Text>(row, "product_name", i.product_name, e) &&
      read_column<std::uint32_t>(row, "product_price", i.product_price, e) &&
      read_column<OptText>(row, "station_id", i.station_id, e) &&
      read_column<OptText>(row, "station_name", i.station_name, e) &&
      read_column<OptText>(row, "station_type", i.station_type, e) &&
      read_column<OptText>(row, "printer", i.printer, e)) {
    return i;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::OrderPayments, DbError> order_payments_from_row(const Row& row) {
  records::OrderPayments p;
  DbError e;
  // A NULL value stays none and so remains distinct from a stored 0.
  if (read_column<Text>(row, "order_id", p.order_id, e) &&
      read_column<std::uint8_t>(row, "payment_method", p.payment_method, e) &&
      read_column<std::optional<std::uint32_t>>(row, "value", p.value, e) &&
      read_column<OptText>(row, "origen", p.origen, e)) {
    return p;
  }
  return std::unexpected(std::move(e));
}

// ---- stock effect ----

SaleStockEffect stock_effect_source_map(const std::map<std::string, double>& lines, bool split_by_local,
                                        const std::set<std::string>& local_ingredients) {
  SaleStockEffect effect;
  effect.source = std::string(STOCK_SOURCE_LOCAL);
  // Without the split, local_ingredients is not looked at, and an empty map keeps the source
  // "local"; with the split an empty map ends as "server".
  if (!split_by_local) {
    effect.lines = lines;
    return effect;
  }
  // With lines {a: 1, b: 2} and only a local, this leaves {a: 1} in lines and b in
  // server_ingredients. With neither local, both ids are collected first and then dropped by the
  // block below.
  for (const auto& [id, quantity] : lines) {
    if (local_ingredients.contains(id)) {
      effect.lines.emplace(id, quantity);
    } else {
      effect.server_ingredients.push_back(id);  // the map keeps them in id order
    }
  }
  if (effect.lines.empty()) {
    // Nothing to deduct here: the server's stock handles the whole sale.
    effect.server_ingredients.clear();
    effect.source = std::string(STOCK_SOURCE_SERVER);
  }
  return effect;
}

namespace {

// Writes the id raw, so the caller must have checked it with plain_ascii; a quote or backslash
// would break the JSON.
void append_plain_id(std::string& out, std::string_view id) {
  out += '"';
  out += id;
  out += '"';
}

}  // namespace

// Every sale writes these two texts in its own transaction: made directly,
// byte for byte as the JSON value's compact dump makes them (numbers by the
// same shortest round-trip digits), they cost no tree of values. An id with
// anything to escape or to replace still goes through the value.
std::string stock_effect_lines_json(const SaleStockEffect& effect) {
  // One id that is not plain sends the whole object through the JSON value. No lines count as
  // plain and give "{}".
  const bool plain = std::all_of(effect.lines.begin(), effect.lines.end(),
                                 [](const auto& line) { return plain_ascii(line.first); });
  if (!plain) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, quantity] : effect.lines) object[id] = quantity;
    return json::dump_compact(object);
  }
  std::string out;
  // Only an estimate, two braces and 48 bytes a line (146 for three lines); longer ids just make
  // the string grow.
  out.reserve(2 + effect.lines.size() * 48);
  out += '{';
  std::array<char, 64> digits{};
  for (const auto& [id, quantity] : effect.lines) {
    // A size of 1 means only the opening brace is there, so the first line gets no comma.
    if (out.size() > 1) out += ',';
    append_plain_id(out, id);
    out += ':';
    // JSON has no infinity or NaN. The library dumps them as null, and its to_chars requires a
    // finite number, so they must be caught before the call.
    if (std::isfinite(quantity)) {
      // to_chars writes no terminating zero and returns the end of the digits, so the length comes
      // from the pointers: 1.5 gives three characters.
      char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), quantity);
      out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
    } else {
      out += "null";
    }
  }
  out += '}';
  return out;
}

std::string stock_effect_server_ingredients_json(const SaleStockEffect& effect) {
  // The same two ways as for the lines: every id plain and the array is written directly,
  // otherwise all of it goes through the JSON value. An empty list gives "[]".
  if (!std::all_of(effect.server_ingredients.begin(), effect.server_ingredients.end(), plain_ascii)) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& id : effect.server_ingredients) array.push_back(id);
    return json::dump_compact(array);
  }
  std::string out = "[";
  for (const auto& id : effect.server_ingredients) {
    if (out.size() > 1) out += ',';
    append_plain_id(out, id);
  }
  out += ']';
  return out;
}

std::expected<std::int64_t, DbError> insert_sale_stock_effect(Connection& connection, std::string_view sale_id,
                                                              const SaleStockEffect& effect,
                                                              std::string_view deducted_at) {
  // The two JSON strings are temporaries that live until this full expression ends, so the views
  // taken of them hold for the whole insert. They must not be kept beyond it.
  return sale_effects::insert_recorded(connection, sale_id, stock_effect_lines_json(effect), effect.source,
                                       deducted_at, stock_effect_server_ingredients_json(effect));
}

}  // namespace belmo::db
