// The shared row queries of database.sqlite: single-row reads, the recipe
// delete, deferral markers, the pending and prune checks, row counts of
// files that may not exist, and the process-wide synchronizer.
#include "app_folder_fixture.hpp"
#include "config/store.hpp"
#include "db/connection.hpp"
#include "db/main_database.hpp"
#include "db/pool.hpp"
#include "db/row_queries.hpp"
#include "db/run_mode.hpp"
#include "outbox/rows.hpp"
#include "records/entity_kind.hpp"
#include "records/sync_enums.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/settable_clock.hpp"
#include "support/temp_app_dir.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace belmo::db {
namespace {

using outbox::filter_prunable_ids;
using outbox::is_prunable_id;
using outbox::OutboxRowInfo;
using records::SyncModule;

namespace fs = std::filesystem;
using support::CapturedOutput;

// Seeds a real database.sqlite in a temporary application folder and runs the shared queries on
// it, checking results, error kinds and the exact lines written to stderr. Some queries take a
// connection or a prepared statement; others find or open the database themselves, so tests of
// those seed inside a block that gives the connection back first. Checks that fail must lean
// toward keeping local data: pending rather than settled, not prunable rather than prunable,
// unknown rather than zero. The synchronizer test at the end stands apart and uses no database.
class RowQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::open_fresh_app_folder(app_);
  }

  void TearDown() override {
    // The pools are shared by the whole process, so they close before the folder goes away;
    // otherwise the next test could be handed a connection to this test's file.
    close_pools();
    config::testing::reset_config();
    app_.reset();
  }

  // Valid only between SetUp and TearDown, since app_ is empty outside them.
  fs::path folder() const { return app_->app_dir() / "businesses" / "_default"; }
  fs::path main_file() const { return folder() / "database.sqlite"; }

  Connection open() {
    auto c = open_database();
    EXPECT_TRUE(c) << c.error().text();
    return std::move(*c);
  }

  // Returns void because ASSERT_TRUE needs that. A failure leaves this helper only, and the test
  // that called it goes on.
  static void exec(Connection& c, const std::string& sql) {
    auto ok = c.execute(sql);
    ASSERT_TRUE(ok) << ok.error().text() << "\n" << sql;
  }

  // A database.sqlite that cannot be opened: not a database at all.
  void corrupt_main_file() {
    // The folder may not exist yet, as nothing has opened the database, and a stream does not
    // create missing folders.
    fs::create_directories(folder());
    std::ofstream(main_file(), std::ios::binary) << std::string(4096, 'x');
  }

  std::vector<std::string> err_lines() const { return out_.plain_lines(CapturedOutput::Stream::Err); }

  std::optional<support::TempAppDir> app_;
  CapturedOutput out_;
};

// An unfinished statement: the caller appends one or more tuples of eleven values in this column
// order. The last value is dead_at, so 'dead' there makes a dead row and NULL a live one.
constexpr const char* OUTBOX_ROW =
    "INSERT INTO outbox (id, entity, entity_id, op, payload, seq, attempts, last_error, next_attempt_at, "
    "created_at, dead_at) VALUES ";

// ---- single-row reads ----

TEST_F(RowQueriesTest, OutboxRowReadMapsColumnsAndReportsNoRows) {
  Connection c = open();
  // Row 7 has seq 1 and attempts 3, so a read that mixed up these two integer columns would show.
  exec(c, std::string(OUTBOX_ROW) +
              "(7, 'sale', 's1', 'create', '{}', 1, 3, NULL, 't', '2025-01-01T00:00:00+00:00', NULL),"
              "(8, 'sale', 's2', 'update', '{}', 2, 0, 'HTTP 500', 't', 'c', NULL)");
  auto stmt = c.prepare(outbox::ROW_INFO_SQL);
  ASSERT_TRUE(stmt);

  auto row = outbox::read_row_info(*stmt, 7);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*row, (OutboxRowInfo{"sale", "s1", "create", 3, std::nullopt, "2025-01-01T00:00:00+00:00"}));
  // The same statement serves the next read.
  EXPECT_EQ(outbox::read_row_info(*stmt, 8)->last_error, "HTTP 500");

  // An absent id is an error of its own kind, not an empty row, so a caller can tell it from a
  // failed read through is_no_rows.
  auto none = outbox::read_row_info(*stmt, 99);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is_no_rows());
}

