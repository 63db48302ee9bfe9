#include "db/schema_sales.hpp"

namespace belmo::db::schema {

// status: "pending" until charged, then "finished", or "canceled".
const std::string_view CREATE_ORDERS = R"(CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL,
  order_number TEXT DEFAULT NULL,
  destination TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  note TEXT DEFAULT NULL,
  kitchen_note TEXT DEFAULT NULL,
  customer_id TEXT DEFAULT NULL
);)";

// The count is taken with the new row already in the table, so a new order
// gets the number of rows plus one (2 for the first order of an empty
// table), stored as text over whatever the insert wrote.
const std::string_view CREATE_TRIGGER_ORDER_AFTER_INSERT = R"(CREATE TRIGGER IF NOT EXISTS order_after_insert
AFTER INSERT ON orders
FOR EACH ROW
BEGIN
  UPDATE orders SET order_number = (SELECT COUNT(*) + 1 FROM orders) WHERE id = NEW.id;
END;)";

const std::string_view CREATE_IDX_ORDERS_STATUS_CREATED =
    "CREATE INDEX IF NOT EXISTS idx_orders_status_created ON orders(status, created_at);";

// The pending orders of a day by the compared copy of their creation time
// (created_at is kept as it was given, of any offset); it takes the place of
// the index above.
const std::string_view CREATE_IDX_ORDERS_STATUS_CREATED_UTC =
    "CREATE INDEX IF NOT EXISTS idx_orders_status_created_utc ON orders(status, created_at_utc);";

const std::string_view CREATE_ORDER_ITEMS = R"(CREATE TABLE IF NOT EXISTS order_items (
  order_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  destination TEXT NOT NULL,
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE,
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE,
  PRIMARY KEY (order_id, product_id)
);)";

const std::string_view CREATE_IDX_ORDER_ITEMS_ORDER =
    "CREATE INDEX IF NOT EXISTS idx_order_items_order ON order_items(order_id);";

// The floor table of an order, one row per order at most.
const std::string_view CREATE_ORDER_DETAILS = R"(CREATE TABLE IF NOT EXISTS order_details (
  order_id TEXT PRIMARY KEY NOT NULL,
  table_id TEXT DEFAULT NULL,
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE,
  FOREIGN KEY (table_id) REFERENCES tables (id) ON DELETE SET NULL
);)";

// The column is declared "payment_method payment_method INTEGER": its
// declared type is "payment_method INTEGER", which has integer affinity.
// Files that have it keep it so; it is reproduced as it is.
const std::string_view CREATE_PAYMENTS_ORDER = R"(CREATE TABLE IF NOT EXISTS payments_order (
  order_id TEXT NOT NULL,
  payment_method payment_method INTEGER DEFAULT 0,
  value INTEGER,
  origen TEXT DEFAULT NULL,
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE,
  PRIMARY KEY (order_id, payment_method)
);)";

const std::string_view CREATE_IDX_PAYMENTS_ORDER_ORDER =
    "CREATE INDEX IF NOT EXISTS idx_payments_order_order ON payments_order(order_id);";

// What has been printed on kitchen tickets so far, per product and
// destination. No foreign keys: the orders code removes the rows.
const std::string_view CREATE_ORDER_PRINTED_DELTAS = R"(CREATE TABLE IF NOT EXISTS order_printed_deltas (
  order_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  destination TEXT NOT NULL DEFAULT '',
  quantity INTEGER NOT NULL,
  PRIMARY KEY (order_id, product_id, destination)
);)";

const std::string_view CREATE_PAYMENTS_METHODS = R"(CREATE TABLE IF NOT EXISTS payments_methods (
  id INTEGER PRIMARY KEY NOT NULL,
  name TEXT NOT NULL
);)";

const std::string_view SEED_PAYMENTS_METHODS =
    "INSERT OR IGNORE INTO payments_methods (name, id) VALUES "
    "('Efectivo', 0), ('Nequi', 1), ('Daviplata', 2), ('Transferencia', 3);";

// status: 1 active, 0 voided here, 2 voided by the server. The payment
// method's default (and so its SET DEFAULT) is NULL.
const std::string_view CREATE_SALES = R"(CREATE TABLE IF NOT EXISTS sales (
  id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 1,
  payment_method INTEGER DEFAULT NULL,
  order_number TEXT DEFAULT NULL,
  note TEXT DEFAULT NULL,
  destination TEXT NOT NULL,
  electronic_invoice_id TEXT DEFAULT NULL,
  synced_at TEXT DEFAULT NULL,
  FOREIGN KEY (payment_method) REFERENCES payments_methods (id) ON DELETE SET DEFAULT
);)";

