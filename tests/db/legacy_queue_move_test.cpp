// The move of the legacy sync queue into the outbox: the mapping of legacy
// rows, batches of 500 with consecutive sequence numbers, failures injected
// at each write (every row ends up in exactly one of the two queues, and a
// later run moves it once), the business check and the dry run.
#include "app_folder_fixture.hpp"
#include "config/config.hpp"
#include "config/store.hpp"
#include "db/fixtures/main_db_fixtures.hpp"
#include "db/legacy_queue_move.hpp"
#include "db/main_database.hpp"
#include "db/run_mode.hpp"
#include "db/sync_database.hpp"
#include "db/transaction.hpp"
#include "outbox/legacy_queue_move.hpp"
#include "outbox/legacy_rows.hpp"
#include "shell/globals.hpp"
#include "support/captured_output.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace belmo::db {
namespace {

using outbox::migrate_pending_sync_to_outbox;
using support::CapturedOutput;
using test::scalar;

// Every test gets a fresh app folder with two open databases, sync_ holding pending_sync and main_
// holding outbox. A test queues legacy rows, may inject a failure through a hook or an SQL
// trigger, calls the move, and then compares its report with the row counts of both tables and the
// captured lines. The move takes no connection from the fixture, so what the tests see through
// sync_ and main_ is what it committed.
class LegacyQueueMoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::open_fresh_app_folder(app_);
    auto s = init_sync_db();
    ASSERT_TRUE(s) << s.error().text();
    sync_ = std::move(*s);
    auto m = open_database();
    ASSERT_TRUE(m) << m.error().text();
    main_ = std::move(*m);
    // Opening the databases prints lines of its own; dropping them here lets a test compare the
    // captured output with what the move alone printed.
    out_.clear();
  }

  void TearDown() override {
    // Hooks outlive a test body and may refer to its local variables, so they are emptied before
    // anything else can run.
    outbox::testing::set_batch_fault_hook({});
    outbox::testing::set_business_check_hook({});
    // Both connections close before app_ is released, because their files live in its folder.
    main_ = Connection();
    sync_ = Connection();
    config::testing::reset_config();
    app_.reset();
  }

  // The fixed default for created_at lets a test check that the time of the legacy row is carried
  // into the outbox. A failed ASSERT here ends this helper, not the test that called it.
  void add_legacy(const std::string& action, const std::string& url, const std::string& data,
                  const std::string& created_at = "2024-01-01 10:00:00") {
    auto ok = sync_.execute_with("INSERT INTO pending_sync (action, url, data, created_at) VALUES (?, ?, ?, ?)",
                                 action, url, data, created_at);
    ASSERT_TRUE(ok) << ok.error().text();
  }
  // `n` creates of products p-<first>.. in one transaction.
  void add_products(int n, int first = 0) {
    // One commit covers all the rows, instead of one per row for queues of up to 1200.
    auto tx = Transaction::begin(sync_);
    ASSERT_TRUE(tx);
    for (int i = first; i < first + n; ++i) {
      // In an empty queue row ids start at 1, so product p-<i> sits in row i + 1: p-0 is row 1 and
      // p-1099 is row 1100. Tests that name a row id count on this.
      add_legacy("create", "products", "{\"id\":\"p-" + std::to_string(i) + "\",\"name\":\"x\"}");
    }
    ASSERT_TRUE(tx->commit());
  }

  std::int64_t pending() { return scalar(sync_, "SELECT COUNT(*) FROM pending_sync"); }
  std::int64_t outbox() { return scalar(main_, "SELECT COUNT(*) FROM outbox"); }
  std::int64_t distinct_outbox_ids() { return scalar(main_, "SELECT COUNT(DISTINCT entity_id) FROM outbox"); }
  // Sequence numbers are consecutive from `first` when min, max and count agree.
  void expect_consecutive_seq(std::int64_t first) {
    // The filter on product leaves out the zone row that one test plants with seq 7 before the
    // move.
    EXPECT_EQ(scalar(main_, "SELECT MIN(seq) FROM outbox WHERE entity = 'product'"), first);
    // For 8..1207 the left side is 1207 - 8 + 1 = 1200, the same as the distinct count. A hole
    // makes the left side larger: 1, 2, 4 gives 4 against 3.
    EXPECT_EQ(scalar(main_, "SELECT MAX(seq) - MIN(seq) + 1 FROM outbox WHERE entity = 'product'"),
              scalar(main_, "SELECT COUNT(DISTINCT seq) FROM outbox WHERE entity = 'product'"));
  }

  // The plain lines come without colour codes, so tests can compare whole strings.
  std::vector<std::string> out_lines() const { return out_.plain_lines(CapturedOutput::Stream::Out); }
  std::vector<std::string> err_lines() const { return out_.plain_lines(CapturedOutput::Stream::Err); }
  std::string summary() const {
    for (const std::string& line : out_lines()) {
      // The notice about a changed business starts with the same words but goes to the error
      // stream, so searching standard output finds the closing summary. With no summary the result
      // is "", which fails the comparison and shows the expected text.
      if (line.starts_with("Migración pending_sync -> outbox")) return line;
    }
    return "";
  }

  // Counts the batches that reached their outbox commit.
  void count_batches(int& batches) {
    // The hook keeps a reference to the caller's counter, so that variable has to live as long as
    // moves can still run.
    outbox::testing::set_batch_fault_hook([&batches](std::string_view point) -> std::optional<DbError> {
      if (point == "before_main_commit") ++batches;
      // An empty result lets the move go on; a DbError returned here would count as the failure of
      // that step.
      return std::nullopt;
    });
  }

  // Declared ahead of the connections so that it is destroyed after them, as members go in reverse
  // order.
  std::optional<support::TempAppDir> app_;
  Connection sync_;
  Connection main_;
  CapturedOutput out_;
};

