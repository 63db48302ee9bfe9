#include "db/schema_sales_history.hpp"

namespace belmo::db::schema {

// No foreign key, CHECK or trigger anywhere in the file. The text of `sales`
// is laid out so that SQLite stores it exactly as it stores the table of a
// file whose last four columns came by ALTER TABLE: ", " before each of them
// and nothing before the closing parenthesis.
const std::string_view CREATE_HISTORY_SALES =
    "CREATE TABLE IF NOT EXISTS sales ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " created_at TEXT NOT NULL,"
    " status INTEGER NOT NULL DEFAULT 1,"
    " payment_method INTEGER DEFAULT NULL,"
    " total INTEGER NOT NULL,"
    " order_number TEXT DEFAULT NULL,"
    " note TEXT DEFAULT NULL,"
    " destination TEXT NOT NULL,"
    " electronic_invoice_id TEXT DEFAULT NULL"
    ", invoiced_hint INTEGER NOT NULL DEFAULT 0"
    ", credit_note_status TEXT DEFAULT NULL"
    ", credit_note_error TEXT DEFAULT NULL"
    ", created_at_utc TEXT DEFAULT NULL"
    ");";

// product_id and product_name are declared INTEGER in the stored format
// although they hold texts; the declaration stays as it is.
const std::string_view CREATE_HISTORY_SALE_ITEMS =
    "CREATE TABLE IF NOT EXISTS sale_items ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " product_id INTEGER NOT NULL,"
    " product_name INTEGER NOT NULL,"
    " product_unit_price INTEGER NOT NULL,"
    " total_price INTEGER NOT NULL,"
    " quantity INTEGER NOT NULL,"
    " sale_id TEXT NOT NULL,"
    " status INTEGER NOT NULL DEFAULT 1"
    ");";

const std::string_view CREATE_HISTORY_DAILY_TOTALS =
    "CREATE TABLE IF NOT EXISTS daily_totals ("
    " business_day TEXT PRIMARY KEY NOT NULL,"
    " total INTEGER NOT NULL,"
    " sale_count INTEGER NOT NULL,"
    " by_payment TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " verified_at TEXT DEFAULT NULL,"
    " updated_at TEXT NOT NULL,"
    " server_total INTEGER DEFAULT NULL,"
    " reconcile_attempts INTEGER NOT NULL DEFAULT 0,"
    " last_reconcile_at TEXT DEFAULT NULL,"
    " last_reconcile_error TEXT DEFAULT NULL"
    ");";

// The windows of days compare the copy of created_at in the canonical UTC
// form of its instant (created_at keeps the text the sale was given).
const std::string_view CREATE_IDX_HISTORY_SALES_CREATED_AT_UTC =
    "CREATE INDEX IF NOT EXISTS idx_history_sales_created_at_utc ON sales(created_at_utc);";

const std::string_view CREATE_IDX_HISTORY_SALE_ITEMS_SALE =
    "CREATE INDEX IF NOT EXISTS idx_history_sale_items_sale ON sale_items(sale_id);";

}  // namespace belmo::db::schema
