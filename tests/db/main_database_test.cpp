// The main database's connection and migration ladder, and the database
// files of the open business with the move of legacy copies.
#include "app_folder_fixture.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "db/business_files.hpp"
#include "db/business_folder.hpp"
#include "db/fixtures/main_db_fixtures.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;
using support::CapturedOutput;
using test::build_database_at;
using test::DumpOptions;
using test::dump_schema;
using test::scalar;
using test::text_scalar;
using test::user_version;

// The version this build writes, as its lines name it.
const std::string kCurrent = std::to_string(MAIN_DB_VERSION);
// A file that is already current prints this line alone. One that is upgraded prints its old
// version in the same form and then kUpgraded.
const std::string kCurrentLine = "Database version: " + kCurrent;
const std::string kUpgraded = "Upgraded database to version " + kCurrent;

// Missing parent folders are made and an existing file is replaced. The stream is a temporary, so
// the text is flushed and the file closed before the function returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing reads as "", so a comparison fails with a message instead of an
// exception.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every test gets its own app folder and captured output. Tests reach the database code either
// through open_database and business_db_path, which choose the file by the open business, or by
// running the ladder directly on a file under root(). Step hook, move faults, path resolver,
// pools, run mode and config are shared by the whole process, so TearDown puts them all back.
class MainDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::open_fresh_app_folder(app_);
  }

  void TearDown() override {
    db::testing::set_step_hook({});
    db::testing::set_move_faults({});
    set_db_path_resolver({});
    // Pools may hold connections to files in the app folder, so they are closed before app_ is
    // released.
    close_pools();
    // Left set to "test", the variable would make later tests open the in-memory database instead
    // of a file.
    unsetenv(RUN_MODE_VARIABLE);
    config::testing::reset_config();
    app_.reset();
  }

  fs::path app_dir() const { return app_->app_dir(); }
  // With no business open the folder name is "_default".
  fs::path business_folder(const std::string& name) const { return app_dir() / "businesses" / name; }
  // A path for tests that open a file themselves, with no business folder involved.
  std::string file(const std::string& name) const { return (app_->root() / name).string(); }

  static void set_business(std::optional<std::string> id) {
    config::update_config([&](config::Config& c) {
      c.business_id = id;
      return false;
    });
  }

  // Stored (and committed) version of a file, read on a connection of its own.
  std::int64_t version_of(const std::string& path) {
    Connection c = test::open_file(path);
    return user_version(c);
  }

  std::vector<std::string> out_lines() const { return out_.plain_lines(CapturedOutput::Stream::Out); }
  std::vector<std::string> err_lines() const { return out_.plain_lines(CapturedOutput::Stream::Err); }

  std::optional<support::TempAppDir> app_;
  CapturedOutput out_;
};

// A file at `version` built in code, with the rows that the test adds.
std::string make_file_at(const std::string& path, std::uint32_t version, const std::string& rows = "") {
  // The connection closes on return, so the caller can open the finished file with no other
  // connection on it.
  Connection c = test::open_file(path);
  build_database_at(c, version);
  if (!rows.empty()) {
    auto ok = c.execute(rows);
    // An EXPECT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(ok) << ok.error().text();
  }
  return path;
}

std::string fresh_schema(DumpOptions options) {
  // An in-memory database starts at version 0, so this runs the whole ladder. That prints version
  // lines, and callers that compare output have to clear it afterwards.
  auto c = Connection::open(":memory:");
  EXPECT_TRUE(run_migrations(*c));
  return dump_schema(*c, options);
}

// ---- open_database and the version line ----

TEST_F(MainDatabaseTest, NewFileIsCreatedInTheBusinessFolderAtTheCurrentVersion) {
  auto c = open_database();
  ASSERT_TRUE(c) << c.error().text();
  const fs::path path = business_folder("_default") / "database.sqlite";
  EXPECT_EQ(c->file_name(), path.string());
  EXPECT_EQ(user_version(*c), static_cast<std::int64_t>(MAIN_DB_VERSION));
  // Settings that open_database puts on the connection: write-ahead log, enforced foreign keys and
  // a wait of 5000 ms on a locked file. SQLite leaves foreign keys off by default, and both that
  // and the timeout belong to the connection, not to the file.
  EXPECT_EQ(text_scalar(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(scalar(*c, "PRAGMA busy_timeout"), 5000);
  // The version line gives the version found, 0 for a new file, before the ladder runs.
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Database path: " + path.string(), "Database version: 0",
                                                   kUpgraded}));

  out_.clear();
  auto again = open_database();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Database path: " + path.string(), kCurrentLine}))
      << "a current file only prints its version";
}

TEST_F(MainDatabaseTest, NamedBusinessGetsItsOwnFolder) {
  // The name is trimmed, the slash becomes an underscore and the two dots together become a single
  // one, which gives a_b_c.
  set_business(" a/b..c ");
  auto c = open_database();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->file_name(), (business_folder("a_b_c") / "database.sqlite").string());
}

