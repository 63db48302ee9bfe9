#include "db/sales_database.hpp"

#include "config/store.hpp"
#include "db/business_folder.hpp"
#include "db/connection.hpp"
#include "db/fixtures/main_db_fixtures.hpp"
#include "db/pool.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

const std::string kInitializedLine = "Initialized sales DB to version " + std::to_string(SALES_DB_VERSION);

// A temporary application folder with the globals and settings, the pools
// resolving files in the open business's folder, and the console captured.
class SalesDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::testing::reset_globals();
    config::testing::reset_config();
    app_.emplace(support::TempAppDir::Options{.init_globals = true});
    close_named_pools();
    set_db_path_resolver([](std::string_view name) -> std::expected<fs::path, std::string> {
      const fs::path folder = business_dir(config::config_snapshot().business_id);
      std::error_code ec;
      fs::create_directories(folder, ec);
      if (ec) return std::unexpected(ec.message());
      return folder / name;
    });
    out_.emplace();
  }

  void TearDown() override {
    close_named_pools();
    set_db_path_resolver({});
    out_.reset();
    config::testing::reset_config();
    app_.reset();
  }

  void open_business(const std::string& id) {
    config::update_config([&](config::Config& c) {
      c.business_id = id;
      return true;
    });
  }

  fs::path file(const std::string& folder = "_default") const {
    return app_->app_dir() / "businesses" / folder / "sales.sqlite";
  }

  // A file laid out by hand before the pass, as an older release left it.
  void prepare_file(const std::string& sql, const std::string& folder = "_default") {
    fs::create_directories(file(folder).parent_path());
    auto c = Connection::open(file(folder).string());
    ASSERT_TRUE(c) << c.error().text();
    auto ok = c->execute(sql);
    ASSERT_TRUE(ok) << ok.error().text();
  }

  Connection open_file(const std::string& folder = "_default") {
    auto c = Connection::open(file(folder).string());
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  static std::int64_t version(Connection& c) {
    return c.query_one("PRAGMA user_version", [](const Row& r) { return r.int64(0); }).value_or(-1);
  }

  // "name TYPE [NOT NULL] [DEFAULT x]" for each column, in stored order.
  static std::vector<std::string> columns(Connection& c, const std::string& table) {
    auto rows = c.query_all(
        "SELECT name, type, \"notnull\", dflt_value FROM pragma_table_info(?) ORDER BY cid",
        [](const Row& r) {
          std::string text = r.text(0) + " " + r.text(1);
          if (r.int64(2) != 0) text += " NOT NULL";
          if (!r.is_null(3)) text += " DEFAULT " + r.text(3);
          return text;
        },
        table);
    return rows.value_or(std::vector<std::string>{});
  }

  static std::vector<std::string> names(Connection& c, const std::string& type) {
    return c
        .query_all("SELECT name FROM sqlite_schema WHERE type = ? AND name NOT LIKE 'sqlite_%' ORDER BY name",
                   [](const Row& r) { return r.text(0); }, type)
        .value_or(std::vector<std::string>{});
  }

  std::vector<std::string> out_lines() const { return out_->plain_lines(support::CapturedOutput::Stream::Out); }

  std::optional<support::TempAppDir> app_;
  std::optional<support::CapturedOutput> out_;
};

const std::vector<std::string> kSalesColumns = {
    "id TEXT NOT NULL",
    "created_at TEXT NOT NULL",
    "status INTEGER NOT NULL DEFAULT 1",
    "payment_method INTEGER DEFAULT NULL",
    "total INTEGER NOT NULL",
    "order_number TEXT DEFAULT NULL",
    "note TEXT DEFAULT NULL",
    "destination TEXT NOT NULL",
    "electronic_invoice_id TEXT DEFAULT NULL",
    "invoiced_hint INTEGER NOT NULL DEFAULT 0",
    "credit_note_status TEXT DEFAULT NULL",
    "credit_note_error TEXT DEFAULT NULL",
    "created_at_utc TEXT DEFAULT NULL",
};

const std::vector<std::string> kSaleItemsColumns = {
    "id TEXT NOT NULL",
    "product_id INTEGER NOT NULL",
    "product_name INTEGER NOT NULL",
    "product_unit_price INTEGER NOT NULL",
    "total_price INTEGER NOT NULL",
    "quantity INTEGER NOT NULL",
    "sale_id TEXT NOT NULL",
    "status INTEGER NOT NULL DEFAULT 1",
};

