#include "db/schema_catalog.hpp"

namespace belmo::db::schema {

const std::string_view CREATE_CATEGORIES = R"(CREATE TABLE IF NOT EXISTS categories (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  orden_index INTEGER NOT NULL DEFAULT 0
);)";

// A deleted product keeps its row (deleted_at, added by the ladder).
const std::string_view CREATE_PRODUCTS = R"(CREATE TABLE IF NOT EXISTS products (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  price NUMERIC NOT NULL,
  code TEXT NOT NULL DEFAULT '',
  delivery_price NUMERIC NOT NULL DEFAULT 0,
  category TEXT,
  orden_index INTEGER NOT NULL DEFAULT 0,
  station_id TEXT,
  FOREIGN KEY (category) REFERENCES categories (id) ON DELETE SET NULL,
  FOREIGN KEY (station_id) REFERENCES stations (id) ON DELETE SET NULL
);)";

// show_type is "printer" or "screen"; printer names the printer.
const std::string_view CREATE_STATIONS = R"(CREATE TABLE IF NOT EXISTS stations (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  show_type TEXT DEFAULT NULL,
  printer TEXT DEFAULT NULL
);)";

const std::string_view SEED_STATIONS =
    "INSERT OR IGNORE INTO stations (id, name, show_type, printer) VALUES ('1', 'Cocina', 'printer', NULL);";

const std::string_view CREATE_INGREDIENTS = R"(CREATE TABLE IF NOT EXISTS ingredients (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  stock NUMERIC NOT NULL DEFAULT 0,
  critical_stock NUMERIC NOT NULL DEFAULT 0,
  stokeable INTEGER NOT NULL DEFAULT 0,
  unit TEXT NOT NULL DEFAULT 'u',
  cost NUMERIC DEFAULT NULL
);)";

const std::string_view CREATE_RECIPES = R"(CREATE TABLE IF NOT EXISTS recipes (
  product_id TEXT NOT NULL,
  ingredient_id TEXT NOT NULL,
  quantity NUMERIC NOT NULL,
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE,
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE,
  PRIMARY KEY (product_id, ingredient_id)
);)";

// Each product's recipe as the server's order had it from a place on (the
// seq of the change that set it): what a sale placed after it deducts. An
// empty recipe is the row of the empty ingredient; the empty product's rows
// mark the places before which the recipes are not known here.
const std::string_view CREATE_RECIPE_VERSIONS = R"(CREATE TABLE IF NOT EXISTS recipe_versions (
  product_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  ingredient_id TEXT NOT NULL,
  quantity REAL NOT NULL,
  PRIMARY KEY (product_id, seq, ingredient_id)
) WITHOUT ROWID;)";

// The stock ledger: quantity is stored as text; ref_type / ref_id name what
// caused the movement ("sale", "sale_void", "purchase" and its id).
const std::string_view CREATE_STOCK_MOVEMENTS = R"(CREATE TABLE IF NOT EXISTS stock_movements (
  id TEXT PRIMARY KEY NOT NULL,
  ingredient_id TEXT NOT NULL,
  type TEXT NOT NULL,
  quantity TEXT NOT NULL,
  unit_cost NUMERIC DEFAULT NULL,
  ref_type TEXT DEFAULT NULL,
  ref_id TEXT DEFAULT NULL,
  note TEXT DEFAULT NULL,
  created_at TEXT NOT NULL,
  sync_state TEXT NOT NULL DEFAULT 'PENDING',
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE
);)";

// One ingredient's movements, newest first.
const std::string_view CREATE_IDX_STOCK_MOVEMENTS_INGREDIENT =
    "CREATE INDEX IF NOT EXISTS idx_stock_movements_ingredient ON stock_movements(ingredient_id, created_at DESC);";

// The paged list of all movements (created_at DESC, id ASC) without sorting
// the whole table for every page.
const std::string_view CREATE_IDX_STOCK_MOVEMENTS_CREATED =
    "CREATE INDEX IF NOT EXISTS idx_stock_movements_created ON stock_movements(created_at DESC, id ASC);";

// An ingredient's counts in the server's order: the last one governs its
// stock.
const std::string_view CREATE_IDX_STOCK_MOVEMENTS_COUNTS =
    "CREATE INDEX IF NOT EXISTS idx_stock_movements_counts ON stock_movements(ingredient_id, seq) "
    "WHERE set_to IS NOT NULL;";

// The rows of one sale, expense or manual movement, placed together.
const std::string_view CREATE_IDX_STOCK_MOVEMENTS_REF =
    "CREATE INDEX IF NOT EXISTS idx_stock_movements_ref ON stock_movements(ref_id);";

// The sales' deductions from a place in the server's order on.
const std::string_view CREATE_IDX_SALE_STOCK_EFFECTS_UNPLACED =
    "CREATE INDEX IF NOT EXISTS idx_sale_stock_effects_seq ON sale_stock_effects(seq);";

const std::string_view CREATE_ZONES = R"(CREATE TABLE IF NOT EXISTS zones (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL
);)";

