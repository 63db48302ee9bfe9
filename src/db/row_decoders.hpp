// Row decoders of the category, supplier, expense and customer repositories:
// each turns one result row of a query run on the pool of database.sqlite
// into its record, finding every column by name (an alias counts) and
// ignoring further columns.
//
// Reading follows the decoded reads of db::Row: a missing column is a
// column-not-found error naming it; a non-NULL value of another storage
// class than the field's (TEXT for texts, INTEGER for integers and
// booleans), an `orden_index` outside 0..65535 or text that is not UTF-8 is
// a decode error naming the column; NULL is none in an optional field, the
// empty text or 0 in a required one. Fields are read in record order and the
// first failure ends the row. Stateless: any thread, on the thread that owns
// the row's statement.
#pragma once

#include "db/db_error.hpp"
#include "db/row.hpp"
#include "records/catalog.hpp"
#include "records/customer.hpp"
#include "records/expense.hpp"
#include "records/floor.hpp"
#include "records/supplier.hpp"

#include <expected>

namespace belmo::db {

// id, name, orden_index.
std::expected<records::Category, DbError> category_from_row(const Row& row);

// id, name, price, code, delivery_price, category, orden_index,
// station_id; price and delivery_price within 0..4294967295, orden_index a
// 32-bit signed number. deleted_at is not read.
std::expected<records::Product, DbError> product_from_row(const Row& row);

// id, name, phone, supplies_note, note.
std::expected<records::Supplier, DbError> supplier_from_row(const Row& row);

// id, amount, date, category, payment_method, supplier_id, note,
// attachment_path, source, created_at, created_by. The movement ids are
// always an empty list and the void time none: no column fills them.
std::expected<records::Expense, DbError> expense_from_row(const Row& row);

// id, name, identification_number, dv, email, document_type_id,
// organization_type_id, type_liability_id, municipality_id,
// municipality_code, regime_type_id, missing_fields, invoice_available (an
// INTEGER: 0 false, any other true), phone, address, note.
std::expected<records::Customer, DbError> customer_from_row(const Row& row);

// id, name (zones); id, name, zone_id (tables).
std::expected<records::Zone, DbError> zone_from_row(const Row& row);
std::expected<records::Table, DbError> table_from_row(const Row& row);

// By position, for "SELECT * FROM stations": 0 id, 1 name (texts), 2
// show_type, 3 printer (text or NULL, NULL read as none).
std::expected<records::Station, DbError> station_from_row(const Row& row);

}  // namespace belmo::db