// Expected result for one legacy row. An empty optional means the mapping leaves that field unset,
// and a row can be partly filled and still not be mappable: an unknown url keeps the id that was
// read, and a bad id keeps the entity and the op.
struct MapCase {
  const char* action;
  const char* url;
  const char* data;
  std::optional<std::string> entity;
  std::optional<std::string> entity_id;
  std::optional<std::string> op;
  std::optional<std::string> reason;  // none: mappable
};

// Urls match as a whole and in exact letter case: "Sales" and "orders/o-1" have no mapping
// although "sales" and "orders" do.
TEST(LegacyRowMapping, Table) {
  const std::string no_id = "no se pudo extraer el id desde `data`";
  // Deletes and finishes carry the id as a bare JSON string: spaces and quotes come off, so `
  // "p-1" ` gives p-1, while `""` gives no id. An object in a delete is not opened; its whole text
  // becomes the id. Other creates and updates need an object whose id is a string, so 7, null, a
  // bare string and text that is not JSON all give no id.
  const std::vector<MapCase> cases = {
      {"delete", "products", "  \"p-1\" ", "product", "p-1", "delete", std::nullopt},
      {"delete", "products", "\"\"", "product", std::nullopt, "delete", no_id},
      {"delete", "products", "{\"id\":\"p-1\"}", "product", "{\"id\":\"p-1\"}", "delete", std::nullopt},
      {"create", "orders/sync/finish", "\"o-9\"", "order", "o-9", "finish", std::nullopt},
      {"update", "orders", "{\"id\":7}", "order", std::nullopt, "update", no_id},
      {"update", "orders", "{\"id\":null}", "order", std::nullopt, "update", no_id},
      {"update", "orders", "not json", "order", std::nullopt, "update", no_id},
      {"update", "orders", "\"o-1\"", "order", std::nullopt, "update", no_id},
      {"update", "orders/o-1", "{\"id\":\"o-1\"}", std::nullopt, "o-1", std::nullopt,
       "url sin mapeo conocido: orders/o-1"},
      {"create", "Sales", "{\"id\":\"s-1\"}", std::nullopt, "s-1", std::nullopt, "url sin mapeo conocido: Sales"},
      {"create", "categories", "{\"id\":\"c-1\"}", "category", "c-1", "create", std::nullopt},
      {"create", "company", "{\"id\":\"co\"}", "company", "co", "create", std::nullopt},
      {"create", "sales", "{\"id\":\"s-1\"}", "sale", "s-1", "create", std::nullopt},
      // Creates of sales made from orders were dropped from the queue on
      // purpose; they are not brought back (the prefix in any letter case).
      {"create", "sales", "{\"id\":\"order-5\"}", "sale", "order-5", "create",
       "venta creada desde un pedido: la sube el pedido, no se lleva a outbox"},
      {"create", "sales", "{\"id\":\"ORDER-5\"}", "sale", "ORDER-5", "create",
       "venta creada desde un pedido: la sube el pedido, no se lleva a outbox"},
      {"update", "sales", "{\"id\":\"order-5\"}", "sale", "order-5", "update", std::nullopt},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.url + " " + c.data);
    // The id and created_at are fillers here; the table checks neither.
    const PendingSyncItem item = outbox::map_legacy_row({.id = 3, .action = c.action, .url = c.url, .data = c.data,
                                                 .created_at = "t"});
    EXPECT_EQ(item.entity, c.entity);
    EXPECT_EQ(item.entity_id, c.entity_id);
    EXPECT_EQ(item.op, c.op);
    EXPECT_EQ(item.reason, c.reason);
    // Having a reason is what makes a row unmappable, not having empty fields: the create of
    // order-5 has entity, id and op filled in and still stays behind.
    EXPECT_EQ(item.mappable, !c.reason.has_value());
  }
}