// Deleting a zone deletes its tables.
const std::string_view CREATE_TABLES = R"(CREATE TABLE IF NOT EXISTS tables (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  zone_id TEXT NOT NULL,
  FOREIGN KEY (zone_id) REFERENCES zones (id) ON DELETE CASCADE
);)";

const std::string_view CREATE_CUSTOMERS = R"(CREATE TABLE IF NOT EXISTS customers (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  identification_number TEXT,
  dv TEXT,
  email TEXT,
  document_type_id TEXT,
  organization_type_id TEXT,
  type_liability_id TEXT,
  municipality_id TEXT,
  municipality_code TEXT,
  regime_type_id TEXT,
  missing_fields TEXT,
  invoice_available BOOLEAN NOT NULL DEFAULT 0,
  phone TEXT,
  address TEXT,
  note TEXT
);)";

// addresses and customer_phones are kept in every file and used by nothing;
// the row's own id refers to the customer.
const std::string_view CREATE_ADDRESSES = R"(CREATE TABLE IF NOT EXISTS addresses (
  id TEXT PRIMARY KEY NOT NULL,
  address TEXT NOT NULL,
  customer_id TEXT NOT NULL,
  name TEXT,
  FOREIGN KEY (id) REFERENCES customers (id) ON DELETE CASCADE
);)";

const std::string_view CREATE_CUSTOMER_PHONES = R"(CREATE TABLE IF NOT EXISTS customer_phones (
  id TEXT PRIMARY KEY NOT NULL,
  phone TEXT NOT NULL,
  customer_id TEXT NOT NULL,
  FOREIGN KEY (id) REFERENCES customers (id) ON DELETE CASCADE
);)";

const std::string_view CREATE_SUPPLIERS = R"(CREATE TABLE IF NOT EXISTS suppliers (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  phone TEXT,
  supplies_note TEXT,
  note TEXT
);)";

// amount is an integer amount of money. voided_at is added by the expenses
// code when it first needs it, not here.
const std::string_view CREATE_EXPENSES = R"(CREATE TABLE IF NOT EXISTS expenses (
  id TEXT PRIMARY KEY NOT NULL,
  amount INTEGER NOT NULL,
  date TEXT NOT NULL,
  category TEXT NOT NULL,
  payment_method TEXT,
  supplier_id TEXT,
  note TEXT,
  attachment_path TEXT,
  source TEXT NOT NULL DEFAULT 'manual',
  created_at TEXT NOT NULL,
  created_by TEXT,
  sync_state TEXT NOT NULL DEFAULT 'PENDING',
  FOREIGN KEY (supplier_id) REFERENCES suppliers (id) ON DELETE SET NULL
);)";

// The keyset-paged list, newest date first.
const std::string_view CREATE_IDX_EXPENSES_DATE =
    "CREATE INDEX IF NOT EXISTS idx_expenses_date ON expenses(date DESC, id ASC);";
const std::string_view CREATE_IDX_EXPENSES_CATEGORY =
    "CREATE INDEX IF NOT EXISTS idx_expenses_category ON expenses(category);";
const std::string_view CREATE_IDX_EXPENSES_SUPPLIER =
    "CREATE INDEX IF NOT EXISTS idx_expenses_supplier ON expenses(supplier_id);";

const std::string_view CREATE_INGREDIENTS_WITHOUT_COST = R"(CREATE TABLE IF NOT EXISTS ingredients (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  stock NUMERIC NOT NULL DEFAULT 0,
  critical_stock NUMERIC NOT NULL DEFAULT 0,
  stokeable INTEGER NOT NULL DEFAULT 0,
  unit TEXT NOT NULL DEFAULT 'u'
);)";

const std::string_view CREATE_PRODUCTS_INGREDIENTS = R"(CREATE TABLE IF NOT EXISTS products_ingredients (
  product_id TEXT NOT NULL,
  ingredient_id TEXT NOT NULL,
  quantity NUMERIC NOT NULL,
  FOREIGN KEY (product_id) REFERENCES products (id) ON DELETE CASCADE,
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE,
  PRIMARY KEY (product_id, ingredient_id)
);)";

const std::string_view CREATE_INGREDIENTS_CHANGES = R"(CREATE TABLE IF NOT EXISTS ingredients_changes (
  id TEXT PRIMARY KEY NOT NULL,
  ingredient_id TEXT NOT NULL,
  quantity NUMERIC NOT NULL DEFAULT 0,
  FOREIGN KEY (ingredient_id) REFERENCES ingredients (id) ON DELETE CASCADE
);)";

const std::string_view CREATE_CUSTOMERS_WITHOUT_CONTACT = R"(CREATE TABLE IF NOT EXISTS customers (
  id TEXT PRIMARY KEY NOT NULL,
  name TEXT NOT NULL,
  identification_number TEXT,
  dv TEXT,
  email TEXT,
  document_type_id TEXT,
  organization_type_id TEXT,
  type_liability_id TEXT,
  municipality_id TEXT,
  municipality_code TEXT,
  regime_type_id TEXT,
  missing_fields TEXT,
  invoice_available BOOLEAN NOT NULL DEFAULT 0
);)";

}  // namespace belmo::db::schema