const std::vector<std::string> kDailyTotalsColumns = {
    "business_day TEXT NOT NULL",
    "total INTEGER NOT NULL",
    "sale_count INTEGER NOT NULL",
    "by_payment TEXT NOT NULL",
    "status TEXT NOT NULL",
    "verified_at TEXT DEFAULT NULL",
    "updated_at TEXT NOT NULL",
    "server_total INTEGER DEFAULT NULL",
    "reconcile_attempts INTEGER NOT NULL DEFAULT 0",
    "last_reconcile_at TEXT DEFAULT NULL",
    "last_reconcile_error TEXT DEFAULT NULL",
};

// The tables as a version-2 release left them: sales without the four later
// columns, daily_totals without its reconciliation bookkeeping.
const char* const kVersion2File =
    "CREATE TABLE sales (id TEXT PRIMARY KEY NOT NULL, created_at TEXT NOT NULL,"
    " status INTEGER NOT NULL DEFAULT 1, payment_method INTEGER DEFAULT NULL, total INTEGER NOT NULL,"
    " order_number TEXT DEFAULT NULL, note TEXT DEFAULT NULL, destination TEXT NOT NULL);"
    "CREATE TABLE sale_items (id TEXT PRIMARY KEY NOT NULL, product_id INTEGER NOT NULL,"
    " product_name INTEGER NOT NULL, product_unit_price INTEGER NOT NULL, total_price INTEGER NOT NULL,"
    " quantity INTEGER NOT NULL, sale_id TEXT NOT NULL, status INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE daily_totals (business_day TEXT PRIMARY KEY NOT NULL, total INTEGER NOT NULL,"
    " sale_count INTEGER NOT NULL, by_payment TEXT NOT NULL, status TEXT NOT NULL,"
    " verified_at TEXT DEFAULT NULL, updated_at TEXT NOT NULL);"
    "INSERT INTO sales (id, created_at, total, destination) VALUES ('s1', '2024-01-01T10:00:00+00:00', 500, 'mesa');"
    "INSERT INTO daily_totals VALUES ('2024-01-01', 500, 1, '{}', 'open', NULL, '2024-01-01T10:00:00+00:00');"
    "PRAGMA user_version = 2;";

TEST_F(SalesDatabaseTest, NewFileIsCreatedAtTheCurrentVersionWithTheWholeSchema) {
  auto ok = init_sales_database();
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 0", kInitializedLine}));

  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
  EXPECT_EQ(columns(c, "sale_items"), kSaleItemsColumns);
  EXPECT_EQ(columns(c, "daily_totals"), kDailyTotalsColumns);
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"daily_totals", "sale_items", "sales"}));
  EXPECT_EQ(names(c, "index"),
            (std::vector<std::string>{"idx_history_sale_items_sale", "idx_history_sales_created_at_utc"}));
  EXPECT_TRUE(names(c, "trigger").empty());
}

TEST_F(SalesDatabaseTest, CurrentAndNewerFilesAreLeftAlone) {
  for (int v : {SALES_DB_VERSION, SALES_DB_VERSION + 2}) {
    SCOPED_TRACE(v);
    close_named_pools();
    fs::remove_all(file().parent_path());
    out_->clear();
    prepare_file("PRAGMA user_version = " + std::to_string(v) + ";");
    auto ok = init_sales_database();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: " + std::to_string(v)}));
    Connection c = open_file();
    EXPECT_EQ(version(c), v);
    EXPECT_TRUE(names(c, "table").empty()) << "no statement of the pass ran";
  }
}

TEST_F(SalesDatabaseTest, Version2FileGainsTheReconciliationAndInvoiceColumns) {
  prepare_file(kVersion2File);
  auto ok = init_sales_database();
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 2", kInitializedLine}));

  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "daily_totals"), kDailyTotalsColumns);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
  auto day = c.query_one(
      "SELECT server_total IS NULL, reconcile_attempts, last_reconcile_at IS NULL, last_reconcile_error IS NULL"
      " FROM daily_totals",
      [](const Row& r) { return std::vector<std::int64_t>{r.int64(0), r.int64(1), r.int64(2), r.int64(3)}; });
  ASSERT_TRUE(day);
  EXPECT_EQ(*day, (std::vector<std::int64_t>{1, 0, 1, 1}));
  auto sale = c.query_one("SELECT invoiced_hint, electronic_invoice_id IS NULL FROM sales",
                          [](const Row& r) { return std::pair(r.int64(0), r.int64(1)); });
  ASSERT_TRUE(sale);
  EXPECT_EQ(sale->first, 0);
  EXPECT_EQ(sale->second, 1);
}

