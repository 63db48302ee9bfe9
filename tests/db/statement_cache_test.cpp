// The connection's statement cache and the write gate of a database file.
#include "db/connection.hpp"
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("belmo-stmt-cache-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    c_ = open(file());
    ASSERT_TRUE(c_.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE)").has_value());
  }
  void TearDown() override {
    c_ = Connection();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string file() const { return (dir_ / "cache.sqlite").string(); }

  static Connection open(const std::string& path) {
    auto c = Connection::open(path);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : Connection();
  }

  static std::int64_t scalar(Connection& c, const std::string& sql) {
    auto v = c.query_one(sql, [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().text());
    return v.value_or(-1);
  }

  fs::path dir_;
  Connection c_;
};

TEST_F(StatementCacheTest, StatementOnLoanIsNeverLentTwice) {
  sqlite3_stmt* lent = nullptr;
  {
    auto first = c_.cached("SELECT name FROM t WHERE id = ?");
    ASSERT_TRUE(first.has_value());
    lent = (*first)->handle();
    auto second = c_.cached("SELECT name FROM t WHERE id = ?");
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(first->from_cache());
    EXPECT_FALSE(second->from_cache());
    EXPECT_NE((*second)->handle(), lent);
  }
  // Both handed back: the same text is the cached statement again.
  auto again = c_.cached("SELECT name FROM t WHERE id = ?");
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->from_cache());
  EXPECT_EQ((*again)->handle(), lent);

  // A reader that runs the same SQL for each row it reads gets correct rows
  // (one statement stepped by both would lose its place).
  ASSERT_TRUE(c_.execute("INSERT INTO t (id, name) VALUES (1, 'a'), (2, 'b'), (3, 'c')").has_value());
  const std::string sql = "SELECT id FROM t WHERE id >= ? ORDER BY id";
  auto rows = c_.query_all(
      sql,
      [&](const Row& r) {
        auto tail = c_.query_all(sql, [](const Row& inner) { return inner.int64(0); }, r.int64(0));
        return tail ? static_cast<std::int64_t>(tail->size()) : -1;
      },
      1);
  ASSERT_TRUE(rows.has_value()) << rows.error().text();
  EXPECT_EQ(*rows, (std::vector<std::int64_t>{3, 2, 1}));
}

TEST_F(StatementCacheTest, StatementComesBackResetAndUnbound) {
  {
    auto stmt = c_.cached("SELECT ?");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE((*stmt)->bind(1, std::int64_t{5}).has_value());
    ASSERT_EQ(*(*stmt)->step(), Step::Row);  // left in the middle of its rows
  }
  auto stmt = c_.cached("SELECT ?");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_EQ(*(*stmt)->step(), Step::Row);
  EXPECT_TRUE((*stmt)->row().is_null(0));
  // A reset statement holds no read: a writer on another connection commits.
  Connection other = open(file());
  EXPECT_TRUE(other.execute("INSERT INTO t (name) VALUES ('x')").has_value());
}