TEST(LegacyRowMapping, JsonKeysInDeclaredOrder) {
  PendingSyncMapping mapping;
  // This row lacks both a known url and an id. The reason names the url, so that check takes
  // precedence.
  mapping.items.push_back(outbox::map_legacy_row({.id = 4, .action = "update", .url = "zones/1", .data = "{}",
                                          .created_at = "t"}));
  // map_legacy_row deals with a single row and does not count, so the totals are set by hand.
  mapping.total = 1;
  mapping.unmappable = 1;
  // Comparing the dumped text pins the order of the keys as well as their names, and that empty
  // optionals are written as null. A plain nlohmann::json object would sort its keys and put items
  // ahead of total.
  EXPECT_EQ(to_json(mapping).dump(),
            "{\"total\":1,\"mappable\":0,\"unmappable\":1,\"items\":[{\"pendingSyncId\":4,\"action\":\"update\","
            "\"url\":\"zones/1\",\"entity\":null,\"entityId\":null,\"op\":null,\"mappable\":false,"
            "\"reason\":\"url sin mapeo conocido: zones/1\",\"createdAt\":\"t\"}]}");
}

// An empty queue is a success with zero counts, and it has a summary text of its own instead of "0
// migradas".
TEST_F(LegacyQueueMoveTest, EmptyQueue) {
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->total, 0u);
  EXPECT_EQ(r->mappable, 0u);
  EXPECT_TRUE(r->items.empty());
  EXPECT_EQ(summary(), "Migración pending_sync -> outbox: nada que migrar");
}

TEST_F(LegacyQueueMoveTest, RowsAreWrittenInBatchesOf500WithConsecutiveSeq) {
  // A row already in the outbox with seq 7 makes the numbering go on from there: the 1200 new rows
  // take 8 to 1207.
  ASSERT_TRUE(main_.execute("INSERT INTO outbox (entity, entity_id, op, payload, seq, next_attempt_at, created_at) "
                            "VALUES ('zone', 'z', 'create', '{}', 7, 't', 't')"));
  add_products(1200);
  int batches = 0;
  count_batches(batches);

  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  // 1200 rows make batches of 500, 500 and 200, the last one written although it is not full.
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(r->total, 1200u);
  EXPECT_EQ(r->mappable, 1200u);
  EXPECT_EQ(pending(), 0);
  // The 1200 moved rows plus the planted zone row.
  EXPECT_EQ(outbox(), 1201);
  expect_consecutive_seq(8);
  EXPECT_EQ(scalar(main_, "SELECT MAX(seq) FROM outbox"), 1207);
  // New outbox rows start with no attempts, and keep the time and the data of the legacy row.
  EXPECT_EQ(scalar(main_, "SELECT COUNT(*) FROM outbox WHERE entity = 'product' AND op = 'create' AND attempts = 0 "
                          "AND created_at = '2024-01-01 10:00:00' AND payload LIKE '{\"id\":\"p-%'"),
            1200);
  EXPECT_EQ(summary(), "Migración pending_sync -> outbox: 1200 migradas, 0 sin mapear (quedan en pending_sync), 0 a "
                       "reintentar");
}