TEST_F(MainDatabaseTest, TestRunModeOpensTheSharedInMemoryDatabase) {
  // Set before the open, because open_database chooses between file and memory when it is called.
  setenv(RUN_MODE_VARIABLE, "test", 1);
  auto first = open_database();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->is_in_memory());
  EXPECT_EQ(user_version(*first), static_cast<std::int64_t>(MAIN_DB_VERSION));
  ASSERT_TRUE(first->execute("INSERT INTO categories (id, name) VALUES ('c', 'x')"));
  // Opened while first is still in scope: SQLite drops an in-memory database when its last
  // connection closes.
  auto second = open_database();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(scalar(*second, "SELECT COUNT(*) FROM categories"), 1) << "every connection sees the same database";
  EXPECT_FALSE(fs::exists(business_folder("_default") / "database.sqlite"));
}

TEST_F(MainDatabaseTest, RunModeMustBeExactlyTest) {
  // The value is compared as it stands, so another letter case, a trailing space or an empty value
  // all open the file.
  for (const char* value : {"Test", "test ", ""}) {
    SCOPED_TRACE(value);
    setenv(RUN_MODE_VARIABLE, value, 1);
    auto c = open_database();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_FALSE(c->is_in_memory());
    EXPECT_TRUE(fs::exists(business_folder("_default") / "database.sqlite"));
  }
}

TEST_F(MainDatabaseTest, FolderThatCannotBeCreatedEndsTheOpenWithItsText) {
  // A regular file with the name of the folder makes the creation of any folder below it fail.
  write(app_dir() / "businesses", "a file where the folder should be");
  auto c = open_database();
  ASSERT_FALSE(c);
  // Just the start is compared, because the rest of the text comes from the system.
  EXPECT_TRUE(c.error().message.starts_with("Failed to create business data dir: ")) << c.error().message;

  // The pool reaches the same failure through the resolver and puts its own prefix before the
  // text.
  install_db_path_resolver();
  auto pool = get_pool();
  ASSERT_FALSE(pool);
  EXPECT_TRUE(pool.error().starts_with("Invalid database path: Failed to create business data dir: "))
      << pool.error();
}

TEST_F(MainDatabaseTest, PoolsResolveTheOpenBusinessFile) {
  // The resolver goes by the open business, so the pool's file lands in the folder of b1 without
  // the test naming a path.
  set_business("b1");
  install_db_path_resolver();
  auto pool = get_named_pool("sales.sqlite");
  ASSERT_TRUE(pool) << pool.error();
  EXPECT_EQ(fs::path((*pool)->path()), business_folder("b1") / "sales.sqlite");
  // Getting the pool is enough to create the file.
  EXPECT_TRUE(fs::exists(business_folder("b1") / "sales.sqlite"));
}

TEST_F(MainDatabaseTest, BusinessDbPathIsFatalWhenTheFolderCannotBeMade) {
  // In this style the child process runs the test again from its start instead of going on from a
  // fork, which is the recommended choice when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  write(app_dir() / "businesses", "x");
  // business_db_path returns a bare path and has no way to hand back an error, so it ends the
  // process. open_database reports the same failure as a result.
  EXPECT_DEATH(business_db_path("database.sqlite"), "Failed to create business data dir");
}

// ---- the ladder: upgrades ----

struct UpgradeCase {
  std::uint32_t version;
};

// Takes the fixture's folder and captured output and adds the starting version as a parameter.
class LadderUpgrade : public MainDatabaseTest, public ::testing::WithParamInterface<UpgradeCase> {};

// A file of each older version ends with the schema of a new file: the same
// tables, columns, keys, indexes and triggers (column order may differ).
// Every fixture goes through step 21, whose products.station_id is added by
// ALTER TABLE: DEFAULT NULL and no foreign key.
TEST_P(LadderUpgrade, EndsWithTheSchemaOfANewFile) {
  const UpgradeCase tc = GetParam();
  const std::string path = make_file_at(file("old.sqlite"), tc.version);
  // Built before the output is cleared below, as it prints the version lines of a whole ladder.
  std::string expected = fresh_schema({.sort_columns = true});
  Connection c = test::open_file(path);
  out_.clear();
  auto ok = run_migrations(c);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(user_version(c), static_cast<std::int64_t>(MAIN_DB_VERSION));
  // The first line names the version the file had at the start, not the one it ends with.
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Database version: " + std::to_string(tc.version),
                                                   kUpgraded}));

  {
    // The expected text is adjusted to what ALTER TABLE leaves behind: the foreign key line goes
    // and the column gains its default. If a new file's schema stops having one of these lines,
    // find returns npos and erase or replace throws, so the test fails instead of comparing
    // against unadjusted text.
    const std::string fk = "  FOREIGN KEY (station_id) REFERENCES stations (id) ON DELETE SET NULL\n";
    expected.erase(expected.find(fk), fk.size());
    const std::string column = "  station_id TEXT\n";
    expected.replace(expected.find(column), column.size(), "  station_id TEXT DEFAULT NULL\n");
  }
  // Columns are sorted because ALTER TABLE adds a column at the end, while a new file has it where
  // its CREATE TABLE puts it.
  EXPECT_EQ(dump_schema(c, {.sort_columns = true}), expected);

  // Run again: nothing left to do.
  out_.clear();
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(out_lines(), (std::vector<std::string>{kCurrentLine}));
}