TEST_F(RowQueriesTest, StrictColumnClassesFailTheRead) {
  Connection c = open();
  // 2500.5 cannot be held as an integer without loss, so SQLite keeps it as a real even in an
  // integer column.
  exec(c, "INSERT INTO products (id, name, price) VALUES ('p1', 'Pan', 2500), ('p2', 'Té', 2500.5)");
  auto stmt = c.prepare(QUERY_PRODUCT_NAME_PRICE_SQL);
  ASSERT_TRUE(stmt);
  EXPECT_EQ(*query_product_name_price(*stmt, "p1"), (ProductNamePrice{"Pan", 2500}));

  auto fractional = query_product_name_price(*stmt, "p2");
  ASSERT_FALSE(fractional);
  EXPECT_EQ(fractional.error().kind, ErrorKind::ColumnType);
  // Column indexes count from 0: name is 0 and price is 1.
  EXPECT_EQ(fractional.error().column_index, 1);

  // An integer where a text is required fails too, as does a NULL there.
  auto odd = c.prepare("SELECT 5 AS entity, 'x', 'op', 1, NULL, 'c' WHERE ? = 1");
  // The SELECT returns literals, but its WHERE still holds one parameter, because the reader binds
  // one value. Binding 1 makes the condition true and lets the row through.
  ASSERT_TRUE(odd);
  EXPECT_EQ(outbox::read_row_info(*odd, 1).error().kind, ErrorKind::ColumnType);
  auto null_text = c.prepare("SELECT NULL AS lines, '[]' WHERE ? IS NOT NULL");
  ASSERT_TRUE(null_text);
  // Here the bound "s" only has to be non-NULL for the row to appear.
  EXPECT_EQ(query_stock_effect_lines(*null_text, "s").error().kind, ErrorKind::ColumnType);

  // A statement with another number of parameters fails before running.
  auto two = c.prepare("SELECT name, price FROM products WHERE id = ? AND name = ?");
  ASSERT_TRUE(two);
  // The reader has one value to bind and the statement takes two. Left to run, the unbound
  // parameter would be NULL and the query would quietly find no row, which would look like an
  // unknown product.
  EXPECT_EQ(query_product_name_price(*two, "p1").error().kind, ErrorKind::ParameterCount);
}

TEST_F(RowQueriesTest, StockEffectReads) {
  Connection c = open();
  // s1 has not been restored and s2 has, so restored_at is read once as none and once as a text.
  exec(c,
       "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at, server_ingredients) "
       "VALUES ('s1', '{\"a\":1.5}', 'local', 'd', NULL, '[\"b\"]'), ('s2', '{}', 'server', 'd', 'r', '[]')");
  auto full = c.prepare(QUERY_STOCK_EFFECT_SQL);
  auto lines = c.prepare(QUERY_STOCK_EFFECT_LINES_SQL);
  ASSERT_TRUE(full && lines);

  // The expected values follow the order lines, source, restored_at, server_ingredients; the
  // shorter read below keeps just the first and the last of these.
  EXPECT_EQ(*query_stock_effect(*full, "s1"), (StockEffectInfo{"{\"a\":1.5}", "local", std::nullopt, "[\"b\"]"}));
  EXPECT_EQ(query_stock_effect(*full, "s2")->restored_at, "r");
  EXPECT_EQ(*query_stock_effect_lines(*lines, "s1"), (StockEffectLines{"{\"a\":1.5}", "[\"b\"]"}));
  EXPECT_TRUE(query_stock_effect(*full, "nope").error().is_no_rows());
  EXPECT_TRUE(query_stock_effect_lines(*lines, "nope").error().is_no_rows());
}