TEST_F(LegacyQueueMoveTest, FinishAndDeleteRowsAndUnmappableRowsDoNotFillABatch) {
  add_products(250);
  // Numeric ids cannot be read as entity ids, so these ten rows, 251 to 260 in the queue, are
  // unmappable. They sit between the two groups of products, in the middle of what becomes one
  // batch.
  for (int i = 0; i < 10; ++i) add_legacy("update", "orders", "{\"id\":" + std::to_string(i) + "}");
  // Products p-250 to p-496. With the finish and the delete below, the mappable rows are 250 + 247
  // + 2 = 499, one short of a full batch, while 509 rows are read in all. Counting the unmappable
  // ones would close a batch early and give two commits.
  add_products(247, 250);
  add_legacy("create", "orders/sync/finish", "\"o-1\"");
  add_legacy("delete", "products", "\"p-9\"");
  int batches = 0;
  count_batches(batches);

  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(batches, 1) << "499 mappable rows make one batch, written at the end";
  EXPECT_EQ(r->mappable, 499u);
  EXPECT_EQ(r->unmappable, 10u);
  EXPECT_EQ(pending(), 10);
  // A finish is stored with an empty object as payload; its id survives only in entity_id.
  EXPECT_EQ(scalar(main_, "SELECT COUNT(*) FROM outbox WHERE entity = 'order' AND op = 'finish' AND entity_id = 'o-1' "
                          "AND payload = '{}'"),
            1);
  // A delete keeps its data as it was, quotes included, while entity_id holds the bare id.
  EXPECT_EQ(scalar(main_, "SELECT COUNT(*) FROM outbox WHERE entity = 'product' AND op = 'delete' AND "
                          "entity_id = 'p-9' AND payload = '\"p-9\"'"),
            1);
  // An ASSERT, because the next check indexes the first line.
  ASSERT_EQ(err_lines().size(), 10u);
  EXPECT_EQ(err_lines()[0], "pending_sync #251 no se pudo mapear a outbox (no se pudo extraer el id desde `data`), "
                            "se deja donde está");
  EXPECT_EQ(summary(), "Migración pending_sync -> outbox: 499 migradas, 10 sin mapear (quedan en pending_sync), 0 a "
                       "reintentar");
}

// The create of order-1 remains in pending_sync and s-1 moves, so the id prefix decides and not
// the url. The row that stays is neither deleted nor copied.
TEST_F(LegacyQueueMoveTest, OrderSaleCreatesStayOutOfTheOutbox) {
  add_legacy("create", "sales", "{\"id\":\"order-1\"}");
  add_legacy("create", "sales", "{\"id\":\"s-1\"}");
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mappable, 1u);
  EXPECT_EQ(scalar(main_, "SELECT COUNT(*) FROM outbox WHERE entity_id LIKE 'order-%'"), 0);
  EXPECT_EQ(scalar(sync_, "SELECT COUNT(*) FROM pending_sync WHERE data LIKE '%order-1%'"), 1);
}

TEST_F(LegacyQueueMoveTest, FailedInsertLeavesItsBatchAndLaterBatchesReuseTheSeq) {
  add_products(1200);
  // The second batch (rows p-500..p-999) fails on its 201st row.
  ASSERT_TRUE(main_.execute("CREATE TRIGGER fail_insert BEFORE INSERT ON outbox WHEN NEW.entity_id = 'p-700' "
                            "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  // The trigger is stored in the database file, so it also fires on connections other than main_.
  // The 200 rows of the batch inserted before p-700 are rolled back along with it.
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  // Batches one and three: 500 + 200. A failed batch does not stop those after it.
  EXPECT_EQ(r->mappable, 700u);
  EXPECT_EQ(outbox(), 700);
  EXPECT_EQ(pending(), 500);
  EXPECT_EQ(scalar(sync_, "SELECT COUNT(*) FROM pending_sync WHERE data LIKE '%p-700%'"), 1);
  // The rollback gave back numbers 501 and up, so the third batch takes 501 to 700 and no hole is
  // left.
  expect_consecutive_seq(1);
  EXPECT_EQ(scalar(main_, "SELECT MAX(seq) FROM outbox"), 700);
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "Lote de 500 filas no se pudo insertar en outbox, se dejan en pending_sync: injected"}));
  EXPECT_EQ(summary(), "Migración pending_sync -> outbox: 700 migradas, 0 sin mapear (quedan en pending_sync), 500 a "
                       "reintentar");

  ASSERT_TRUE(main_.execute("DROP TRIGGER fail_insert"));
  // With the trigger gone, a second run picks up just the 500 rows left behind.
  auto again = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->mappable, 500u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(outbox(), 1200);
  // As many distinct ids as rows means that no product was written twice.
  EXPECT_EQ(distinct_outbox_ids(), 1200);
  expect_consecutive_seq(1);
}