// The starting points are versions that build_database_at can make. The name generator gives
// results such as Version24; gtest accepts letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(OlderVersions, LadderUpgrade,
                         ::testing::Values(UpgradeCase{1}, UpgradeCase{18}, UpgradeCase{19}, UpgradeCase{21},
                                           UpgradeCase{23}, UpgradeCase{24}, UpgradeCase{30}, UpgradeCase{31},
                                           UpgradeCase{35}, UpgradeCase{43}, UpgradeCase{45}),
                         [](const ::testing::TestParamInfo<UpgradeCase>& param) {
                           return "Version" + std::to_string(param.param.version);
                         });

TEST_F(MainDatabaseTest, StepTwentyFourTurnsTheOldSalesIntoSalesAndLines) {
  // At version 24 a row of history is the sale and a row of sales is one of its lines, tied by
  // history_id. The step turns them into sales and sale_items.
  const std::string path = make_file_at(file("old.sqlite"), 24, R"(
INSERT INTO products (id, name, price) VALUES ('p1', 'Empanada', 1500);
INSERT INTO history (id, created_at, payment_method, type, order_number) VALUES ('h1', '2023-05-01 10:00:00', 2, 'sale', '7');
INSERT INTO sales (id, product_id, product_name, price, quantity, history_id) VALUES ('l1', 'p1', 'Empanada', 1500.7, 3, 'h1');
)");
  Connection c = test::open_file(path);
  ASSERT_TRUE(run_migrations(c));
  // The sale keeps the id of its history row. Its time goes from "2023-05-01 10:00:00" to
  // "2023-05-01T10:00:00Z", and status and destination, which the old row lacks, come out as 1 and
  // "Llevar".
  auto sale = c.query_one(
      "SELECT id, created_at, status, payment_method, order_number, destination FROM sales",
      [](const Row& r) {
        return r.text(0) + "|" + r.text(1) + "|" + r.text(2) + "|" + r.text(3) + "|" + r.text(4) + "|" + r.text(5);
      });
  ASSERT_TRUE(sale) << sale.error().text();
  // order_number is the one the history trigger gave (its count plus one).
  EXPECT_EQ(*sale, "h1|2023-05-01T10:00:00Z|1|2|2|Llevar");
  // The price 1500.7 becomes 1500, cut and not rounded, and typeof shows that it is stored as an
  // integer. The old history_id h1 is now sale_id.
  auto line = c.query_one(
      "SELECT id, product_id, product_name, product_unit_price, typeof(product_unit_price), quantity, sale_id, "
      "status FROM sale_items",
      [](const Row& r) {
        std::string s;
        for (int i = 0; i < 8; ++i) {
          if (i > 0) s += '|';
          s += r.text(i);
        }
        return s;
      });
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(*line, "l1|p1|Empanada|1500|integer|3|h1|1");
  // Neither the old table, nor the renamed copy used on the way, nor the numbering trigger is left
  // behind.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('history', 'sales_old', "
                      "'history_after_insert')"),
            0);
}

// The sales and orders stored before the compared copy of their time get
// theirs from their created_at, which stays as it was given.
TEST_F(MainDatabaseTest, StepFiftyFourGivesSalesAndOrdersTheComparedCopyOfTheirTime) {
  // The rows cover an offset ahead of UTC, a time already in UTC, one behind UTC and a text that
  // is no time at all.
  const std::string path = make_file_at(file("old.sqlite"), 54, R"(
INSERT INTO sales (id, created_at, destination) VALUES ('a', '2024-01-01T09:00:00+05:00', 'Mesa'),
  ('b', '2024-01-01T15:00:00Z', 'Mesa'), ('c', 'ayer', 'Mesa');
INSERT INTO orders (id, created_at, destination) VALUES ('o', '2024-01-01T23:30:00-05:00', 'Mesa');
)");
  Connection c = test::open_file(path);
  ASSERT_TRUE(run_migrations(c));
  // 09:00 at +05:00 is 04:00 in UTC. "ayer" cannot be read as a time, so its copy is the same text
  // and the step does not fail. The inner query sorts the rows, because group_concat joins them in
  // the order it receives them.
  EXPECT_EQ(text_scalar(c, "SELECT group_concat(created_at || ' ' || created_at_utc, ', ') FROM "
                           "(SELECT * FROM sales ORDER BY id)"),
            "2024-01-01T09:00:00+05:00 2024-01-01T04:00:00+00:00, 2024-01-01T15:00:00Z 2024-01-01T15:00:00+00:00, "
            "ayer ayer");
  // 23:30 at -05:00 falls on the next day in UTC, so the date changes along with the hour.
  EXPECT_EQ(text_scalar(c, "SELECT created_at || ' ' || created_at_utc FROM orders"),
            "2024-01-01T23:30:00-05:00 2024-01-02T04:30:00+00:00");
}

