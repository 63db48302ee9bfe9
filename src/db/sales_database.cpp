#include "db/sales_database.hpp"

#include "db/compared_times.hpp"
#include "db/schema_sales_history.hpp"
#include "db/transaction.hpp"
#include "util/log.hpp"
#include "util/try.hpp"

#include <fmt/format.h>

#include <limits>
#include <string_view>

namespace belmo::db {
namespace {

using Result = std::expected<void, DbError>;

// ---- the SQL of the released steps ----
//
// A step's SQL never changes once released: the files it upgrades were
// written by the release before it. A schema change goes into the CREATE
// statements of schema_sales_history (what a new file gets) and into a new
// step at the end of the ladder (what every older file gets).

// The tables as the catch-up step creates them when missing: version 7 less
// the three `sales` columns that only its column checks add.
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

// ---- the steps ----

// A new file (version 0, or a negative one): the current tables and indexes.
// It then goes through every later step like any older file, so each step
// adds only what is missing; on a new file they find it all there.
Result create_current(Connection& db) {
  using namespace schema;
  for (std::string_view sql : {CREATE_HISTORY_SALES, CREATE_HISTORY_SALE_ITEMS, CREATE_HISTORY_DAILY_TOTALS,
                               CREATE_IDX_HISTORY_SALES_CREATED_AT_UTC, CREATE_IDX_HISTORY_SALE_ITEMS_SALE}) {
    if (auto ok = db.execute(sql); !ok) return ok;
  }
  return {};
}

// Versions 1 to 6 (and a new file after create_current) to 7. The releases
// before the ladder brought every such file to 7 in one pass that checks each
// table, column and index, so what a file of each of those versions holds is
// not fixed: this step keeps that pass.
Result catch_up_to_7(Connection& db) {
  if (auto ok = db.execute(kTables); !ok) return ok;
  // A version-2 file has daily_totals without the reconciliation columns.
  // Each is added only when missing, so a file that has some of them (or an
  // older file whose table lacks them) is brought to the same end.
  if (auto ok = add_missing(db, kDailyTotalsColumns); !ok) return ok;
  if (auto ok = db.execute(kIndexes); !ok) return ok;
  return add_missing(db, kSalesColumns);
}

// 7 to 8: the compared copy of a sale's creation time. created_at keeps the
// text the sale was given, of any offset; the windows of days compare this
// copy, the canonical UTC form of its instant. The sales archived before get
// theirs here, and its index takes the place of created_at's.
constexpr AddedColumn kCreatedAtUtc = {"sales", "created_at_utc",
                                       "ALTER TABLE sales ADD COLUMN created_at_utc TEXT DEFAULT NULL;"};

Result step_7(Connection& db) {
  if (auto ok = add_missing(db, kCreatedAtUtc); !ok) return ok;
  const ComparableTimeFunction comparable(db);
  if (!comparable.registered()) return comparable.registered();
  for (std::string_view sql : {std::string_view("UPDATE sales SET created_at_utc = comparable_rfc3339(created_at);"),
                               std::string_view("DROP INDEX IF EXISTS idx_history_sales_created_at;"),
                               schema::CREATE_IDX_HISTORY_SALES_CREATED_AT_UTC}) {
    if (auto ok = db.execute(sql); !ok) return ok;
  }
  return {};
}

struct SalesStep {
  std::int32_t first_version;  // the stored versions that enter here
  std::int32_t last_version;   // the step leaves the file at last_version + 1
  Result (*run)(Connection&);
};

// In order; from the entry step of a file's version every later step runs.
// A new file runs them all after create_current has laid the current tables,
// so each step adds only what is missing (as catch_up_to_7 does). The next
// schema change appends {8, 8, step_8} and makes SALES_DB_VERSION 9.
constexpr SalesStep kLadder[] = {
    {std::numeric_limits<std::int32_t>::min(), 0, create_current},
    {1, 6, catch_up_to_7},
    {7, 7, step_7},
};
constexpr std::size_t kLadderSize = sizeof(kLadder) / sizeof(kLadder[0]);
constexpr bool steps_follow_on() {
  for (std::size_t i = 1; i < kLadderSize; ++i) {
    if (kLadder[i].first_version != kLadder[i - 1].last_version + 1) return false;
  }
  return true;
}
static_assert(steps_follow_on(), "each step starts at the version the one before it leaves");
static_assert(kLadder[kLadderSize - 1].last_version + 1 == SALES_DB_VERSION,
              "every version below SALES_DB_VERSION needs its step");

// Versions above this one are left alone (the current one, or newer from a
// later release).
constexpr std::int32_t kLastUpgradable = SALES_DB_VERSION - 1;

// The steps from the entry step of `version` through the one that brings a
// file to `to_version`.
Result run_ladder(Connection& db, std::int32_t version, std::int32_t to_version) {
  for (const SalesStep& step : kLadder) {
    if (step.last_version < version) continue;
    if (step.last_version >= to_version) break;
    if (auto ok = step.run(db); !ok) return ok;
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

  if (auto ok = run_ladder(db, current, SALES_DB_VERSION); !ok) return ok;
  // The version is written once, after the last step, so a file is at its
  // old version or at the current one and never in between.
  if (auto ok = db.execute(fmt::format("PRAGMA user_version = {};", SALES_DB_VERSION)); !ok) return ok;
  if (auto ok = tx.commit(); !ok) return ok;

  util::log::plain("Initialized sales DB to version {}", SALES_DB_VERSION);
  return {};
}

std::expected<void, std::string> init_sales_database() {
  auto pool = TRY(get_sales_pool());
  if (auto ok = init_sales_schema(pool); !ok) return std::unexpected(ok.error().pool_text());
  return {};
}

namespace testing {

std::expected<void, DbError> run_sales_steps(Connection& connection, std::int32_t from_version,
                                             std::int32_t to_version) {
  return run_ladder(connection, from_version, to_version);
}

}  // namespace testing

}  // namespace belmo::db