TEST_F(LegacyQueueMoveTest, FailedDeleteNeverLeavesARowInBothQueues) {
  add_products(1200);
  // The delete of the last batch fails: its rows are not written either.
  ASSERT_TRUE(sync_.execute("CREATE TRIGGER fail_delete BEFORE DELETE ON pending_sync WHEN OLD.id = 1100 "
                            "BEGIN SELECT RAISE(ABORT, 'injected'); END"));
  // Row 1100 belongs to the third batch, rows 1001 to 1200. Its delete fails before the outbox
  // commit, so the inserted copies are rolled back and there is nothing to take back afterwards.
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  // The first two batches, already committed on both sides, are not affected.
  EXPECT_EQ(r->mappable, 1000u);
  EXPECT_EQ(outbox(), 1000);
  EXPECT_EQ(pending(), 200);
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "Lote de 200 filas no se pudo borrar de pending_sync, se deja en pending_sync: injected"}));

  ASSERT_TRUE(sync_.execute("DROP TRIGGER fail_delete"));
  auto again = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(outbox(), 1200);
  // No product is duplicated, although the last 200 were inserted once before and rolled back.
  EXPECT_EQ(distinct_outbox_ids(), 1200);
}

TEST_F(LegacyQueueMoveTest, FailedCommitOfTheDeleteTakesTheOutboxCopiesBack) {
  add_products(600);
  int calls = 0;
  outbox::testing::set_batch_fault_hook([&calls](std::string_view point) -> std::optional<DbError> {
    // Calls are counted at this point alone, so the first batch fails and the second, of 100 rows,
    // goes through. By this point the outbox side is already committed, which is why the copies
    // have to be deleted again and not just rolled back.
    if (point == "before_sync_commit" && ++calls == 1) return DbError::layer(ErrorKind::Misuse, "disk I/O error");
    return std::nullopt;
  });
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mappable, 100u);
  EXPECT_EQ(outbox(), 100);
  EXPECT_EQ(pending(), 500);
  // The numbers of the copies taken back are free again, so the second batch starts at 1.
  expect_consecutive_seq(1);
  EXPECT_EQ(err_lines(), (std::vector<std::string>{"Lote de 500 filas no se pudo borrar de pending_sync; se retiró de "
                                                   "outbox y se deja en pending_sync: disk I/O error"}));

  // The hook can stay in place: its counter is past 1, so it lets this run through.
  auto again = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(outbox(), 600);
  EXPECT_EQ(distinct_outbox_ids(), 600);
}

TEST_F(LegacyQueueMoveTest, RowsLeftInBothQueuesAreMovedOnlyOnce) {
  add_products(10);
  outbox::testing::set_batch_fault_hook([](std::string_view point) -> std::optional<DbError> {
    // With the delete's commit and the removal of the copies both failing, the ten rows stay in
    // both queues. This is the one state that a later run has to sort out.
    if (point == "before_sync_commit" || point == "before_undo") return DbError::layer(ErrorKind::Misuse, "gone");
    return std::nullopt;
  });
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->mappable, 10u) << "rows copied to the outbox count as moved";
  EXPECT_EQ(outbox(), 10);
  EXPECT_EQ(pending(), 10);
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "Lote de 10 filas se copió a outbox pero no se pudo borrar de pending_sync: gone"}));

  // Without this the next run would fail at the same points again.
  outbox::testing::set_batch_fault_hook({});
  // One new product joins the ten already copied, so the next batch mixes known and new rows.
  add_products(1, 10);
  auto again = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->mappable, 11u);
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(outbox(), 11) << "the copies already in the outbox are not written again";
  EXPECT_EQ(distinct_outbox_ids(), 11);
  // Rows already in the outbox use up no numbers: the new one follows the ten existing with 11.
  EXPECT_EQ(scalar(main_, "SELECT seq FROM outbox WHERE entity_id = 'p-10'"), 11);
}