const std::string_view CREATE_IDX_SALES_CREATED_AT =
    "CREATE INDEX IF NOT EXISTS idx_sales_created_at ON sales(created_at);";

// The sales of a window of days by the compared copy of their creation time;
// it takes the place of the index above, so a new sale writes no more index
// entries than before.
const std::string_view CREATE_IDX_SALES_CREATED_AT_UTC =
    "CREATE INDEX IF NOT EXISTS idx_sales_created_at_utc ON sales(created_at_utc);";

// product_id is declared INTEGER but holds text identifiers too.
const std::string_view CREATE_SALE_ITEMS = R"(CREATE TABLE IF NOT EXISTS sale_items (
  id TEXT PRIMARY KEY NOT NULL,
  product_id INTEGER NOT NULL,
  product_name TEXT,
  product_unit_price INTEGER,
  quantity INTEGER NOT NULL,
  sale_id TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 1,
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE,
  FOREIGN KEY (sale_id) REFERENCES sales (id) ON DELETE CASCADE
);)";

const std::string_view CREATE_IDX_SALE_ITEMS_SALE =
    "CREATE INDEX IF NOT EXISTS idx_sale_items_sale ON sale_items(sale_id);";

const std::string_view CREATE_ELECTRONIC_INVOICES = R"(CREATE TABLE IF NOT EXISTS electronic_invoices (
  id TEXT PRIMARY KEY NOT NULL,
  consecutive TEXT NOT NULL,
  created_at TEXT NOT NULL,
  customer_id TEXT NOT NULL,
  sale_id TEXT NOT NULL,
  cufe TEXT NOT NULL,
  cude TEXT NOT NULL,
  FOREIGN KEY (customer_id) REFERENCES customers (id) ON DELETE CASCADE,
  FOREIGN KEY (sale_id) REFERENCES sales (id) ON DELETE CASCADE
);)";

// lines: JSON object ingredient id -> quantity deducted; source "local",
// "server" or "awaiting_server". No foreign key: a row may outlive its sale.
const std::string_view CREATE_SALE_STOCK_EFFECTS = R"(CREATE TABLE IF NOT EXISTS sale_stock_effects (
  sale_id TEXT PRIMARY KEY NOT NULL,
  lines TEXT NOT NULL DEFAULT '{}',
  source TEXT NOT NULL,
  deducted_at TEXT NOT NULL,
  restored_at TEXT DEFAULT NULL,
  outcome TEXT DEFAULT NULL
);)";

const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_DEDUCTED_AT =
    "CREATE INDEX IF NOT EXISTS idx_sale_stock_effects_deducted_at ON sale_stock_effects(deducted_at);";
// With the one above, the prune of old effects finds its rows by either
// time instead of reading every effect while it holds the writer.
const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_RESTORED_AT =
    "CREATE INDEX IF NOT EXISTS idx_sale_stock_effects_restored_at ON sale_stock_effects(restored_at);";

// Sales this till made by charging one of its orders ("order-" + order id).
const std::string_view CREATE_OWN_ORDER_SALES = R"(CREATE TABLE IF NOT EXISTS own_order_sales (
  sale_id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL
);)";

const std::string_view CREATE_ORDERS_FIRST_FORM = R"(CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL,
  order_number TEXT DEFAULT NULL,
  destination TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  note TEXT DEFAULT NULL
);)";

const std::string_view CREATE_PAYMENTS_ORDER_FIRST_FORM = R"(CREATE TABLE IF NOT EXISTS payments_order (
  order_id TEXT NOT NULL,
  payment_method payment_method INTEGER DEFAULT 0,
  origen TEXT DEFAULT NULL,
  value INTEGER,
  FOREIGN KEY (order_id) REFERENCES orders (id) ON DELETE CASCADE,
  PRIMARY KEY (order_id, payment_method)
);)";

const std::string_view CREATE_ORDER_PRINTED_DELTAS_FIRST_FORM = R"(CREATE TABLE IF NOT EXISTS order_printed_deltas (
  order_id TEXT NOT NULL,
  product_id TEXT NOT NULL,
  quantity INTEGER NOT NULL,
  PRIMARY KEY (order_id, product_id)
);)";

const std::string_view CREATE_SALES_FIRST_FORM = R"(CREATE TABLE IF NOT EXISTS sales (
  id TEXT PRIMARY KEY NOT NULL,
  created_at TEXT NOT NULL,
  status INTEGER NOT NULL DEFAULT 1,
  payment_method INTEGER DEFAULT NULL,
  order_number TEXT DEFAULT NULL,
  note TEXT DEFAULT NULL,
  destination TEXT NOT NULL,
  FOREIGN KEY (payment_method) REFERENCES payments_methods (id) ON DELETE SET DEFAULT
);)";

}  // namespace belmo::db::schema