TEST_F(MainDatabaseTest, StepNineteenNumbersSalesInTheHistory) {
  // Version 20 already has the numbering trigger of step 19 and still has history, so the test
  // works on this file as built and does not run the ladder.
  const std::string path = make_file_at(file("old.sqlite"), 20);
  Connection c = test::open_file(path);
  ASSERT_TRUE(c.execute("INSERT INTO history (id, created_at, type) VALUES ('h1', 't', 'sale');"
                        "INSERT INTO history (id, created_at, type) VALUES ('h2', 't', 'sale');"));
  // The trigger runs after the insert and counts the new row too: h1 gets 1 + 1 = 2 and h2 gets 2
  // + 1 = 3.
  EXPECT_EQ(text_scalar(c, "SELECT group_concat(order_number, ',') FROM history ORDER BY id"), "2,3");
}

TEST_F(MainDatabaseTest, StepThirtyFiveDropsOnlyQueuedPlainUploadsOfOrderSales) {
  // Five queued rows of which one meets all three conditions: entity sale, op create and an id
  // that starts with "order-". The others miss one condition each: s-1 and xorder-4 the prefix,
  // order-2 the op and order-3 the entity.
  const std::string path = make_file_at(file("old.sqlite"), 34, R"(
INSERT INTO outbox (entity, entity_id, op, payload, seq, next_attempt_at, created_at) VALUES
  ('sale', 'order-1', 'create', '{}', 1, 't', 't'),
  ('sale', 's-1', 'create', '{}', 2, 't', 't'),
  ('sale', 'order-2', 'update', '{}', 3, 't', 't'),
  ('order', 'order-3', 'create', '{}', 4, 't', 't'),
  ('sale', 'xorder-4', 'create', '{}', 5, 't', 't');
)");
  Connection c = test::open_file(path);
  ASSERT_TRUE(run_migrations(c));
  // Only order-1 is gone, and the order by seq shows the rest in their old sequence.
  EXPECT_EQ(text_scalar(c, "SELECT group_concat(entity_id, ',') FROM (SELECT entity_id FROM outbox ORDER BY seq)"),
            "s-1,order-2,order-3,xorder-4");
}

TEST_F(MainDatabaseTest, StepThirtyOneRenamesTheOldRecipesKeepingTheirRows) {
  // The recipe row refers to a product and an ingredient, so those are inserted first.
  const std::string path = make_file_at(file("old.sqlite"), 30, R"(
INSERT INTO products (id, name, price) VALUES ('p1', 'Jugo', 1);
INSERT INTO ingredients (id, name) VALUES ('i1', 'Naranja');
INSERT INTO products_ingredients (product_id, ingredient_id, quantity) VALUES ('p1', 'i1', 2);
INSERT INTO ingredients_changes (id, ingredient_id, quantity) VALUES ('x', 'i1', 1);
)");
  Connection c = test::open_file(path);
  ASSERT_TRUE(run_migrations(c));
  // The quantity is found under the new table name, so the row came across with its values.
  EXPECT_EQ(scalar(c, "SELECT quantity FROM recipes WHERE product_id = 'p1' AND ingredient_id = 'i1'"), 2);
  // Both old names are gone once the ladder has run.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('products_ingredients', "
                      "'ingredients_changes')"),
            0);
  // The outbox of the upgraded file also has its dead_at column, exactly once.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('outbox') WHERE name = 'dead_at'"), 1);
}

// ---- the ladder: failures ----

TEST_F(MainDatabaseTest, FailureMidLadderRollsBackToTheStoredVersion) {
  const std::string path = make_file_at(file("old.sqlite"), 35);
  db::testing::set_step_hook([](int step) -> std::expected<void, DbError> {
    // From version 35 the steps before 40 have already run inside the transaction when this error
    // comes, so there is work to undo.
    if (step == 40) return std::unexpected(DbError::from_sqlite(SQLITE_ERROR, "injected failure"));
    return {};
  });
  {
    Connection c = test::open_file(path);
    out_.clear();
    auto ok = run_migrations(c);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message, "injected failure");
    // Both lines are printed before the outcome is known. The "Upgraded" line therefore does not
    // prove success; the returned result does.
    EXPECT_EQ(out_lines(), (std::vector<std::string>{"Database version: 35", kUpgraded}))
        << "the version line stands although the run failed";
    // The ladder ends its own transaction when it fails. Left open, it would keep the file locked
    // for the next opener.
    EXPECT_FALSE(c.in_transaction());
  }
  EXPECT_EQ(version_of(path), 35);
  {
    Connection c = test::open_file(path);
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('own_order_sales', 'applied_events', "
                        "'parked_events', 'remote_deferred', 'sale_stock_effects')"),
              0)
        << "none of the steps of the failed run remain";
    // This table belongs to version 35, so the rollback undid the failed run and nothing older.
    EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'expenses'"), 1);
  }

  // Without the injected failure the same file goes all the way up, so the failed run left nothing
  // in the way of a retry.
  db::testing::set_step_hook({});
  Connection c = test::open_file(path);
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(version_of(path), static_cast<std::int64_t>(MAIN_DB_VERSION));
}

