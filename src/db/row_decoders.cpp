/*
 * Turns database result rows into typed records, one free function per record type. The by-name
 * functions fill a default-constructed record through a chain of read_column calls joined by &&,
 * so the first read that returns false skips the rest and the function returns the DbError those
 * calls share. The station decoder instead takes its cells by position in one call. No state is
 * kept between calls.
 */
#include "db/row_decoders.hpp"
#include "util/try.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace belmo::db {
namespace {

using Text = std::string;
using OptText = std::optional<std::string>;

}  // namespace

std::expected<records::Category, DbError> category_from_row(const Row& row) {
  records::Category c;
  DbError e;
  // The template argument sets how each column is read: Text for a required text, an optional type
  // where NULL must stay distinct from a value. With orden_index 70000, id and name are already
  // filled when the chain stops, and the partial record is dropped.
  if (read_column<Text>(row, "id", c.id, e) && read_column<Text>(row, "name", c.name, e) &&
      read_column<std::optional<std::uint16_t>>(row, "orden_index", c.orden_index, e)) {
    return c;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Product, DbError> product_from_row(const Row& row) {
  records::Product p;
  DbError e;
  // A NULL price becomes 0, while a NULL delivery_price stays none. The signed orden_index accepts
  // -1 here, which the unsigned 16-bit read in category_from_row refuses.
  if (read_column<Text>(row, "id", p.id, e) && read_column<Text>(row, "name", p.name, e) &&
      read_column<std::uint32_t>(row, "price", p.price, e) && read_column<OptText>(row, "code", p.code, e) &&
      read_column<std::optional<std::uint32_t>>(row, "delivery_price", p.delivery_price, e) &&
      read_column<OptText>(row, "category", p.category, e) &&
      read_column<std::optional<std::int32_t>>(row, "orden_index", p.orden_index, e) &&
      read_column<OptText>(row, "station_id", p.station_id, e)) {
    return p;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Supplier, DbError> supplier_from_row(const Row& row) {
  records::Supplier s;
  DbError e;
  // A NULL name does not fail the row but gives the empty text; the optional columns keep NULL and
  // empty text apart.
  if (read_column<Text>(row, "id", s.id, e) && read_column<Text>(row, "name", s.name, e) &&
      read_column<OptText>(row, "phone", s.phone, e) &&
      read_column<OptText>(row, "supplies_note", s.supplies_note, e) && read_column<OptText>(row, "note", s.note, e)) {
    return s;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Expense, DbError> expense_from_row(const Row& row) {
  records::Expense x;
  DbError e;
  // The amount is signed, so negative values pass. Both date and created_at are taken as plain
  // text and are not parsed here.
  if (read_column<Text>(row, "id", x.id, e) && read_column<std::int64_t>(row, "amount", x.amount, e) &&
      read_column<Text>(row, "date", x.date, e) && read_column<Text>(row, "category", x.category, e) &&
      read_column<OptText>(row, "payment_method", x.payment_method, e) &&
      read_column<OptText>(row, "supplier_id", x.supplier_id, e) && read_column<OptText>(row, "note", x.note, e) &&
      read_column<OptText>(row, "attachment_path", x.attachment_path, e) &&
      read_column<Text>(row, "source", x.source, e) && read_column<Text>(row, "created_at", x.created_at, e) &&
      read_column<OptText>(row, "created_by", x.created_by, e)) {
    // inventory_movement_ids and voided_at keep their empty defaults.
    return x;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Customer, DbError> customer_from_row(const Row& row) {
  records::Customer c;
  DbError e;
  // The optional bool has three outcomes: NULL gives none, 0 gives false and 2 gives true.
  if (read_column<Text>(row, "id", c.id, e) && read_column<Text>(row, "name", c.name, e) &&
      read_column<OptText>(row, "identification_number", c.identification_number, e) &&
      read_column<OptText>(row, "dv", c.dv, e) && read_column<OptText>(row, "email", c.email, e) &&
      read_column<OptText>(row, "document_type_id", c.document_type_id, e) &&
      read_column<OptText>(row, "organization_type_id", c.organization_type_id, e) &&
      read_column<OptText>(row, "type_liability_id", c.type_liability_id, e) &&
      read_column<OptText>(row, "municipality_id", c.municipality_id, e) &&
      read_column<OptText>(row, "municipality_code", c.municipality_code, e) &&
      read_column<OptText>(row, "regime_type_id", c.regime_type_id, e) &&
      read_column<OptText>(row, "missing_fields", c.missing_fields, e) &&
      read_column<std::optional<bool>>(row, "invoice_available", c.invoice_available, e) &&
      read_column<OptText>(row, "phone", c.phone, e) && read_column<OptText>(row, "address", c.address, e) &&
      read_column<OptText>(row, "note", c.note, e)) {
    return c;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Zone, DbError> zone_from_row(const Row& row) {
  records::Zone z;
  DbError e;
  if (read_column<Text>(row, "id", z.id, e) && read_column<Text>(row, "name", z.name, e)) return z;
  return std::unexpected(std::move(e));
}

std::expected<records::Table, DbError> table_from_row(const Row& row) {
  records::Table t;
  DbError e;
  // A NULL zone_id gives a table with an empty zone id, not an error.
  if (read_column<Text>(row, "id", t.id, e) && read_column<Text>(row, "name", t.name, e) &&
      read_column<Text>(row, "zone_id", t.zone_id, e)) {
    return t;
  }
  return std::unexpected(std::move(e));
}

std::expected<records::Station, DbError> station_from_row(const Row& row) {
  // The type list must follow the column order of the query, since no name is checked.
  auto cells = TRY(row.get_all<Text, Text, OptText, OptText>());
  auto& [id, name, show_type, printer] = cells;
  // The names refer into cells, so these moves empty it. Swapping show_type and printer would
  // still compile, as both have the same type.
  return records::Station{std::move(id), std::move(name), std::move(show_type), std::move(printer)};
}

}  // namespace belmo::db