// ---- writes ----

TEST_F(RowQueriesTest, DeleteRecipeByProductCountsRows) {
  Connection c = open();
  exec(c,
       "INSERT INTO products (id, name, price) VALUES ('p1', 'a', 1), ('p2', 'b', 1);"
       "INSERT INTO ingredients (id, name) VALUES ('i1', 'x'), ('i2', 'y');"
       "INSERT INTO recipes (product_id, ingredient_id, quantity) VALUES ('p1', 'i1', 1), ('p1', 'i2', 2), "
       "('p2', 'i1', 1)");
  // The count covers the recipe's rows, one per ingredient. Deleting again gives 0 and no error,
  // so a repeated delete is harmless.
  EXPECT_EQ(*delete_recipe_by_product(c, "p1"), 2);
  EXPECT_EQ(*delete_recipe_by_product(c, "p1"), 0);
  auto left = c.query_one("SELECT COUNT(*) FROM recipes", [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(*left, 1);
}

TEST_F(RowQueriesTest, DeferRemoteEventMarksOnceAndKeepsAnEarlierDeferral) {
  // The clock is replaced until the end of the test, so the stored deferral time can be compared
  // as an exact text, milliseconds included.
  belmo::test::ScopedClock clock(util::from_unix_millis(1735718400120));  // 2025-01-01T08:00:00.120Z
  Connection c = open();
  exec(c,
       "INSERT INTO remote_deferred (entity, entity_id, event_id, payload, deferred_at) "
       "VALUES ('product', 'p1', 'ev-9', '{\"x\":1}', 'earlier')");

  ASSERT_TRUE(defer_remote_event(c, "product", "p2"));
  ASSERT_TRUE(defer_remote_event(c, "product", "p1"));
  // Moves the clock almost 100 seconds on, so that a second mark that rewrote deferred_at would
  // show in the stored time.
  clock.set(util::from_unix_seconds(1735718500));
  ASSERT_TRUE(defer_remote_event(c, "product", "p2"));  // already marked: unchanged

  auto rows = c.query_all(
      "SELECT entity_id, event_id, payload IS NULL, deferred_at FROM remote_deferred ORDER BY entity_id",
      [](const Row& r) {
        // payload IS NULL yields 1 or 0, so the expected 0 for p1 means that its payload survived
        // and the 1 for p2 that a new mark has none.
        return r.text(0) + "|" + r.text(1) + "|" + std::to_string(r.int64(2)) + "|" + r.text(3);
      });
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<std::string>{"p1|ev-9|0|earlier",
                                             "p2|needs-reconcile|1|2025-01-01T08:00:00.120+00:00"}));
}

