// A transaction or savepoint given up while memory runs out: its undo runs
// from a destructor, where an exception ends the process, so it must end
// the transaction without one whatever allocation fails.
#include "db/connection.hpp"
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include "support/failing_allocator.hpp"

#include <cstdint>

namespace belmo::db::test {
namespace {

std::int64_t rows(Connection& c) {
  return c.query_one("SELECT COUNT(*) FROM t", [](const Row& r) { return r.int64(0); }).value();
}

// Every allocation from the first on fails while the undo runs: the cached
// ROLLBACK is not made yet on a fresh connection, so the cache needs one.
TEST(TransactionUnderMemoryPressure, AGivenUpTransactionOrSavepointIsUndoneWithoutThrowing) {
  for (const bool savepoint : {false, true}) {
    SCOPED_TRACE(savepoint ? "savepoint" : "transaction");
    auto opened = Connection::open(":memory:");
    ASSERT_TRUE(opened.has_value());
    Connection& c = *opened;
    ASSERT_TRUE(c.execute("CREATE TABLE t (x)"));
    {
      auto outer = Transaction::begin(c, TransactionKind::Immediate);
      ASSERT_TRUE(outer.has_value());
      ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 1));
      if (savepoint) {
        auto inner = Savepoint::begin(c);
        ASSERT_TRUE(inner.has_value());
        ASSERT_TRUE(c.execute_with("INSERT INTO t VALUES (?)", 2));
        ::belmo::test::FailingAllocations short_of_memory(1);
        { auto gone = std::move(*inner); }
      } else {
        ::belmo::test::FailingAllocations short_of_memory(1);
        { auto gone = std::move(*outer); }
      }
      if (savepoint) {
        // The savepoint's row is undone, the transaction's kept.
        EXPECT_TRUE(c.in_transaction());
        EXPECT_EQ(rows(c), 1);
        ASSERT_TRUE(outer->commit());
      }
    }
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(rows(c), savepoint ? 1 : 0);
    // The connection and its write gate are free for the next writer.
    auto next = Transaction::begin(c, TransactionKind::Immediate);
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->commit());
  }
}

}  // namespace
}  // namespace belmo::db::test
