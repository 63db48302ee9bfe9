// The DDL of database.sqlite's master-data tables: categories, products,
// stations, ingredients, recipes, stock movements, zones, floor tables,
// customers (with their unused addresses and phones), suppliers and
// expenses. Fixed SQL texts, read by the migration ladder (main_database);
// constants, usable from any thread.
//
// Each CREATE TABLE holds the columns the table is created with; columns
// the ladder adds later (the `version` columns, products.deleted_at) are not
// in it. Every CREATE uses IF NOT EXISTS and every seed row INSERT OR IGNORE.
#pragma once

#include <string_view>

namespace belmo::db::schema {

extern const std::string_view CREATE_CATEGORIES;
extern const std::string_view CREATE_PRODUCTS;
extern const std::string_view CREATE_STATIONS;
extern const std::string_view SEED_STATIONS;  // "1" "Cocina", a printer station

extern const std::string_view CREATE_INGREDIENTS;
extern const std::string_view CREATE_RECIPES;
extern const std::string_view CREATE_RECIPE_VERSIONS;
extern const std::string_view CREATE_STOCK_MOVEMENTS;
extern const std::string_view CREATE_IDX_STOCK_MOVEMENTS_INGREDIENT;
extern const std::string_view CREATE_IDX_STOCK_MOVEMENTS_CREATED;
extern const std::string_view CREATE_IDX_STOCK_MOVEMENTS_COUNTS;
extern const std::string_view CREATE_IDX_STOCK_MOVEMENTS_REF;
extern const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_UNPLACED;

extern const std::string_view CREATE_ZONES;
extern const std::string_view CREATE_TABLES;

extern const std::string_view CREATE_CUSTOMERS;
extern const std::string_view CREATE_ADDRESSES;
extern const std::string_view CREATE_CUSTOMER_PHONES;

extern const std::string_view CREATE_SUPPLIERS;
extern const std::string_view CREATE_EXPENSES;
extern const std::string_view CREATE_IDX_EXPENSES_DATE;
extern const std::string_view CREATE_IDX_EXPENSES_CATEGORY;
extern const std::string_view CREATE_IDX_EXPENSES_SUPPLIER;

// Earlier forms that only files of older versions are upgraded through.
extern const std::string_view CREATE_INGREDIENTS_WITHOUT_COST;   // before cost existed
extern const std::string_view CREATE_PRODUCTS_INGREDIENTS;       // recipes under its old name
extern const std::string_view CREATE_INGREDIENTS_CHANGES;        // dropped again later
extern const std::string_view CREATE_CUSTOMERS_WITHOUT_CONTACT;  // id to invoice_available

}  // namespace belmo::db::schema