// A settled delete's mark holds the id as a JSON string, even for an id that
// is not UTF-8 (written with U+FFFD in its place) instead of throwing.
TEST_F(RowQueriesTest, SettledDeleteMarkHoldsTheIdAsAJsonString) {
  Connection c = open();
  // A plain id, a valid two-byte character that must pass unchanged, and a lone FF byte, which
  // cannot occur in UTF-8 and comes out as the three bytes of U+FFFD.
  for (const auto& [id, payload] : std::vector<std::pair<std::string, std::string>>{
           {"p-1", "\"p-1\""}, {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, {"p\xff", "\"p\xef\xbf\xbd\""}}) {
    SCOPED_TRACE(id);
    auto marked = mark_settled_delete(c, "product", id);
    ASSERT_TRUE(marked) << marked.error().text();
    // The row is looked up by the original id, so entity_id keeps its raw bytes and only the JSON
    // payload has the replacement character.
    auto stored = c.query_one("SELECT payload FROM remote_deferred WHERE entity = 'product' AND entity_id = ?",
                              [](const Row& r) { return r.text(0); }, id);
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(*stored, payload);
  }
}

// ---- pending and prune checks ----

TEST_F(RowQueriesTest, OutboxHasPendingCountsAnyRowOfTheKind) {
  {
    Connection c = open();
    exec(c, std::string(OUTBOX_ROW) +
                "(1, 'customer', 'c1', 'create', '{}', 1, 9, 'x', 't', 'c', 'dead'),"
                "(2, 'supplier', 'x1', 'create', '{}', 2, 0, NULL, 't', 'c', NULL)");
  }
  EXPECT_TRUE(outbox::has_pending(SyncModule::Customer, "c1")) << "a dead row still counts";
  // c2 has no row at all, while x1 below has one under supplier: the kind and the id must both
  // match.
  EXPECT_FALSE(outbox::has_pending(SyncModule::Customer, "c2"));
  EXPECT_FALSE(outbox::has_pending(SyncModule::Customer, "x1")) << "another kind's row";
  EXPECT_TRUE(outbox::has_pending(SyncModule::Supplier, "x1"));
}

TEST_F(RowQueriesTest, FilterPrunableIdsKeepsOnlyUnreferencedIdsInOrder) {
  {
    Connection c = open();
    // Gives each kind one id that something else refers to and one that nothing does. The customer
    // has two used ids, one held by an order and one by an invoice, because either reference alone
    // must be enough to keep it.
    exec(c,
         "INSERT INTO categories (id, name) VALUES ('cat-used', 'a'), ('cat-free', 'b'), ('cat-queued', 'c');"
         "INSERT INTO products (id, name, price, category) VALUES ('p-used', 'x', 1, 'cat-used'), "
         "('p-queued', 'y', 1, NULL);"
         "INSERT INTO sales (id, created_at, destination) VALUES ('s1', 'c', 'Mesa');"
         "INSERT INTO sale_items (id, product_id, quantity, sale_id) VALUES ('i1', 'p-used', 1, 's1');"
         "INSERT INTO zones (id, name) VALUES ('z-used', 'a'), ('z-free', 'b');"
         "INSERT INTO tables (id, name, zone_id) VALUES ('t-used', 'a', 'z-used'), ('t-free', 'b', 'z-used');"
         "INSERT INTO orders (id, created_at, destination, customer_id) VALUES ('o1', 'c', 'Mesa', 'cu-order');"
         "INSERT INTO order_details (order_id, table_id) VALUES ('o1', 't-used');"
         "INSERT INTO customers (id, name) VALUES ('cu-order', 'a'), ('cu-invoice', 'b'), ('cu-free', 'c');"
         "INSERT INTO electronic_invoices (id, consecutive, created_at, customer_id, sale_id, cufe, cude) "
         "VALUES ('e1', '1', 'c', 'cu-invoice', 's1', 'x', 'y');"
         "INSERT INTO suppliers (id, name) VALUES ('su-used', 'a'), ('su-free', 'b');"
         "INSERT INTO expenses (id, amount, date, category, supplier_id, created_at) "
         "VALUES ('x1', 1, 'd', 'c', 'su-used', 'c');");
    // The category's outbox row is dead and the product's is live; both must protect their record
    // from pruning.
    exec(c, std::string(OUTBOX_ROW) +
                "(1, 'category', 'cat-queued', 'delete', '{}', 1, 9, 'x', 't', 'c', 'dead'),"
                "(2, 'product', 'p-queued', 'update', '{}', 2, 0, NULL, 't', 'c', NULL)");
  }
  struct Case {
    SyncModule kind;
    std::vector<std::string> ids;
    std::vector<std::string> kept;
  };
  // The kept ids stay in the order given. cat-unknown is in no table and is kept all the same: the
  // filter asks whether something refers to an id, not whether the record exists.
  const std::vector<Case> cases = {
      {SyncModule::Category, {"cat-used", "cat-free", "cat-queued", "cat-unknown"}, {"cat-free", "cat-unknown"}},
      // Products have no references: only the outbox decides.
      {SyncModule::Product, {"p-queued", "p-used"}, {"p-used"}},
      {SyncModule::Zone, {"z-used", "z-free"}, {"z-free"}},
      {SyncModule::Table, {"t-free", "t-used"}, {"t-free"}},
      {SyncModule::Customer, {"cu-order", "cu-invoice", "cu-free"}, {"cu-free"}},
      {SyncModule::Supplier, {"su-free", "su-used"}, {"su-free"}},
      // The outbox is matched on the kind's entity text.
      {SyncModule::Zone, {"cat-queued"}, {"cat-queued"}},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(filter_prunable_ids(k.kind, k.ids), k.kept) << records::entity_kind(k.kind)->entity;
  }
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(RowQueriesTest, EmptyListTouchesNoDatabase) {
  EXPECT_TRUE(filter_prunable_ids(SyncModule::Customer, {}).empty());
  // The database file appears at the first open, so its absence shows that the empty list returned
  // before opening one.
  EXPECT_FALSE(fs::exists(main_file()));
}

TEST_F(RowQueriesTest, FailedChecksKeepTheLocalRecord) {
  Connection c = open();
  // With the table gone, the check for invoices cannot run. A failed check must count as a
  // reference, or a customer with invoices could be deleted.
  exec(c, "DROP TABLE electronic_invoices");
  EXPECT_FALSE(is_prunable_id(c, SyncModule::Customer, "cu-1"));
  // The only line names the table and column that could not be checked, the id and the reason from
  // SQLite.
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "[resync] no se pudo comprobar electronic_invoices.customer_id para cu-1: no such "
                             "table: electronic_invoices; no se borra"}));

  // Drops the lines of the first half, so the silence checked below concerns the second check
  // alone.
  out_.clear();
  exec(c, "DROP TABLE outbox");
  EXPECT_FALSE(is_prunable_id(c, SyncModule::Product, "p1"));
  EXPECT_TRUE(err_lines().empty()) << "a failed outbox check is silent";
}

