// The DDL of database.sqlite's transaction tables: orders with their lines,
// floor table, payments and kitchen-print progress, the payment methods, the
// recent sales with their lines, electronic invoices, the stock effect of a
// sale and the marker of sales charged from this till's orders; with the
// order-number trigger. Fixed SQL texts, read by the migration ladder
// (main_database); constants, usable from any thread.
//
// Each CREATE TABLE holds the columns the table is created with; columns
// the ladder adds later (orders.version, sales.invoiced_hint, the credit
// note columns, sale_stock_effects.server_ingredients / first_sent_at, the
// compared copies sales.created_at_utc and orders.created_at_utc) are not in
// it.
#pragma once

#include <string_view>

namespace belmo::db::schema {

extern const std::string_view CREATE_ORDERS;
extern const std::string_view CREATE_TRIGGER_ORDER_AFTER_INSERT;
extern const std::string_view CREATE_IDX_ORDERS_STATUS_CREATED;
extern const std::string_view CREATE_IDX_ORDERS_STATUS_CREATED_UTC;
extern const std::string_view CREATE_ORDER_ITEMS;
extern const std::string_view CREATE_IDX_ORDER_ITEMS_ORDER;
extern const std::string_view CREATE_ORDER_DETAILS;
extern const std::string_view CREATE_PAYMENTS_ORDER;
extern const std::string_view CREATE_IDX_PAYMENTS_ORDER_ORDER;
extern const std::string_view CREATE_ORDER_PRINTED_DELTAS;

extern const std::string_view CREATE_PAYMENTS_METHODS;
extern const std::string_view SEED_PAYMENTS_METHODS;  // 0 Efectivo, 1 Nequi, 2 Daviplata, 3 Transferencia

extern const std::string_view CREATE_SALES;
extern const std::string_view CREATE_IDX_SALES_CREATED_AT;
extern const std::string_view CREATE_IDX_SALES_CREATED_AT_UTC;
extern const std::string_view CREATE_SALE_ITEMS;
extern const std::string_view CREATE_IDX_SALE_ITEMS_SALE;
extern const std::string_view CREATE_ELECTRONIC_INVOICES;
extern const std::string_view CREATE_SALE_STOCK_EFFECTS;
extern const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_DEDUCTED_AT;
extern const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_RESTORED_AT;
extern const std::string_view CREATE_OWN_ORDER_SALES;

// Earlier forms that only files of older versions are upgraded through.
extern const std::string_view CREATE_ORDERS_FIRST_FORM;                // id to note
extern const std::string_view CREATE_PAYMENTS_ORDER_FIRST_FORM;        // origen before value
extern const std::string_view CREATE_ORDER_PRINTED_DELTAS_FIRST_FORM;  // without destination
extern const std::string_view CREATE_SALES_FIRST_FORM;                 // id to destination

}  // namespace belmo::db::schema