TEST_F(SalesDatabaseTest, Version2FileThatAlreadyHasSomeReconciliationColumnsStillUpgrades) {
  prepare_file(std::string(kVersion2File) +
               "ALTER TABLE daily_totals ADD COLUMN server_total INTEGER DEFAULT NULL;"
               "ALTER TABLE daily_totals ADD COLUMN reconcile_attempts INTEGER NOT NULL DEFAULT 0;");
  auto ok = init_sales_database();
  ASSERT_TRUE(ok) << ok.error();
  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "daily_totals"), kDailyTotalsColumns);
}

TEST_F(SalesDatabaseTest, Version5FileWithoutInvoicedHintGetsItWithZeroInExistingRows) {
  prepare_file(
      "CREATE TABLE sales (id TEXT PRIMARY KEY NOT NULL, created_at TEXT NOT NULL,"
      " status INTEGER NOT NULL DEFAULT 1, payment_method INTEGER DEFAULT NULL, total INTEGER NOT NULL,"
      " order_number TEXT DEFAULT NULL, note TEXT DEFAULT NULL, destination TEXT NOT NULL,"
      " electronic_invoice_id TEXT DEFAULT NULL, credit_note_status TEXT DEFAULT NULL);"
      "INSERT INTO sales (id, created_at, total, destination) VALUES ('s1', 'x', 1, 'd');"
      "PRAGMA user_version = 5;");
  ASSERT_TRUE(init_sales_database());
  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "sales"),
            (std::vector<std::string>{"id TEXT NOT NULL", "created_at TEXT NOT NULL",
                                      "status INTEGER NOT NULL DEFAULT 1", "payment_method INTEGER DEFAULT NULL",
                                      "total INTEGER NOT NULL", "order_number TEXT DEFAULT NULL",
                                      "note TEXT DEFAULT NULL", "destination TEXT NOT NULL",
                                      "electronic_invoice_id TEXT DEFAULT NULL", "credit_note_status TEXT DEFAULT NULL",
                                      "invoiced_hint INTEGER NOT NULL DEFAULT 0",
                                      "credit_note_error TEXT DEFAULT NULL", "created_at_utc TEXT DEFAULT NULL"}))
      << "missing columns go at the end, in the pass's order";
  EXPECT_EQ(c.query_one("SELECT invoiced_hint FROM sales", [](const Row& r) { return r.int64(0); }).value_or(-1), 0);
}

TEST_F(SalesDatabaseTest, Version0FileWithTheWholeSchemaOnlyChangesItsVersion) {
  ASSERT_TRUE(init_sales_database());
  std::string before;
  {
    Connection c = open_file();
    before = c.query_one("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema ORDER BY name)",
                         [](const Row& r) { return r.text(0); })
                 .value_or("");
    ASSERT_TRUE(c.execute("PRAGMA user_version = 0"));
  }
  out_->clear();
  ASSERT_TRUE(init_sales_database());
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 0", kInitializedLine}));
  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(c.query_one("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema ORDER BY name)",
                        [](const Row& r) { return r.text(0); })
                .value_or("?"),
            before);
}

TEST_F(SalesDatabaseTest, FailureMidPassLeavesNothingBehind) {
  // A table holding the name of the second index makes the index text fail
  // after the tables were created.
  prepare_file("CREATE TABLE idx_history_sale_items_sale (x); PRAGMA user_version = 3;");
  auto pool = get_sales_pool();
  ASSERT_TRUE(pool) << pool.error();
  auto failed = init_sales_schema(*pool);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("idx_history_sale_items_sale"), std::string::npos) << failed.error().text();
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 3"}));

  Connection c = open_file();
  EXPECT_EQ(version(c), 3);
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"idx_history_sale_items_sale"}));
  EXPECT_TRUE(names(c, "index").empty());

  // The pool's connections are usable afterwards (the transaction was rolled
  // back before they went back).
  auto again = (*pool)->acquire();
  ASSERT_TRUE(again);
  EXPECT_FALSE((*again)->in_transaction());
  EXPECT_FALSE(init_sales_database()) << "the same failure comes back at the next try";
}