TEST_F(MainDatabaseTest, FailingStatementFailsEveryOpenTheSameWay) {
  // An old sale whose payment method no longer exists breaks the copy of
  // step 24 on its foreign key.
  set_business("b1");
  // The file is placed where open_database will look for it while b1 is open, so the failure is
  // met through the normal way of opening.
  const fs::path path = business_folder("b1") / "database.sqlite";
  fs::create_directories(path.parent_path());
  make_file_at(path.string(), 24, R"(
INSERT INTO history (id, created_at, payment_method, type) VALUES ('h1', '2023-05-01 10:00:00', 99, 'sale');
)");
  // The second attempt shows that the first left the file as it was: had it kept part of its work,
  // the error would differ or vanish.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = open_database();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().is_foreign_key_violation()) << c.error().text();
  }
  // The stored version is still 24 and the row that blocks the step is still there, so no data is
  // lost by trying.
  EXPECT_EQ(version_of(path.string()), 24);
  Connection c = test::open_file(path.string());
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM history"), 1);
}

TEST_F(MainDatabaseTest, NegativeStoredVersionIsAnError) {
  Connection c = test::open_file(file("neg.sqlite"));
  // SQLite stores user_version as a signed number, so a negative value can occur in a file.
  ASSERT_TRUE(c.execute("PRAGMA user_version = -1;"));
  auto ok = run_migrations(c);
  ASSERT_FALSE(ok);
  // A negative version gives a Range error instead of being taken as a new file, and the stored
  // number is not changed.
  EXPECT_EQ(ok.error().kind, ErrorKind::Range) << ok.error().text();
  EXPECT_EQ(user_version(c), -1);
}

// ---- current and newer files, and the repair ----

TEST_F(MainDatabaseTest, NewerFileIsLeftAtItsVersion) {
  Connection c = test::open_file(file("new.sqlite"));
  // The file has no tables but carries the current version number.
  ASSERT_TRUE(c.execute("PRAGMA user_version = " + kCurrent + ";"));
  out_.clear();
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(user_version(c), static_cast<std::int64_t>(MAIN_DB_VERSION));
  // The number alone decides: no step runs, so none of the tables is created, and just the version
  // line is printed.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master"), 0);
  EXPECT_EQ(out_lines(), (std::vector<std::string>{kCurrentLine}));
}

TEST_F(MainDatabaseTest, RepairAddsAMissingSyncedAtOnEveryOpen) {
  Connection c = test::open_file(file("repair.sqlite"));
  // A file marked as current whose sales table lacks synced_at. No step would add the column at
  // this version, so the repair has to run apart from the ladder.
  ASSERT_TRUE(c.execute("CREATE TABLE sales (id TEXT PRIMARY KEY NOT NULL); PRAGMA user_version = " + kCurrent + ";"));
  out_.clear();
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(out_lines(),
            (std::vector<std::string>{kCurrentLine, "Reparada columna faltante sales.synced_at"}));
  EXPECT_EQ(text_scalar(c, "SELECT type || ' ' || dflt_value FROM pragma_table_info('sales') WHERE name = "
                           "'synced_at'"),
            "TEXT NULL");
  out_.clear();
  // Once the column is there the repair does nothing and prints nothing.
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(out_lines(), (std::vector<std::string>{kCurrentLine}));
}

TEST_F(MainDatabaseTest, RepairLeavesAFileWithoutSalesAlone) {
  Connection c = test::open_file(file("nosales.sqlite"));
  ASSERT_TRUE(c.execute("PRAGMA user_version = " + kCurrent + ";"));
  // With no sales table the repair has nothing to mend. It neither fails nor creates the table.
  ASSERT_TRUE(run_migrations(c));
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sqlite_master"), 0);
}

// ---- two openers at once ----

TEST_F(MainDatabaseTest, ConcurrentOpenersMigrateTheFileOnce) {
  // Step 24 renames and drops tables: running it twice would fail.
  const std::string path = make_file_at(file("old.sqlite"), 24, R"(
INSERT INTO products (id, name, price) VALUES ('p1', 'Empanada', 1500);
INSERT INTO history (id, created_at, payment_method, type) VALUES ('h1', '2023-05-01 10:00:00', 0, 'sale');
INSERT INTO sales (id, product_id, product_name, price, quantity, history_id) VALUES ('l1', 'p1', 'E', 1500, 1, 'h1');
)");
  constexpr int kOpeners = 8;
  std::vector<Connection> connections;
  // All connections are opened beforehand, so the threads compete in the ladder and not in opening
  // the file.
  for (int i = 0; i < kOpeners; ++i) connections.push_back(test::open_file(path));
  // Every thread writes to its own element and the vector keeps its size, so no lock is needed.
  std::vector<std::optional<DbError>> errors(kOpeners);
  std::latch start(kOpeners);
  std::vector<std::thread> threads;
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      // The latch holds the threads until all eight have arrived, which makes it likely that
      // several find the file at version 24.
      start.arrive_and_wait();
      auto ok = run_migrations(connections[static_cast<std::size_t>(i)]);
      if (!ok) errors[static_cast<std::size_t>(i)] = ok.error();
    });
  }
  // Results are read after the join, when no thread can still be writing them.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kOpeners; ++i) {
    // The text after << is evaluated only when the check fails, so the empty optional is not read
    // on success.
    EXPECT_FALSE(errors[static_cast<std::size_t>(i)].has_value())
        << "opener " << i << ": " << errors[static_cast<std::size_t>(i)]->text();
  }
  const std::vector<std::string> lines = out_lines();
  const auto upgraded = std::count_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l == kUpgraded; });
  // One opener does the upgrade. The other seven have to find the version it stored and leave the
  // file alone, though some may have arrived while it was still 24.
  EXPECT_EQ(upgraded, 1);
  EXPECT_EQ(version_of(path), static_cast<std::int64_t>(MAIN_DB_VERSION));
  Connection c = test::open_file(path);
  // One sale and one line, as in the old file: the copy of step 24 ran once.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sales"), 1);
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM sale_items"), 1);
}

