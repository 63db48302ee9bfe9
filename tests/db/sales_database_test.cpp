#include "db/sales_database.hpp"

#include "config/store.hpp"
#include "db/business_folder.hpp"
#include "db/connection.hpp"
#include "db/pool.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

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

TEST_F(SalesDatabaseTest, NewFileIsCreatedAtVersion7WithTheWholeSchema) {
  auto ok = init_sales_database();
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 0", "Initialized sales DB to version 7"}));

  Connection c = open_file();
  EXPECT_EQ(version(c), 7);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
  EXPECT_EQ(columns(c, "sale_items"), kSaleItemsColumns);
  EXPECT_EQ(columns(c, "daily_totals"), kDailyTotalsColumns);
  EXPECT_EQ(names(c, "table"), (std::vector<std::string>{"daily_totals", "sale_items", "sales"}));
  EXPECT_EQ(names(c, "index"),
            (std::vector<std::string>{"idx_history_sale_items_sale", "idx_history_sales_created_at"}));
  EXPECT_TRUE(names(c, "trigger").empty());
}

TEST_F(SalesDatabaseTest, CurrentAndNewerFilesAreLeftAlone) {
  for (int v : {7, 9}) {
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
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 2", "Initialized sales DB to version 7"}));

  Connection c = open_file();
  EXPECT_EQ(version(c), 7);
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
  EXPECT_EQ(version(c), 7);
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
  EXPECT_EQ(version(c), 7);
  EXPECT_EQ(columns(c, "sales"),
            (std::vector<std::string>{"id TEXT NOT NULL", "created_at TEXT NOT NULL",
                                      "status INTEGER NOT NULL DEFAULT 1", "payment_method INTEGER DEFAULT NULL",
                                      "total INTEGER NOT NULL", "order_number TEXT DEFAULT NULL",
                                      "note TEXT DEFAULT NULL", "destination TEXT NOT NULL",
                                      "electronic_invoice_id TEXT DEFAULT NULL", "credit_note_status TEXT DEFAULT NULL",
                                      "invoiced_hint INTEGER NOT NULL DEFAULT 0",
                                      "credit_note_error TEXT DEFAULT NULL"}))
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
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Sales DB version: 0", "Initialized sales DB to version 7"}));
  Connection c = open_file();
  EXPECT_EQ(version(c), 7);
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
  EXPECT_EQ(version(c), 7);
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
  for (const auto& line : out_lines()) initialized += line == "Initialized sales DB to version 7";
  EXPECT_EQ(initialized, 1);
  Connection c = open_file();
  EXPECT_EQ(version(c), 7);
  EXPECT_EQ(columns(c, "sales"), kSalesColumns);
}

TEST_F(SalesDatabaseTest, UnopenableFileFailsWithThePoolText) {
  fs::create_directories(file());  // a folder where the file should be
  auto ok = init_sales_database();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), "Failed to connect to database: sales.sqlite");
  EXPECT_TRUE(out_lines().empty());
}

}  // namespace
}  // namespace belmo::db