TEST_F(SalesDatabaseTest, PoolIsSharedUntilTheSwitchAndThePassRunsForTheNewBusiness) {
  auto first = get_sales_pool();
  auto second = get_sales_pool();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  ASSERT_TRUE(init_sales_schema(*first));

  // What the business switch does: settings name the new business, the pools
  // are emptied, the pass runs for the new folder.
  open_business("b1");
  close_named_pools();
  auto ok = init_sales_database();
  ASSERT_TRUE(ok) << ok.error();
  auto third = get_sales_pool();
  ASSERT_TRUE(third);
  EXPECT_NE(third->get(), first->get());
  Connection c = open_file("b1");
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
}

// Every connection to the history keeps a day's pages in a larger cache;
// the other named files keep SQLite's own.
TEST_F(SalesDatabaseTest, TheHistorysConnectionsHaveTheLargerPageCache) {
  auto cache_of = [](const SharedPool& pool) {
    auto lease = pool->acquire();
    EXPECT_TRUE(lease.has_value());
    if (!lease) return std::int64_t{0};
    return lease->connection().query_one("PRAGMA cache_size", [](const Row& r) { return r.int64(0); }).value();
  };
  auto history = get_sales_pool();
  ASSERT_TRUE(history);
  EXPECT_EQ(cache_of(*history), -SALES_DB_PAGE_CACHE_KIB);
  // A second connection, opened while the first is lent, has it too.
  auto held = (*history)->acquire();
  ASSERT_TRUE(held);
  EXPECT_EQ(cache_of(*history), -SALES_DB_PAGE_CACHE_KIB);
  auto other = get_named_pool("other.sqlite");
  ASSERT_TRUE(other);
  EXPECT_EQ(cache_of(*other), -2000);
}

TEST_F(SalesDatabaseTest, TwoPassesThatMeetUpgradeOnce) {
  auto pool = get_sales_pool();
  ASSERT_TRUE(pool);
  std::latch start(2);
  std::vector<std::expected<void, DbError>> results(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = init_sales_schema(*pool);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) EXPECT_TRUE(r) << r.error().text();
  int initialized = 0;
  for (const auto& line : out_lines()) initialized += line == kInitializedLine;
  EXPECT_EQ(initialized, 1);
  Connection c = open_file();
  EXPECT_EQ(version(c), SALES_DB_VERSION);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
}

TEST_F(SalesDatabaseTest, UnopenableFileFailsWithThePoolText) {
  fs::create_directories(file());  // a folder where the file should be
  auto ok = init_sales_database();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "Failed to connect to database: sales.sqlite");
  EXPECT_TRUE(out_lines().empty());
}

// ---- the ladder: a file of every earlier version ends like a new file ----

// The tables of the older files, each as a release may have left them at its
// version (the pass before the ladder took any of versions 1 to 6 to 7, so
// each fixture lacks another part of the later schema), with rows in them.
const std::string kSalesFirstColumns =
    "id TEXT PRIMARY KEY NOT NULL, created_at TEXT NOT NULL, status INTEGER NOT NULL DEFAULT 1,"
    " payment_method INTEGER DEFAULT NULL, total INTEGER NOT NULL, order_number TEXT DEFAULT NULL,"
    " note TEXT DEFAULT NULL, destination TEXT NOT NULL";
const std::string kSaleItemsTable =
    "CREATE TABLE sale_items (id TEXT PRIMARY KEY NOT NULL, product_id INTEGER NOT NULL,"
    " product_name INTEGER NOT NULL, product_unit_price INTEGER NOT NULL, total_price INTEGER NOT NULL,"
    " quantity INTEGER NOT NULL, sale_id TEXT NOT NULL, status INTEGER NOT NULL DEFAULT 1);"
    "INSERT INTO sale_items VALUES ('i1', 'p1', 'Tinto', 250, 500, 2, 's1', 1), ('i2', 'p2', 'Pan', 100, 100, 1,"
    " 's2', 0);";
const std::string kDailyTotalsFirstColumns =
    "business_day TEXT PRIMARY KEY NOT NULL, total INTEGER NOT NULL, sale_count INTEGER NOT NULL,"
    " by_payment TEXT NOT NULL, status TEXT NOT NULL, verified_at TEXT DEFAULT NULL, updated_at TEXT NOT NULL";
const std::string kReconcileColumns =
    ", server_total INTEGER DEFAULT NULL, reconcile_attempts INTEGER NOT NULL DEFAULT 0,"
    " last_reconcile_at TEXT DEFAULT NULL, last_reconcile_error TEXT DEFAULT NULL";
