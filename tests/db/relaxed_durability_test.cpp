// Relaxed durability: the level while it lives, the level put back on every
// path, and the durability level a connection remembers.
#include "db/connection.hpp"
#include "db/relaxed_durability.hpp"
#include "support/statement_compiles.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;

class RelaxedDurabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("belmo-relaxed-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto c = Connection::open((dir_ / "relaxed.sqlite").string());
    ASSERT_TRUE(c.has_value()) << c.error().text();
    c_ = std::move(*c);
    ASSERT_TRUE(c_.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)").has_value());
  }
  void TearDown() override {
    c_ = Connection();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The level in force, read past the connection's memory of it.
  int level() {
    int out = -1;
    auto read = [](void* into, int, char** values, char**) {
      *static_cast<int*>(into) = std::stoi(values[0]);
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(c_.handle(), "PRAGMA synchronous", read, &out, nullptr), SQLITE_OK);
    return out;
  }
  void force_level(int value) {
    const std::string sql = "PRAGMA synchronous = " + std::to_string(value);
    ASSERT_EQ(sqlite3_exec(c_.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }

  fs::path dir_;
  Connection c_;
};

TEST_F(RelaxedDurabilityTest, CommitsRelaxToNormalWhileItLivesAndTheLevelComesBack) {
  struct Case {
    int before, inside;
  };
  // FULL and EXTRA relax to NORMAL; NORMAL and OFF are left alone.
  for (const Case& k : {Case{2, 1}, Case{3, 1}, Case{1, 1}, Case{0, 0}, Case{2, 1}}) {
    SCOPED_TRACE(k.before);
    ASSERT_TRUE(c_.set_synchronous_level(k.before).has_value());
    {
      RelaxedDurability relaxed(c_);
      EXPECT_EQ(level(), k.inside);
      ASSERT_TRUE(c_.execute_with("INSERT INTO t DEFAULT VALUES").has_value());
    }
    EXPECT_EQ(level(), k.before);
    EXPECT_TRUE(c_.is_open());
  }
}

TEST_F(RelaxedDurabilityTest, LevelIsReadOncePerConnectionAndEachUseCompilesOnlyItsTwoSwitches) {
  support::StatementCompiles compiles(c_.handle());
  for (int use = 0; use < 3; ++use) {
    RelaxedDurability relaxed(c_);
    ASSERT_TRUE(c_.execute_with("INSERT INTO t DEFAULT VALUES").has_value());
  }
  EXPECT_EQ(compiles.pragma_reads("synchronous"), 1) << compiles.text();
  EXPECT_EQ(compiles.pragma_sets("synchronous"), 6) << compiles.text();
  EXPECT_EQ(level(), 2);
}

TEST_F(RelaxedDurabilityTest, LevelSetByOtherSqlOfTheConnectionIsReadAgain) {
  { RelaxedDurability remembered(c_); }  // FULL remembered
  struct Case {
    const char* sql;
    int level;
  };
  for (const Case& k : {Case{"PRAGMA synchronous = EXTRA", 3}, Case{"pragma main.SYNCHRONOUS=full", 2}}) {
    SCOPED_TRACE(k.sql);
    ASSERT_TRUE(c_.execute(k.sql).has_value());
    { RelaxedDurability relaxed(c_); }
    EXPECT_EQ(level(), k.level);
  }
  // Through the statement cache as well, on its first run and on a later
  // one (SQLite compiles a PRAGMA again on every run).
  auto run_cached = [&] {
    auto stmt = c_.cached("PRAGMA synchronous = EXTRA");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE((*stmt)->execute().has_value());
  };
  run_cached();
  force_level(2);  // past the connection: not seen
  { RelaxedDurability relaxed(c_); }
  EXPECT_EQ(level(), 2);
  run_cached();
  { RelaxedDurability relaxed(c_); }
  EXPECT_EQ(level(), 3);
  EXPECT_EQ(c_.synchronous_level().value_or(-1), 3);
}

TEST_F(RelaxedDurabilityTest, ConnectionThatCannotBePutBackIsClosed) {
  {
    RelaxedDurability relaxed(c_);
    // The level cannot change inside a transaction: the way back fails.
    ASSERT_TRUE(c_.execute("BEGIN").has_value());
  }
  EXPECT_FALSE(c_.is_open());
}

TEST_F(RelaxedDurabilityTest, MovedConnectionKeepsItsLevelAndClosedOneForgetsIt) {
  ASSERT_TRUE(c_.set_synchronous_level(3).has_value());
  Connection moved(std::move(c_));
  EXPECT_EQ(moved.synchronous_level().value_or(-1), 3);
  ASSERT_TRUE(moved.close().has_value());
  EXPECT_FALSE(moved.synchronous_level().has_value());
  EXPECT_FALSE(moved.set_synchronous_level(4).has_value());
}

}  // namespace
}  // namespace belmo::db