// ---- add_column_if_missing ----

TEST_F(MainDatabaseTest, AddColumnIfMissing) {
  Connection c = test::open_file(file("cols.sqlite"));
  ASSERT_TRUE(c.execute("CREATE TABLE t (id TEXT);"));
  // A quoted default is accepted as part of the declaration.
  ASSERT_TRUE(add_column_if_missing(c, "t", "extra", "TEXT NOT NULL DEFAULT '[]'"));
  ASSERT_TRUE(add_column_if_missing(c, "t", "extra", "INTEGER")) << "present: nothing to do";
  ASSERT_TRUE(add_column_if_missing(c, "missing", "extra", "TEXT")) << "no table: nothing to do";
  // The second call asked for INTEGER, but the column keeps TEXT: one that exists is left as it
  // is, whatever its declaration.
  EXPECT_EQ(text_scalar(c, "SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('t')"),
            "id:TEXT,extra:TEXT");

  // Arguments that must be turned down before any SQL runs. Table, column and declaration become
  // part of the statement's text, since SQL parameters cannot stand for names or types.
  struct Refused {
    const char* table;
    const char* column;
    const char* declaration;
  };
  // The cases cover a second statement in the table name or the declaration, a space in a name, a
  // comment, a quote left open, an empty name and a name that starts with a digit.
  for (const Refused& r : {Refused{"t; DROP TABLE t", "x", "TEXT"}, Refused{"t", "x y", "TEXT"},
                           Refused{"t", "x", "TEXT; DROP TABLE t"}, Refused{"t", "x", "TEXT -- comment"},
                           Refused{"t", "x", "TEXT DEFAULT 'open"}, Refused{"", "x", "TEXT"},
                           Refused{"t", "1x", "TEXT"}}) {
    auto result = add_column_if_missing(c, r.table, r.column, r.declaration);
    ASSERT_FALSE(result) << r.table << " / " << r.column << " / " << r.declaration;
    EXPECT_EQ(result.error().kind, ErrorKind::Misuse);
  }
  // Still just id and extra: none of the refused calls changed the table.
  EXPECT_EQ(scalar(c, "SELECT COUNT(*) FROM pragma_table_info('t')"), 2);
}

// ---- legacy files ----

// A legacy copy of a database: a real file holding `marker`, with stand-in
// side files. SQLite would settle (remove) side files that do not belong to
// a database in WAL mode, so the tests that follow them let the checkpoint
// fail, as it does when the source cannot be opened.
void write_legacy(const fs::path& path, const std::string& marker) {
  fs::create_directories(path.parent_path());
  {
    Connection c = test::open_file(path.string());
    // In DELETE mode all content is in the main file and SQLite makes no -wal of its own, so the
    // row does not depend on the side files.
    auto ok = c.execute("PRAGMA journal_mode = DELETE; CREATE TABLE marker (v TEXT);");
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_TRUE(c.execute_with("INSERT INTO marker VALUES (?)", marker));
  }
  // The marker in the text shows later which copy a side file came from.
  write(side_file_path(path, "-wal"), "wal:" + marker);
  write(side_file_path(path, "-shm"), "shm:" + marker);
}

// The marker of the database at `path`, read without changing the file.
std::string marker_at(const fs::path& path) {
  // Failures come back as texts in parentheses, which cannot equal a "db:" result, so a comparison
  // shows what went wrong.
  if (!fs::exists(path)) return "(missing)";
  auto c = Connection::open(path.string(), READ_ONLY_OPEN_FLAGS);
  if (!c) return "(unreadable)";
  return "db:" + text_scalar(*c, "SELECT v FROM marker");
}

TEST_F(MainDatabaseTest, NoBusinessMovesTheCopyFromTheApplicationFolderIntoDefault) {
  write_legacy(app_dir() / "sales.sqlite", "app");
  // With the checkpoint failing, the side files are still there when the move runs and have to
  // travel with the database.
  db::testing::set_move_faults({.checkpoint = true});
  const fs::path path = business_db_path("sales.sqlite");
  const fs::path target = business_folder("_default") / "sales.sqlite";
  EXPECT_EQ(path, target);
  EXPECT_EQ(read(side_file_path(target, "-wal")), "wal:app");
  EXPECT_EQ(read(side_file_path(target, "-shm")), "shm:app");
  EXPECT_EQ(marker_at(target), "db:app");  // opening it rewrites the stand-in side files
  // The source is gone together with its side files: the copy was moved, not duplicated.
  EXPECT_FALSE(fs::exists(app_dir() / "sales.sqlite"));
  EXPECT_FALSE(fs::exists(app_dir() / "sales.sqlite-wal"));
  EXPECT_TRUE(err_lines().empty());
  // The move itself prints nothing; there is just the line that names the path.
  EXPECT_EQ(out_lines(), (std::vector<std::string>{"Database path: " + target.string()}));
}