TEST_F(RowQueriesTest, UnopenableDatabaseMeansPendingAndNothingToPrune) {
  corrupt_main_file();
  out_.clear();
  // Both answers in this test protect the local record: an unreadable outbox counts as pending,
  // and an unreadable database gives an empty list of prunable ids. An empty list therefore does
  // not prove that the ids are in use.
  EXPECT_TRUE(outbox::has_pending(SyncModule::Product, "p1"));
  EXPECT_TRUE(err_lines().empty());

  EXPECT_TRUE(filter_prunable_ids(SyncModule::Product, {"p1", "p2"}).empty());
  const auto lines = err_lines();
  // One line for the two ids: the database is opened once for the list, not once for each id.
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line is the error's own text and is
  // left open.
  EXPECT_EQ(lines[0].rfind("[resync] no se pudo abrir la base para podar: ", 0), 0u) << lines[0];
}

// ---- row counts ----

TEST_F(RowQueriesTest, CountTableRowsOfMissingAndPresentFiles) {
  {
    Connection c = open();
    exec(c, std::string(OUTBOX_ROW) +
                "(1, 'sale', 'a', 'create', '{}', 1, 0, NULL, 't', 'c', NULL),"
                "(2, 'sale', 'b', 'create', '{}', 2, 0, NULL, 't', 'c', 'dead')");
  }
  // Dead rows are counted too, so this is the size of the table and not the number of rows still
  // to send.
  EXPECT_EQ(count_table_rows(main_file(), "outbox"), 2);

  const fs::path sync_file = folder() / "sync.sqlite";
  // A missing file counts as 0 and not as unknown, since it surely holds no rows. Opening it to
  // find out could create it, which the next check rules out.
  EXPECT_EQ(count_table_rows(sync_file, "pending_sync"), 0);
  EXPECT_FALSE(fs::exists(sync_file)) << "a missing file is not created";
  EXPECT_TRUE(err_lines().empty());
}