const std::string kSaleRows =
    "INSERT INTO sales (id, created_at, status, payment_method, total, order_number, note, destination) VALUES"
    " ('s1', '2024-01-01T10:00:00+00:00', 1, 0, 500, '12', 'sin azúcar', 'Mesa'),"
    " ('s2', '2024-01-02T11:00:00+00:00', 0, NULL, 100, NULL, NULL, 'Llevar');";
const std::string kDayRows =
    "INSERT INTO daily_totals (business_day, total, sale_count, by_payment, status, verified_at, updated_at) VALUES"
    " ('2024-01-01', 500, 1, '{\"0\":500}', 'archived', NULL, '2024-01-01T23:00:00+00:00'),"
    " ('2024-01-02', 100, 1, '{}', 'verified', '2024-01-03T00:00:00+00:00', '2024-01-03T00:00:00+00:00');";

std::string sales_table(const std::string& later_columns) {
  return "CREATE TABLE sales (" + kSalesFirstColumns + later_columns + ");" + kSaleRows;
}
std::string daily_totals_table(const std::string& later_columns) {
  return "CREATE TABLE daily_totals (" + kDailyTotalsFirstColumns + later_columns + ");" + kDayRows;
}

struct OlderFile {
  std::int32_t version;
  std::string sql;  // the tables with their rows, without the version
};

const std::vector<OlderFile>& older_files() {
  static const std::vector<OlderFile> files = {
      {0, ""},  // a new file
      {1, sales_table("") + kSaleItemsTable},
      {2, sales_table("") + kSaleItemsTable + daily_totals_table("")},
      {3, sales_table("") + kSaleItemsTable + daily_totals_table(kReconcileColumns)},
      {4, sales_table(", electronic_invoice_id TEXT DEFAULT NULL") + kSaleItemsTable +
              daily_totals_table(kReconcileColumns)},
      {5, sales_table(", electronic_invoice_id TEXT DEFAULT NULL, credit_note_status TEXT DEFAULT NULL") +
              kSaleItemsTable + daily_totals_table(kReconcileColumns) +
              "UPDATE sales SET credit_note_status = 'pending' WHERE id = 's2';"},
      {6, sales_table(", electronic_invoice_id TEXT DEFAULT NULL, invoiced_hint INTEGER NOT NULL DEFAULT 0,"
                      " credit_note_status TEXT DEFAULT NULL") +
              kSaleItemsTable + daily_totals_table(kReconcileColumns) +
              "UPDATE sales SET invoiced_hint = 1, electronic_invoice_id = 'fe-1' WHERE id = 's1';"},
  };
  return files;
}

// Every row of each table of `layout`, as the quoted values of the columns
// that table has in `layout`, read from `data`: a file read before and after
// its upgrade through the older file's tables compares on what it held.
std::map<std::string, std::vector<std::string>> rows_of(Connection& data, Connection& layout) {
  std::map<std::string, std::vector<std::string>> out;
  auto tables = layout.query_all("SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                                 [](const Row& r) { return r.text(0); });
  EXPECT_TRUE(tables);
  for (const std::string& table : tables.value_or(std::vector<std::string>{})) {
    auto names = layout.query_all("SELECT name FROM pragma_table_info(?) ORDER BY cid",
                                  [](const Row& r) { return r.text(0); }, table);
    EXPECT_TRUE(names);
    std::string select;
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
      select += (select.empty() ? "" : " || ',' || ") + ("quote(\"" + name + "\")");
    }
    auto rows = data.query_all("SELECT " + select + " FROM \"" + table + "\" ORDER BY rowid",
                               [](const Row& r) { return r.text(0); });
    EXPECT_TRUE(rows) << table;
    out[table] = rows.value_or(std::vector<std::string>{});
  }
  return out;
}

// What a schema change is compared on: tables, columns with their types,
// NOT NULL, defaults and keys, and indexes. Column order is left out: a column
// a step adds goes at the end of its table, wherever the CREATE text puts it.
std::string schema_of(Connection& c) {
  return test::dump_schema(c, test::DumpOptions{.sort_columns = true, .with_seed_rows = false});
}