TEST_F(MainDatabaseTest, CopyInDefaultIsTheTargetWhileNoBusinessIsOpen) {
  write_legacy(business_folder("_default") / "sales.sqlite", "default");
  // Joining with "" adds a trailing separator, so the two paths differ as text. A comparison of
  // plain text would take the target for a legacy copy of itself.
  EXPECT_FALSE(has_legacy_database("sales.sqlite", business_folder("_default") / ""))
      << "a trailing separator names the same folder";
  // Source and target are the same file here, so nothing is moved and the database stays readable.
  business_db_path("sales.sqlite");
  EXPECT_EQ(marker_at(business_folder("_default") / "sales.sqlite"), "db:default");
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(MainDatabaseTest, NamedBusinessTakesOnlyTheApplicationFolderCopy) {
  set_business("b1");
  write_legacy(app_dir() / "sales.sqlite", "app");
  write_legacy(business_folder("_default") / "sales.sqlite", "default");
  // Two copies could be taken and the one in the application folder comes first. The one in
  // "_default" is used just when that is missing, as the next test shows.
  business_db_path("sales.sqlite");
  EXPECT_EQ(marker_at(business_folder("b1") / "sales.sqlite"), "db:app");
  EXPECT_EQ(marker_at(business_folder("_default") / "sales.sqlite"), "db:default") << "the second copy stays";
  EXPECT_TRUE(err_lines().empty()) << "and is not reported";
}

TEST_F(MainDatabaseTest, NamedBusinessTakesTheDefaultCopyWhenItIsTheOnlyOne) {
  set_business("b1");
  write_legacy(business_folder("_default") / "sales.sqlite", "default");
  business_db_path("sales.sqlite");
  EXPECT_EQ(marker_at(business_folder("b1") / "sales.sqlite"), "db:default");
  // The copy leaves "_default", so a business opened later cannot take the same data again.
  EXPECT_FALSE(fs::exists(business_folder("_default") / "sales.sqlite"));
}

TEST_F(MainDatabaseTest, ConcurrentFirstOpensMoveTheDefaultCopyOnceAndReportNothing) {
  set_business("b1");
  // The single source is in "_default", so the eight callers all want the same file and one of
  // them can move it.
  write_legacy(business_folder("_default") / "database.sqlite", "default");
  constexpr int kOpeners = 8;
  std::latch start(kOpeners);
  std::vector<std::thread> threads;
  std::vector<fs::path> paths(kOpeners);
  for (int i = 0; i < kOpeners; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Every thread gets the path of b1, whether it moved the file or found it already moved.
      paths[static_cast<std::size_t>(i)] = business_db_path("database.sqlite");
    });
  }
  for (auto& t : threads) t.join();
  for (const fs::path& path : paths) EXPECT_EQ(path, business_folder("b1") / "database.sqlite");
  EXPECT_EQ(marker_at(business_folder("b1") / "database.sqlite"), "db:default");
  EXPECT_FALSE(fs::exists(business_folder("_default") / "database.sqlite"));
  // For the callers that come late a missing source is no error, so nothing is reported. front()
  // is evaluated only if there is a line to show.
  EXPECT_TRUE(err_lines().empty()) << err_lines().front();
}

