#include "db/sales_database.hpp"

#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <string_view>

namespace belmo::db {
namespace {

// The tables at version 7, less the three `sales` columns that only the
// column steps below add. Column order is the stored order of a new file.
constexpr std::string_view kTables =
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
    ");"
    // product_id and product_name are declared INTEGER in the stored format
    // although they hold texts; the declaration stays as it is.
    "CREATE TABLE IF NOT EXISTS sale_items ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " product_id INTEGER NOT NULL,"
    " product_name INTEGER NOT NULL,"
    " product_unit_price INTEGER NOT NULL,"
    " total_price INTEGER NOT NULL,"
    " quantity INTEGER NOT NULL,"
    " sale_id TEXT NOT NULL,"
    " status INTEGER NOT NULL DEFAULT 1"
    ");"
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

constexpr std::string_view kIndexes =
    "CREATE INDEX IF NOT EXISTS idx_history_sales_created_at ON sales(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_history_sale_items_sale ON sale_items(sale_id);";

// A column that an older file may lack, with the statement that adds it at
// the end of its table. Every name here is fixed in the code.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  std::string_view alter;
};

// The reconciliation bookkeeping of daily_totals, missing from version-2 files.
constexpr AddedColumn kDailyTotalsColumns[] = {
    {"daily_totals", "server_total", "ALTER TABLE daily_totals ADD COLUMN server_total INTEGER DEFAULT NULL;"},
    {"daily_totals", "reconcile_attempts",
     "ALTER TABLE daily_totals ADD COLUMN reconcile_attempts INTEGER NOT NULL DEFAULT 0;"},
    {"daily_totals", "last_reconcile_at", "ALTER TABLE daily_totals ADD COLUMN last_reconcile_at TEXT DEFAULT NULL;"},
    {"daily_totals", "last_reconcile_error",
     "ALTER TABLE daily_totals ADD COLUMN last_reconcile_error TEXT DEFAULT NULL;"},
};

constexpr AddedColumn kSalesColumns[] = {
    {"sales", "electronic_invoice_id", "ALTER TABLE sales ADD COLUMN electronic_invoice_id TEXT DEFAULT NULL;"},
    {"sales", "invoiced_hint", "ALTER TABLE sales ADD COLUMN invoiced_hint INTEGER NOT NULL DEFAULT 0;"},
    {"sales", "credit_note_status", "ALTER TABLE sales ADD COLUMN credit_note_status TEXT DEFAULT NULL;"},
    {"sales", "credit_note_error", "ALTER TABLE sales ADD COLUMN credit_note_error TEXT DEFAULT NULL;"},
};

// Versions above this one are left alone (7, or newer from a later release).
constexpr std::int32_t kLastUpgradable = SALES_DB_VERSION - 1;

std::expected<std::int32_t, DbError> read_sales_version(Connection& connection) {
  return connection.query_one("PRAGMA user_version;", [](const Row& row) { return row.get<std::int32_t>(0); });
}

std::expected<void, DbError> add_missing(Connection& connection, const AddedColumn& added) {
  auto count = TRY(connection.query_one(
      "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
      [](const Row& row) { return row.get<std::int64_t>(0); }, added.table, added.column));
  if (count != 0) return {};
  return connection.execute(added.alter);
}

template <std::size_t N>
std::expected<void, DbError> add_missing(Connection& connection, const AddedColumn (&columns)[N]) {
  for (const AddedColumn& added : columns) {
    if (auto ok = add_missing(connection, added); !ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<SharedPool, std::string> get_sales_pool() { return get_named_pool(SALES_DB_FILE); }

std::expected<void, DbError> init_sales_schema(const SharedPool& pool) {
  if (!pool) return std::unexpected(DbError::layer(ErrorKind::Misuse, "no pool for sales.sqlite"));

  // The version is read on a connection of its own, outside any transaction,
  // which goes back to the pool before the upgrade begins.
  std::int32_t version = 0;
  {
    auto connection = TRY(pool->acquire());
    auto read = TRY(read_sales_version(*connection));
    version = read;
  }
  util::log::plain("Sales DB version: {}", version);
  if (version > kLastUpgradable) return {};

  auto connection = TRY(pool->acquire());
  Connection& db = *connection;
  // The write lock is taken at once and the version read again under it: a
  // pass for the same file that finished in the meantime (start-up and a
  // business switch may meet) is not run a second time. A transaction left
  // without commit is rolled back when it goes, before the connection
  // returns to the pool.
  auto tx = TRY(Transaction::begin(db, TransactionKind::Immediate));
  auto current = TRY(read_sales_version(db));
  if (current > kLastUpgradable) return tx.rollback();

  if (auto ok = db.execute(kTables); !ok) return ok;
  // A version-2 file has daily_totals without the reconciliation columns.
  // Each is added only when missing, so a file that has some of them (or an
  // older file whose table lacks them) is brought to the same end.
  if (auto ok = add_missing(db, kDailyTotalsColumns); !ok) return ok;
  if (auto ok = db.execute(kIndexes); !ok) return ok;
  if (auto ok = add_missing(db, kSalesColumns); !ok) return ok;
  if (auto ok = db.execute("PRAGMA user_version = 7;"); !ok) return ok;
  if (auto ok = tx.commit(); !ok) return ok;

  util::log::plain("Initialized sales DB to version {}", SALES_DB_VERSION);
  return {};
}

std::expected<void, std::string> init_sales_database() {
  auto pool = TRY(get_sales_pool());
  if (auto ok = init_sales_schema(pool); !ok) return std::unexpected(ok.error().pool_text());
  return {};
}

}  // namespace belmo::db