// A count may name every table of a migrated database.sqlite, among them
// each kind's table and the tables that hold kinds' ids: a new kind's table
// left out of the count's list fails here.
TEST_F(RowQueriesTest, EveryTableOfTheMainDatabaseCanBeCounted) {
  std::vector<std::string> tables;
  {
    Connection c = open();
    // SQLite's own tables are left out. In LIKE the underscore stands for one character of any
    // kind, so the pattern skips names that begin with sqlite and have at least one more
    // character.
    auto names = c.query_all("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                             [](const Row& row) { return row.get<std::string>(0); });
    ASSERT_TRUE(names);
    tables = std::move(*names);
  }
  for (const records::EntityKind& kind : records::entity_kinds()) {
    // A kind may have no table of its own, shown by an empty name, and there is nothing to look
    // for then.
    if (!kind.table.empty()) {
      EXPECT_NE(std::find(tables.begin(), tables.end(), kind.table), tables.end()) << kind.table;
    }
  }
  for (const std::string& table : tables) {
    // Only an unknown count fails here; the tables are mostly empty and 0 is a good answer.
    EXPECT_NE(count_table_rows(main_file(), table), std::nullopt) << table;
  }
  EXPECT_TRUE(err_lines().empty());
}

TEST_F(RowQueriesTest, CountThatCannotBeTakenIsUnknownNotZero) {
  { Connection c = open(); }
  struct Case {
    fs::path path;
    std::string table;
    std::string reason;
  };
  const fs::path garbage = app_->root() / "garbage.sqlite";
  std::ofstream(garbage, std::ios::binary) << std::string(4096, 'x');

  // Three different reasons: a table that this file does not have, a file that is not a database,
  // and a name refused by the count itself. A table name cannot be bound as a parameter, so it has
  // to be checked before it goes into the SQL.
  const std::vector<Case> cases = {
      {main_file(), "pending_sync", "no such table: pending_sync"},
      {garbage, "outbox", "file is not a database"},
      {main_file(), "outbox; DROP TABLE outbox", "unknown table"},
  };
  for (const Case& k : cases) {
    out_.clear();
    EXPECT_EQ(count_table_rows(k.path, k.table), std::nullopt) << k.table;
    EXPECT_EQ(err_lines(),
              (std::vector<std::string>{"No se pudo contar " + k.table + " en " + k.path.string() + ": " + k.reason}));
  }
  // Also shows that an empty table gives 0, where the cases above give no value.
  EXPECT_EQ(count_table_rows(main_file(), "outbox"), 0) << "the table is still there";
}

// ---- the synchronizer ----

TEST(SharedHandleTest, EveryCallerSharesOneObject) {
  // One slot for each thread. No thread writes to another's slot and the vector does not grow, so
  // the slots need no lock.
  std::vector<std::shared_ptr<Synchronizer>> seen(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes i while the threads run; the rest is
  // captured by reference.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = shared_handle(); });
  // The joins must come before the slots are read, as they make the threads' writes visible here.
  for (auto& t : threads) t.join();
  std::set<Synchronizer*> distinct;
  for (const auto& s : seen) distinct.insert(s.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_EQ(shared_handle().get(), *distinct.begin());
  // Eight references are in seen and at least one more is held by the process itself, which keeps
  // the object alive between callers.
  EXPECT_GE(seen[0].use_count(), 9) << "each call adds a reference";

  // The lock is taken through one pointer and tried through a newly fetched one, so the failure
  // shows that callers share the permit and not just the type. The guard gives the permit back at
  // the end of the test, which matters because the object outlives it.
  std::unique_lock held(seen[0]->permit);
  EXPECT_FALSE(shared_handle()->permit.try_lock()) << "a single permit";
}

}  // namespace
}  // namespace belmo::db
