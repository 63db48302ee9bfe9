// The long writes of the maintenance on the till's database (the prune of
// old stock effects, the archive's removal of the hot sales) give the writer
// up between their slices: a sale that comes to the write gate while one of
// them runs writes before the pass ends, not after it. Each pass runs as
// background work on the only connection of a pool of its own; at its first
// commit a writer comes to the gate, and what that writer sees of the pass's
// rows in its own transaction tells how far the pass had gone.
#include "modules/sales/repository.hpp"
#include "modules/sales/stock_effects.hpp"

#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "outbox/outbox_fixture.hpp"
#include "runtime/background.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace belmo::sales {
namespace {

class LongWritesTest : public outbox::test::OutboxTest {
 protected:
  // Runs `pass` on a background thread over a one-connection pool of the
  // till's file while, from the pass's first commit on, a sale's writer
  // waits at the gate; gives the rows `counted` (a COUNT) held when the
  // writer had its turn, and the commits the pass made.
  struct Seen {
    std::int64_t counted_by_the_writer = -1;
    int commits = 0;
  };
  Seen run_while_a_writer_waits(const std::string& counted, const std::function<void(const db::SharedPool&)>& pass) {
    Seen seen;
    db::Connection probe = connect();
    auto pool = db::Pool::create(
        db::PoolOptions{probe.file_name(), db::DEFAULT_OPEN_FLAGS, db::PoolLimits{.max_connections = 1}});
    if (!pool) {
      ADD_FAILURE() << pool.error().text();
      return seen;
    }
    std::atomic<std::int64_t> counted_then{-1};
    std::optional<std::thread> writer;
    std::function<void()> on_commit = [&] {
      if (++seen.commits > 1) return;
      writer.emplace([&] {
        db::Connection c = connect();
        auto tx = db::Transaction::begin(c, db::TransactionKind::Immediate);
        if (!tx) return;
        auto held = c.query_one(counted, [](const db::Row& r) { return r.int64(0); });
        if (held && c.execute("INSERT INTO ingredients (id, name) VALUES ('waited', 'W')") && tx->commit()) {
          counted_then = *held;
        }
      });
      EXPECT_TRUE(support::eventually([&] { return db::waiting_writers(probe) == 1; }))
          << "the writer waits at the gate while the pass holds it";
    };
    const auto hook = [](void* f) -> int {
      (*static_cast<std::function<void()>*>(f))();
      return 0;
    };
    sqlite3* handle = nullptr;
    {
      auto lease = (*pool)->acquire();
      if (!lease) {
        ADD_FAILURE() << lease.error().text();
        return seen;
      }
      handle = lease->connection().handle();
      sqlite3_commit_hook(handle, hook, &on_commit);
    }
    std::thread([&] {
      runtime::BackgroundWorkScope background;
      pass(*pool);
    }).join();
    {
      auto lease = (*pool)->acquire();
      if (lease) sqlite3_commit_hook(lease->connection().handle(), nullptr, nullptr);
    }
    if (writer) writer->join();
    seen.counted_by_the_writer = counted_then.load();
    return seen;
  }
};

// 1,500 old effects under one time, so that the slices part the rows of a
// single time: 600 that a governing count still needs and stay (a whole
// slice of them goes by deleting nothing), then 900 that go, 700 of them
// closed long ago too (picked by both walks, more than a slice of them).
TEST_F(LongWritesTest, ThePruneOfOldStockEffectsLetsAWaitingSaleWriteBetweenItsSlices) {
  const std::string old = util::to_rfc3339(util::now() - std::chrono::days(200));
  exec("INSERT INTO ingredients (id, name, stock) VALUES ('i1', 'Leche', 24)");
  auto c = connect();
  ASSERT_TRUE(c.execute_with("INSERT INTO stock_movements (id, ingredient_id, type, quantity, created_at, seq, "
                             "local_order, set_to, effective_stock) VALUES ('count', 'i1', 'ADJUST', '15', ?, 2, 2, "
                             "20, 20)",
                             old));
  ASSERT_TRUE(c.execute_with("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
                             "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, seq, local_order, "
                             "occurred_at) SELECT 'needed-' || i, '{\"i1\":1}', 'local', ?1, 10 + i, 10 + i, ?1 FROM n",
                             old));
  ASSERT_TRUE(c.execute_with("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
                             "INSERT INTO sale_stock_effects (sale_id, lines, source, deducted_at, restored_at) "
                             "SELECT 'old-' || i, '{}', 'local', ?1, CASE WHEN i <= 700 THEN ?1 END FROM n",
                             old));

  std::optional<std::expected<std::int64_t, db::DbError>> pruned;
  const Seen seen = run_while_a_writer_waits("SELECT COUNT(*) FROM sale_stock_effects", [&](const db::SharedPool& p) {
    auto lease = p->acquire();
    ASSERT_TRUE(lease.has_value());
    pruned = prune_stock_effects(lease->connection(), util::now());
  });
  ASSERT_TRUE(pruned && *pruned) << (pruned ? pruned->error().text() : "not run");
  EXPECT_EQ(**pruned, 900);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects"), 600);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id LIKE 'needed-%'"), 600);
  EXPECT_GT(seen.commits, 1) << "one transaction a slice";
  EXPECT_EQ(seen.counted_by_the_writer, 1500 - STOCK_EFFECT_PRUNE_SLICE)
      << "the sale wrote right after the pass's first slice";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingredients WHERE id = 'waited'"), 1);
}

// 1,000 hot sales with a line each, as one archive pass takes them.
TEST_F(LongWritesTest, TheArchiveRemovesTheHotSalesInBatchesThatLetAWaitingSaleWrite) {
  exec("INSERT INTO products (id, name, price) VALUES ('p', 'P', 1000)");
  const std::string old = util::to_rfc3339(util::now() - std::chrono::days(1));
  auto c = connect();
  ASSERT_TRUE(c.execute_with("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
                             "INSERT INTO sales (id, created_at, status, payment_method, destination) "
                             "SELECT 'hot-' || i, ?, 1, 0, 'Mesa' FROM n",
                             old));
  ASSERT_TRUE(c.execute("INSERT INTO sale_items (id, product_id, product_name, product_unit_price, quantity, sale_id) "
                        "SELECT 'item-' || id, 'p', 'P', 1000, 1, id FROM sales"));
  std::vector<std::string> ids;
  for (int i = 1; i <= 1000; ++i) ids.push_back("hot-" + std::to_string(i));
  // One that is no longer there is no failure.
  ids.push_back("gone");

  std::optional<Result<void>> finished;
  const Seen seen = run_while_a_writer_waits("SELECT COUNT(*) FROM sales", [&](const db::SharedPool& p) {
    finished = SaleRepository(p).finish_sales(ids);
  });
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sale_items"), 0) << "the lines went with their sales";
  EXPECT_GT(seen.commits, 1) << "one transaction a batch";
  EXPECT_EQ(seen.counted_by_the_writer, 1000 - static_cast<std::int64_t>(FINISH_SALES_BATCH))
      << "the sale wrote right after the pass's first batch";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM ingredients WHERE id = 'waited'"), 1);
}

}  // namespace
}  // namespace belmo::sales