// A schema change whose step is missing leaves the files of the earlier
// versions without it: each of them, walked up the ladder, must end with the
// schema of a new file made from the current CREATE statements, and keep its
// rows. The files of the versions since the ladder are made by its own steps.
TEST_F(SalesDatabaseTest, EveryEarlierVersionReachesTheSchemaOfANewFileWithItsRows) {
  open_business("fresh");
  close_named_pools();
  ASSERT_TRUE(init_sales_database());
  std::string fresh;
  {
    Connection c = open_file("fresh");
    fresh = schema_of(c);
  }
  ASSERT_NE(fresh.find("table sales"), std::string::npos) << fresh;

  std::vector<OlderFile> files = older_files();
  ASSERT_EQ(files.back().version, 6) << "the hand-made files stop where the ladder's own steps take over";
  for (std::int32_t v = 7; v < SALES_DB_VERSION; ++v) files.push_back({v, {}});

  for (const OlderFile& older : files) {
    SCOPED_TRACE("version " + std::to_string(older.version));
    const std::string folder = fmt::format("v{}", older.version);
    fs::create_directories(file(folder).parent_path());
    {
      Connection c = open_file(folder);
      if (older.version >= 7) {
        // The tables of a version-7 file, then the steps of the versions since.
        auto built = testing::run_sales_steps(c, 1, older.version);
        ASSERT_TRUE(built) << built.error().text();
        ASSERT_TRUE(c.execute(kSaleRows + kDayRows));
      } else if (!older.sql.empty()) {
        auto ok = c.execute(older.sql);
        ASSERT_TRUE(ok) << ok.error().text();
      }
      ASSERT_TRUE(c.execute("PRAGMA user_version = " + std::to_string(older.version) + ";"));
    }
    // A copy of the older file, to read its rows through its own columns.
    const fs::path copy = file(folder).string() + ".before";
    fs::copy_file(file(folder), copy);
    auto before_file = Connection::open(copy.string());
    ASSERT_TRUE(before_file);
    const auto before = rows_of(*before_file, *before_file);

    out_->clear();
    open_business(folder);
    close_named_pools();
    auto ok = init_sales_database();
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: " + std::to_string(older.version),
                                                     kInitializedLine}));
    close_named_pools();

    Connection c = open_file(folder);
    EXPECT_EQ(version(c), SALES_DB_VERSION);
    EXPECT_EQ(schema_of(c), fresh);
    EXPECT_EQ(rows_of(c, *before_file), before);
  }
}

// The sales archived before the compared copy of their time get theirs from
// their created_at, which stays as it was: the canonical form of its instant,
// or the text itself when it is no time.
TEST_F(SalesDatabaseTest, Version7SalesGetTheComparedCopyOfTheirTime) {
  fs::create_directories(file().parent_path());
  {
    Connection c = open_file();
    ASSERT_TRUE(testing::run_sales_steps(c, 1, 7));
    ASSERT_TRUE(c.execute(
        "INSERT INTO sales (id, created_at, total, destination) VALUES"
        " ('a', '2024-01-01T09:00:00+05:00', 1, 'Mesa'), ('b', '2024-01-01T15:00:00.5Z', 1, 'Mesa'),"
        " ('c', 'ayer', 1, 'Mesa'), ('d', '2024-01-01T04:00:00+00:00', 1, 'Mesa');"
        "PRAGMA user_version = 7;"));
  }
  ASSERT_TRUE(init_sales_database());
  close_named_pools();
  Connection c = open_file();
  auto rows = c.query_all("SELECT id || ' ' || created_at || ' ' || created_at_utc FROM sales ORDER BY id",
                          [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"a 2024-01-01T09:00:00+05:00 2024-01-01T04:00:00+00:00",
                                             "b 2024-01-01T15:00:00.5Z 2024-01-01T15:00:00.500+00:00",
                                             "c ayer ayer",
                                             "d 2024-01-01T04:00:00+00:00 2024-01-01T04:00:00+00:00"}));
}

// The last released version's file, made by the steps alone, already has the
// schema of a new file: a CREATE statement changed without a new version
// differs here. Its stored text is the same as well, so a new file is laid
// down exactly as the steps lay it down.
TEST_F(SalesDatabaseTest, TheStepsAloneBuildTheSchemaOfANewFile) {
  ASSERT_TRUE(init_sales_database());
  Connection fresh = open_file();
  auto built = Connection::open(":memory:");
  ASSERT_TRUE(built);
  auto ok = testing::run_sales_steps(*built, 1, SALES_DB_VERSION);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(schema_of(*built), schema_of(fresh));
  auto stored = [](Connection& c) {
    return c.query_one("SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema ORDER BY name)",
                       [](const Row& r) { return r.text(0); })
        .value_or("?");
  };
  EXPECT_EQ(stored(*built), stored(fresh));
}

}  // namespace
}  // namespace belmo::db
