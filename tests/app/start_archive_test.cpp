// The start-up tidying: the sales archive, then the purge of closed orders,
// each failure one red line that stops neither step.
#include "app/jobs.hpp"

#include "db/sales_database.hpp"
#include "modules/history/archive_pass.hpp"
#include "outbox/outbox_fixture.hpp"
#include "scope/scoped_passes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace belmo::app {
namespace {

// Runs `archive_at_start` on the fixture's database and checks it two ways: by the rows left in
// `orders` and `sales`, and by the text `output()` captured. The archive step is passed in, so a
// test can give a failing stub, nothing at all, or the real pass, while the order purge runs after
// it each time. Rows are dated 2020 so that they belong to an earlier day whenever the test runs.
class StartArchiveTest : public outbox::test::OutboxTest {
 protected:
  // The values are joined into the SQL as they are, so none may contain a single quote.
  void insert_order(const std::string& id, const std::string& status, const std::string& created_at) {
    exec("INSERT INTO orders (id, created_at, destination, status) VALUES ('" + id + "', '" + created_at +
         "', 'Mesa', '" + status + "')");
  }
};

// Counts matches that do not overlap: "aa" is found once in "aaa". `part` must not be empty, or
// the search would stay at the same place forever.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST_F(StartArchiveTest, AFailingArchiveIsReportedOnceAndTheOrderPurgeStillRuns) {
  int archives = 0;
  const std::function<scope::PassResult()> archive = [&]() -> scope::PassResult {
    ++archives;
    return std::unexpected(http::CommandError::unknown());
  };
  insert_order("old-finished", "finished", "2020-01-01T12:00:00+00:00");
  insert_order("old-canceled", "canceled", "2020-01-01T12:00:00+00:00");
  insert_order("old-pending", "pending", "2020-01-01T12:00:00+00:00");
  insert_order("old-queued", "finished", "2020-01-01T12:00:00+00:00");
  // This queue row is all that sets old-queued apart from old-finished, so it alone accounts for
  // the order being kept.
  exec("INSERT INTO outbox (entity, entity_id, op, payload, seq, attempts, next_attempt_at, created_at) VALUES "
       "('order', 'old-queued', 'finish', '{}', 1, 0, '2020-01-01T12:00:00+00:00', '2020-01-01T12:00:00+00:00')");

  archive_at_start(archive);

  EXPECT_EQ(archives, 1);
  EXPECT_EQ(count_of(output().err(), "Error al archivar ventas: Unknown error"), 1u) << output().err();
  EXPECT_EQ(count_of(output().err(), "Error al archivar ordenes"), 0u) << output().err();
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id IN ('old-finished', 'old-canceled')"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id IN ('old-pending', 'old-queued')"), 2);
  // Of the four orders, one is still pending and one is queued, which leaves 2 to purge.
  EXPECT_NE(output().out().find("Órdenes: 2 orden(es) cerradas de días anteriores se limpian"), std::string::npos)
      << output().out();
}

TEST_F(StartArchiveTest, NothingToTidySaysNothing) {
  archive_at_start({});
  EXPECT_EQ(output().err().find("Error al archivar"), std::string::npos) << output().err();
  EXPECT_EQ(output().out().find("Órdenes:"), std::string::npos) << output().out();
}

TEST_F(StartArchiveTest, TheRealPassFailingIsOneRedLineAndThePurgeStillRuns) {
  auto ready = db::init_sales_database();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  auto pool = db::get_sales_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  {
    // The connection is held only within this block, so it is released before the pass runs.
    auto c = (*pool)->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->execute("CREATE TRIGGER refuse_all BEFORE INSERT ON sales BEGIN SELECT RAISE(ABORT, 'refused'); END")
                    .has_value());
  }
  // Gives the pass a row to copy: with no insert the trigger would not fire and nothing would
  // fail.
  exec("INSERT INTO sales (id, created_at, status, payment_method, destination, synced_at) VALUES "
       "('old-sale', '2020-01-01T12:00:00+00:00', 1, 0, 'Mesa', '2020-01-01T12:00:00+00:00')");
  insert_order("old-finished", "finished", "2020-01-01T12:00:00+00:00");

  archive_at_start(&history::archive_old_sales);

  EXPECT_EQ(count_of(output().err(), "Error al archivar ventas: "), 1u) << output().err();
  EXPECT_EQ(count_of(output().err(), "Error al archivar ordenes"), 0u) << output().err();
  // The refused copy must leave the sale where it was, or it would be in neither database.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sales WHERE id = 'old-sale'"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orders WHERE id = 'old-finished'"), 0);
}

}  // namespace
}  // namespace belmo::app