TEST_F(MainDatabaseTest, ExistingTargetIsNeverReplaced) {
  set_business("b1");
  // Plain text instead of a database: any move over it, or any opening that writes, would change
  // these bytes.
  write(business_folder("b1") / "sales.sqlite", "db:current");
  write_legacy(app_dir() / "sales.sqlite", "app");
  business_db_path("sales.sqlite");
  EXPECT_EQ(read(business_folder("b1") / "sales.sqlite"), "db:current");
  // The legacy copy stays where it is, untouched, and no warning is printed about it.
  EXPECT_EQ(marker_at(app_dir() / "sales.sqlite"), "db:app");
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(MainDatabaseTest, RenameFailureFallsBackToCopyAndTheSideFilesFollow) {
  write_legacy(app_dir() / "sales.sqlite", "app");
  // A rename can fail where a copy still works, for instance between two file systems. The fault
  // forces that second way.
  db::testing::set_move_faults({.checkpoint = true, .rename = true});
  business_db_path("sales.sqlite");
  const fs::path target = business_folder("_default") / "sales.sqlite";
  EXPECT_EQ(read(side_file_path(target, "-wal")), "wal:app");
  EXPECT_EQ(read(side_file_path(target, "-shm")), "shm:app");
  EXPECT_EQ(marker_at(target), "db:app");  // opening it rewrites the stand-in side files
  // After the copy the source and its side files are deleted, so the result is the same as after a
  // rename.
  EXPECT_FALSE(fs::exists(app_dir() / "sales.sqlite"));
  EXPECT_FALSE(fs::exists(app_dir() / "sales.sqlite-shm"));
  // No file with the ".moving" ending may remain beside the target once the move is complete.
  EXPECT_FALSE(fs::exists(side_file_path(target, ".moving")));
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(MainDatabaseTest, SourceThatCannotBeDeletedAfterTheCopyIsWarnedAbout) {
  write_legacy(app_dir() / "sales.sqlite", "app");
  // The copy works but the source cannot be deleted, so both files exist afterwards. The
  // checkpoint is allowed to run in this test.
  db::testing::set_move_faults({.rename = true, .remove_source = true});
  business_db_path("sales.sqlite");
  const fs::path source = app_dir() / "sales.sqlite";
  const fs::path target = business_folder("_default") / "sales.sqlite";
  EXPECT_EQ(marker_at(target), "db:app");
  // The target is complete and in use; the old file is left over and the warning names both paths.
  EXPECT_TRUE(fs::exists(source));
  ASSERT_EQ(err_lines().size(), 1u);
  EXPECT_EQ(err_lines()[0], "Migrado " + source.string() + " a " + target.string() +
                                " por copia; no se pudo borrar el origen (Input/output error). Se limpiará en el "
                                "próximo arranque.");
  // Colours are looked for in the raw text, as the plain lines no longer have them.
  EXPECT_NE(out_.err().find("\x1b[33m"), std::string::npos) << "in yellow";
}

TEST_F(MainDatabaseTest, FailedMoveLeavesTheCopyAndWarnsTwice) {
  write_legacy(app_dir() / "sales.sqlite", "app");
  // With both rename and copy failing there is no way left to bring the database over.
  db::testing::set_move_faults({.checkpoint = true, .rename = true, .copy = true});
  const fs::path path = business_db_path("sales.sqlite");
  const fs::path source = app_dir() / "sales.sqlite";
  const fs::path folder = business_folder("_default");
  EXPECT_EQ(path, folder / "sales.sqlite");
  // The path is still returned, but no partial file is left at it.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(marker_at(source), "db:app");
  EXPECT_EQ(read(side_file_path(source, "-wal")), "wal:app") << "side files are not touched";
  // The first line gives both technical causes. The second tells the user that the data remains in
  // the old folder and how to retry.
  EXPECT_EQ(err_lines(),
            (std::vector<std::string>{
                "No se pudo migrar " + source.string() + " a " + path.string() +
                    ": rename=Input/output error copy=Input/output error",
                "[datos] ATENCION: no se pudo migrar sales.sqlite a " + folder.string() +
                    ". Se abrirá una base vacía; los datos siguen en la carpeta anterior. Cierra la app por "
                    "completo y vuelve a abrirla para reintentar."}));
  EXPECT_NE(out_.err().find("\x1b[31m"), std::string::npos) << "in red";
  // The old copy is still recognised as legacy, so a later start can find it again.
  EXPECT_TRUE(has_legacy_database("sales.sqlite", folder));
}

// A copy left by a process that ended with rows still in its log, moved
// whether or not its log can be settled first.
TEST_F(MainDatabaseTest, LegacyDatabaseKeepsTheRowsOfItsLog) {
  for (const bool checkpoint_fails : {false, true}) {
    SCOPED_TRACE(checkpoint_fails ? "checkpoint fails" : "checkpoint runs");
    // Each pass uses a business of its own, since an existing target is not replaced and the
    // second pass would otherwise move nothing.
    const std::string business = checkpoint_fails ? "b2" : "b1";
    set_business(business);
    const fs::path legacy = app_dir() / "database.sqlite";
    const std::string live = file(business + "-live.sqlite");
    {
      Connection writer = test::open_file(live);
      // With automatic checkpoints off the rows stay in the log and are not written into the main
      // file.
      ASSERT_TRUE(writer.execute("PRAGMA wal_autocheckpoint = 0; CREATE TABLE kept (v TEXT); "
                                 "INSERT INTO kept VALUES ('from the log');"));
      // Both files are copied while the writer is open. Closing the last connection would settle
      // the log into the database and delete it, and the case would be lost.
      fs::copy_file(live, legacy);
      fs::copy_file(live + "-wal", side_file_path(legacy, "-wal"));
    }
    // Makes sure that the copied log holds something; with an empty one the test would prove
    // nothing.
    ASSERT_GT(fs::file_size(side_file_path(legacy, "-wal")), 0u);
    db::testing::set_move_faults({.checkpoint = checkpoint_fails});
    // The open does both jobs in one call: it moves the legacy file into the business folder and
    // then brings it from version 0 to the current one.
    auto c = open_database();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->file_name(), (business_folder(business) / "database.sqlite").string());
    // The table itself was created in the log, so this query would fail if the log had not been
    // settled or moved along.
    EXPECT_EQ(text_scalar(*c, "SELECT v FROM kept"), "from the log");
    EXPECT_EQ(user_version(*c), static_cast<std::int64_t>(MAIN_DB_VERSION));
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_FALSE(fs::exists(side_file_path(legacy, "-wal")));
  }
}

}  // namespace
}  // namespace belmo::db