TEST_F(StatementCacheTest, SchemaChangesLeaveNoStaleStatement) {
  const std::string sql = "SELECT * FROM t";
  auto columns = [&] {
    auto stmt = c_.cached(sql);
    return stmt ? sqlite3_column_count((*stmt)->handle()) : -1;
  };
  ASSERT_EQ(scalar(c_, "SELECT COUNT(*) FROM t"), 0);
  EXPECT_EQ(columns(), 2);
  // Changed through another connection, as a migration of another task would.
  Connection other = open(file());
  ASSERT_TRUE(other.execute("ALTER TABLE t ADD COLUMN extra TEXT").has_value());
  ASSERT_TRUE(other.execute("INSERT INTO t (name, extra) VALUES ('a', 'e')").has_value());
  auto extra = c_.query_one(sql, [](const Row& r) { return r.text(2); });
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  EXPECT_EQ(*extra, "e");

  ASSERT_TRUE(other.execute("DROP TABLE t").has_value());
  EXPECT_FALSE(c_.query_all(sql, [](const Row& r) { return r.int64(0); }).has_value());
  ASSERT_TRUE(other.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").has_value());
  ASSERT_TRUE(other.execute("INSERT INTO t (id) VALUES (7)").has_value());
  auto id = c_.query_one(sql, [](const Row& r) { return r.int64(0); });
  ASSERT_TRUE(id.has_value()) << id.error().text();
  EXPECT_EQ(*id, 7);
}

TEST_F(StatementCacheTest, FailedStatementDoesNotPoisonTheCache) {
  const std::string insert = "INSERT INTO t (name) VALUES (?)";
  ASSERT_TRUE(c_.execute_with(insert, "a").has_value());
  auto duplicate = c_.execute_with(insert, "a");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_NE(duplicate.error().message.find("UNIQUE"), std::string::npos) << duplicate.error().text();
  // The same SQL works at once, in and out of a transaction.
  ASSERT_TRUE(c_.execute_with(insert, "b").has_value());
  {
    auto tx = Transaction::begin(c_, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    EXPECT_FALSE(c_.execute_with(insert, "b").has_value());
    ASSERT_TRUE(c_.execute_with(insert, "c").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(scalar(c_, "SELECT COUNT(*) FROM t"), 3);
  EXPECT_FALSE(c_.in_transaction());
}

TEST_F(StatementCacheTest, ClosingFinalisesTheCache) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(scalar(c_, "SELECT " + std::to_string(i)), i);
  EXPECT_GE(c_.cached_statement_count(), 5u);
  // sqlite3_close refuses a connection with statements left; the cache's go
  // first.
  ASSERT_TRUE(c_.close().has_value());
  EXPECT_EQ(c_.cached_statement_count(), 0u);
  EXPECT_FALSE(c_.query_one("SELECT 1", [](const Row& r) { return r.int64(0); }).has_value());

  // A statement still on loan when its connection goes is finalised by its
  // lease.
  auto other = std::make_unique<Connection>(open(file()));
  auto lent = other->cached("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(lent.has_value());
  EXPECT_TRUE(lent->from_cache());
  other.reset();
}

TEST_F(StatementCacheTest, CacheStaysBounded) {
  for (std::size_t i = 0; i < STATEMENT_CACHE_SIZE * 2; ++i) {
    ASSERT_EQ(scalar(c_, "SELECT " + std::to_string(i)), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(c_.cached_statement_count(), STATEMENT_CACHE_SIZE);
  // The statements a transaction runs survive a move of their connection.
  Connection moved = std::move(c_);
  auto tx = Transaction::begin(moved, TransactionKind::Immediate);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(moved.execute_with("INSERT INTO t (name) VALUES (?)", "m").has_value());
  ASSERT_TRUE(tx->commit().has_value());
  EXPECT_EQ(scalar(moved, "SELECT COUNT(*) FROM t"), 1);
}

// A literal is found again by its address, without hashing its text; a text
// that comes to lie where another lay (the same buffer rewritten, or a
// statement pushed out of the cache) is never taken for the one before.
TEST_F(StatementCacheTest, TextsAreFoundByTheirAddressButNeverMistaken) {
  const auto hashed = [] { return testing::statement_lookups_by_text(); };
  constexpr std::string_view literal = "SELECT 7";
  ASSERT_EQ(scalar(c_, std::string(literal)), 7);  // a copy: hashed
  const std::uint64_t before = hashed();
  for (int i = 0; i < 10; ++i) {
    auto v = c_.query_one(literal, [](const Row& r) { return r.int64(0); });
    ASSERT_EQ(v.value_or(-1), 7);
  }
  EXPECT_EQ(hashed() - before, 1u);  // its first use by this address only

  std::string buffer = "SELECT 1";
  ASSERT_EQ(scalar(c_, buffer), 1);
  ASSERT_EQ(scalar(c_, buffer), 1);
  buffer[7] = '2';  // the same address, another text
  EXPECT_EQ(scalar(c_, buffer), 2);
  buffer = "SELECT 3 + 0";  // still in the string's own buffer, longer
  EXPECT_EQ(scalar(c_, buffer), 3);

  // The literal is pushed out by others, then named again at its address.
  for (std::size_t i = 0; i < STATEMENT_CACHE_SIZE + 1; ++i) {
    ASSERT_EQ(scalar(c_, "SELECT 100 + " + std::to_string(i)), static_cast<std::int64_t>(100 + i));
  }
  auto again = c_.query_one(literal, [](const Row& r) { return r.int64(0); });
  EXPECT_EQ(again.value_or(-1), 7);
}

// Writers of one file on several threads, each on its own connection,
// through transactions and single statements: every write lands and nobody
// is refused (the gate lets one through at a time and is handed back on
// every path, a failed statement's included).
TEST_F(StatementCacheTest, WritersOfOneFileTakeTurns) {
  ASSERT_TRUE(c_.execute("CREATE TABLE n (v INTEGER); INSERT INTO n VALUES (0)").has_value());
  constexpr int kThreads = 4;
  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Connection c = open(file());
      for (int i = 0; i < kRounds; ++i) {
        if (i % 3 == 0) {
          // Refused inside SQLite; the gate must still be handed back.
          (void)c.execute_with("INSERT INTO t (id, name) VALUES (1, ?)", std::to_string(t * 1000 + i));
        }
        if (i % 2 == 0) {
          auto tx = Transaction::begin(c, TransactionKind::Immediate);
          if (!tx || !c.execute_with("UPDATE n SET v = v + 1").has_value() || !tx->commit().has_value()) ++failures[t];
        } else if (!c.execute_with("UPDATE n SET v = v + 1").has_value()) {
          ++failures[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(scalar(c_, "SELECT v FROM n"), kThreads * kRounds);
}

}  // namespace
}  // namespace belmo::db