TEST_F(LegacyQueueMoveTest, BusinessSwitchWhileGatheringStopsWithoutWriting) {
  add_products(520);
  std::vector<std::size_t> checks;
  outbox::testing::set_business_check_hook([&checks](std::size_t examined) {
    checks.push_back(examined);
    // The switch happens inside the check itself, at the moment when 500 rows are gathered and
    // none is written.
    config::update_config([](config::Config& c) {
      c.business_id = "other";
      return false;
    });
  });
  auto r = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(r) << r.error();
  // A single check, after 500 rows examined. The move stops there and does not read the remaining
  // 20.
  EXPECT_EQ(checks, (std::vector<std::size_t>{500}));
  EXPECT_EQ(r->items.size(), 500u) << "the row at which the stop is decided is listed";
  EXPECT_EQ(r->mappable, 0u);
  EXPECT_EQ(outbox(), 0);
  EXPECT_EQ(pending(), 520);
  EXPECT_EQ(err_lines(), (std::vector<std::string>{
                             "Migración pending_sync -> outbox: el negocio activo cambió, se detiene. Lo que falte se "
                             "migra al volver a este negocio."}));
  // The 500 examined rows count as to be retried. The queue still holds all 520, as the last 20
  // were never looked at.
  EXPECT_EQ(summary(), "Migración pending_sync -> outbox: 0 migradas, 0 sin mapear (quedan en pending_sync), 500 a "
                       "reintentar");
}

TEST_F(LegacyQueueMoveTest, DryRunReportsWhatTheRunDoesAndWritesNothing) {
  add_products(3);
  add_legacy("update", "orders/1", "{}");
  add_legacy("delete", "customers", "\"c-1\"");
  // The dry run is given the mapping as a function, so its report follows the same rules as
  // map_legacy_row.
  auto dry = dry_run_outbox_migration(outbox::map_legacy_row);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(dry->total, 5u);
  // Three creates and the customer delete; "orders/1" has no mapping.
  EXPECT_EQ(dry->mappable, 4u);
  EXPECT_EQ(dry->unmappable, 1u);
  EXPECT_EQ(pending(), 5);
  EXPECT_EQ(outbox(), 0);
  // The dry run reports the unmappable row in its result alone, whereas the real move also prints
  // a line for it.
  EXPECT_TRUE(err_lines().empty());

  auto run = migrate_pending_sync_to_outbox();
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(to_json(run->items[0]), to_json(dry->items[0]));
  auto dry_json = to_json(*dry);
  auto run_json = to_json(*run);
  EXPECT_EQ(run_json["items"], dry_json["items"]);
  EXPECT_EQ(run_json["total"], dry_json["total"]);
  EXPECT_EQ(run_json["unmappable"], dry_json["unmappable"]);
  // In a real run this counts the rows that were moved. It equals the dry run's number here
  // because no batch failed.
  EXPECT_EQ(run->mappable, 4u);
}

TEST_F(LegacyQueueMoveTest, UnreadableQueueEndsBothOperations) {
  // With the table gone even the first read fails, so both operations return an error instead of
  // an empty report.
  ASSERT_TRUE(sync_.execute("DROP TABLE pending_sync"));
  auto run = migrate_pending_sync_to_outbox();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "No se pudo leer pending_sync para migrar: no such table: pending_sync");
  auto dry = dry_run_outbox_migration(outbox::map_legacy_row);
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error(), "No se pudo leer pending_sync para el dry-run: no such table: pending_sync");
  // Each error text is printed as well as returned, word for word.
  EXPECT_EQ(err_lines(), (std::vector<std::string>{run.error(), dry.error()}));
}

}  // namespace
}  // namespace belmo::db
