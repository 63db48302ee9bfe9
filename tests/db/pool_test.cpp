/*
 * Exercises the SQLite connection pool with real database files in throwaway folders, and in the
 * last test with a shared in-memory database. The first group builds pools through make_pool and
 * checks how connections are lent, queued for, expired, cleaned on return and reserved for
 * writing. A lease goes back when its object is destroyed, so many tests use inner blocks or an
 * optional to fix that moment. The second group goes through get_pool and get_named_pool, whose
 * slots, path resolver and run mode belong to the whole process, so its fixture sets and clears
 * them around each test.
 */
#include "db/pool.hpp"
#include "db/run_mode.hpp"
#include "db/transaction.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belmo::db {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Owns a fresh folder for as long as the object lives. Tests declare it before the pool, so the
// pool is destroyed and its files are closed before the folder is removed. Copying one would make
// two owners delete the same folder, so it is passed by reference.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The process id keeps parallel test processes apart, and the random number separates several
    // folders within one process.
    path_ = fs::temp_directory_path() / ("belmo-pool-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which
    // matters in a destructor; a leftover folder does not fail the test.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// Waits (bounded) until `done` holds; the bound only limits a failing run.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the deadline, so it is evaluated at least once and a condition
  // that already holds returns without sleeping.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Uses EXPECT rather than ASSERT because a fatal assertion can only be used in a function
// returning void. On failure it returns null, so callers check the pool with ASSERT_TRUE before
// using it.
SharedPool make_pool(const std::string& path, PoolLimits limits = {}, PoolClock clock = {}) {
  auto pool = Pool::create(PoolOptions{path, DEFAULT_OPEN_FLAGS, limits, std::move(clock)});
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().text());
  return pool ? *pool : nullptr;
}

// Returns the first column of the result as text. A query that gives no value yields "?", which
// matches none of the expected values, so it shows up as a failed comparison rather than a crash.
std::string pragma(Connection& c, const char* sql) {
  return c.query_one(sql, [](const Row& r) { return r.text(0); }).value_or("?");
}

// ---- one pool ----

TEST(Pool, CreationOpensOneConnectionWithTheCommonSettings) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("database.sqlite"));
  ASSERT_TRUE(pool);
  EXPECT_TRUE(fs::exists(dir.file("database.sqlite"))) << "a missing file is created";
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_EQ(pool->idle_count(), 1u);
  EXPECT_EQ(pool->limits().max_connections, 10u);
  EXPECT_EQ(pool->limits().acquire_timeout, 30s);
  EXPECT_EQ(pool->limits().idle_timeout, 10min);
  EXPECT_EQ(pool->limits().max_lifetime, 30min);

  auto conn = pool->acquire();
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // SQLite keeps foreign_keys and busy_timeout per connection, so they have to be read on a leased
  // connection; WAL mode is recorded in the database file.
  EXPECT_EQ(pragma(**conn, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma(**conn, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(pragma(**conn, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(pragma(**conn, "SELECT COUNT(*) FROM sqlite_master"), "0") << "the pool lays no schema";
  EXPECT_EQ(pool->size(), 1u) << "the idle connection was reused";

  // SQLite creates a missing file but not missing folders. Creation opens its first connection
  // straight away, so the error comes from create and not from a later acquire.
  auto bad = Pool::create(PoolOptions{dir.file("missing/dir/x.sqlite")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, SQLITE_CANTOPEN);
}

// With the default limit of 10 connections, at least 6 of the 16 callers have to wait for a
// returned one if all overlap. The test checks that nobody is refused and that the limit holds
// meanwhile.
TEST(Pool, SixteenConcurrentCallersOnTenConnectionsAreAllServed) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  {
    // The block ends this lease before the threads start, so the table exists and the connection
    // is free for them.
    auto c = pool->acquire();
    ASSERT_TRUE(c && (*c)->execute("CREATE TABLE hits (caller INTEGER)"));
  }
  constexpr int kCallers = 16;
  std::atomic<int> in_use{0};
  std::atomic<int> most{0};
  std::atomic<int> served{0};
  std::latch start(kCallers);
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Holds all 16 threads until the last has arrived, so that their calls to acquire compete.
      start.arrive_and_wait();
      auto c = pool->acquire();
      // Each thread writes only its own element of errors, so no lock is needed; the main thread
      // reads them after the joins.
      if (!c) { errors[i] = c.error().text(); return; }
      const int now = ++in_use;
      int seen = most.load();
      // Raises the maximum without a lock. With now = 7 and seen = 5 the exchange stores 7; if
      // another thread has stored 8 meanwhile, the exchange fails, reloads seen as 8 and the loop
      // ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      if (auto ok = (*c)->execute_with("INSERT INTO hits VALUES (?)", i); !ok) errors[i] = ok.error().text();
      std::this_thread::sleep_for(5ms);  // hold it long enough for the others to queue
      // Counted down while the lease is still held. If the connection went back first, its next
      // holder could be counted before this decrement, and most could reach 11 with only 10
      // connections.
      --in_use;
      ++served;
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(served.load(), kCallers);
  EXPECT_LE(most.load(), 10);
  EXPECT_LE(pool->size(), 10u);
  auto c = pool->acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(pragma(**c, "SELECT COUNT(DISTINCT caller) FROM hits"), "16");
}

TEST(Pool, WaitersAreServedInOrderOfArrival) {
  TempDir dir;
  PoolLimits limits;
  limits.max_connections = 1;
  SharedPool pool = make_pool(dir.file("db.sqlite"), limits);
  ASSERT_TRUE(pool);
  auto first = pool->acquire();
  ASSERT_TRUE(first.has_value());
  // The optional lets the test give the connection back at a chosen point, with reset, rather than
  // at the end of the scope.
  std::optional<PooledConnection> held(std::move(*first));

  constexpr int kWaiters = 6;
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      auto c = pool->acquire();
      ASSERT_TRUE(c.has_value()) << c.error().text();
      // The lock is declared after the lease, so it is released first and the connection goes back
      // last. The next waiter therefore cannot be served before this index is recorded, which
      // makes order the true order of service.
      std::lock_guard lock(order_mutex);
      order.push_back(i);
    });
    // The next waiter starts only once this one is queued.
    ASSERT_TRUE(eventually([&] { return pool->waiting_count() == static_cast<std::size_t>(i + 1); }));
  }
  held.reset();  // give it back
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, AcquireGivesUpAfterTheConfiguredWait) {
  TempDir dir;
  PoolLimits limits;
  limits.max_connections = 1;
  limits.acquire_timeout = 50ms;
  SharedPool pool = make_pool(dir.file("db.sqlite"), limits);
  ASSERT_TRUE(pool);
  {
    auto held = pool->acquire();
    ASSERT_TRUE(held.has_value());
    const auto before = std::chrono::steady_clock::now();
    // The only connection is held by this same thread, so nothing can free it and the call must
    // run into its 50 ms limit.
    auto late = pool->acquire();
    ASSERT_FALSE(late.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);
    EXPECT_EQ(late.error().kind, ErrorKind::PoolTimeout);
    EXPECT_EQ(late.error().text(), "pool timed out while waiting for an open connection");
    EXPECT_EQ(pool->waiting_count(), 0u) << "a caller that gave up leaves the line";
  }
  // The block has returned the held connection, so this shows that an earlier timeout does not
  // stop the pool from lending again.
  EXPECT_TRUE(pool->acquire().has_value());
}

TEST(Pool, IdleAndOldConnectionsAreClosed) {
  TempDir dir;
  std::atomic<std::int64_t> offset_ms{0};
  const auto base = std::chrono::steady_clock::now();
  // The pool reads time through this clock, so tests of minutes run at once: time moves only when
  // offset_ms is changed.
  PoolClock clock = [&] { return base + std::chrono::milliseconds(offset_ms.load()); };
  SharedPool pool = make_pool(dir.file("db.sqlite"), {}, clock);
  ASSERT_TRUE(pool);

  // Idle for 9 minutes: kept; for 10: closed.
  offset_ms = std::chrono::duration_cast<std::chrono::milliseconds>(9min).count();
  pool->reap();
  EXPECT_EQ(pool->size(), 1u);
  offset_ms = std::chrono::duration_cast<std::chrono::milliseconds>(10min).count();
  // Moving the clock closes nothing by itself; reap does. At exactly 10 minutes the connection
  // already counts as expired, so the limit is inclusive.
  pool->reap();
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);

  // A connection in use for its whole life is closed when it comes back.
  const auto opened_at = offset_ms.load();
  {
    // The pool is empty, so this opens a new connection at minute 10 of the test clock.
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pool->size(), 1u);
    // Sets the clock to minute 40, when the connection is exactly 30 minutes old. The lease ends
    // right after, and the size drops to 0 without a call to reap.
    offset_ms = opened_at + std::chrono::duration_cast<std::chrono::milliseconds>(30min).count();
  }
  EXPECT_EQ(pool->size(), 0u);

  // One that is used now and then still retires at 30 minutes of life.
  const auto second = offset_ms.load();
  // Uses are 8 minutes apart, below the 10 minute idle limit, so the same connection can live on.
  // At minute 30 it has been idle for only 6 minutes since minute 24, so only its age can explain
  // the closing.
  for (int minute : {0, 8, 16, 24}) {
    offset_ms = second + std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::minutes(minute)).count();
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(pool->size(), 1u);
  }
  offset_ms = second + std::chrono::duration_cast<std::chrono::milliseconds>(30min).count();
  pool->reap();
  EXPECT_EQ(pool->size(), 0u);
}

TEST(Pool, AReturnedConnectionIsCleanedAndABrokenOneDiscarded) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  {
    auto c = pool->acquire();
    // CREATE TABLE runs before BEGIN and is committed on its own, so the table survives while the
    // uncommitted row must vanish when the lease ends.
    ASSERT_TRUE((*c)->execute("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);"));
  }
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c.has_value());
    EXPECT_FALSE((*c)->in_transaction());
    EXPECT_EQ(pragma(**c, "SELECT COUNT(*) FROM t"), "0") << "left-open work is rolled back";
    // Marks the connection as unfit for reuse: after the block the pool has size 0 instead of one
    // idle connection, and the next acquire has to open another.
    c->discard();
  }
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_TRUE(pool->acquire().has_value());
}

// Pages read from the file by `connection` since the last call.
int cache_misses(Connection& connection) {
  int now = 0, high = 0;
  // The final argument 1 resets the counter after reading it, which is what makes the result a
  // count since the last call. SQLite reports no high-water mark for this counter, so high is
  // ignored.
  sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_MISS, &now, &high, 1);
  return now;
}

// Two threads commit in turn, as a sale and the push of the one before do:
// through the writer they share one connection, whose page cache survives
// their commits (a commit of another connection would empty it).
TEST(Pool, WritersOfTwoThreadsShareOneConnectionWithAWarmCache) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  // Kept only to compare identities: an equal handle means the same underlying connection. The
  // pool still owns it.
  sqlite3* writer = nullptr;
  {
    auto c = pool->acquire_writer();
    ASSERT_TRUE(c.has_value());
    EXPECT_TRUE(c->is_writer());
    writer = (*c)->handle();
    // Makes 2000 rows of 100 characters, about 200 KB spread over many pages, so a cache that had
    // been emptied would show up as misses.
    ASSERT_TRUE((*c)->execute(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT); "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
        "INSERT INTO t SELECT i, printf('%0100d', i) FROM n;"));
    // Summing the lengths reads all rows and so fills the page cache. The cache_misses call after
    // it throws away the misses of this warm-up, so the count starts from zero.
    ASSERT_TRUE((*c)->query_one("SELECT SUM(length(v)) FROM t", [](const Row& r) { return r.int64(0); }));
    (void)cache_misses(**c);
  }
  // A reader holding a connection of its own meanwhile changes nothing.
  auto reader = pool->acquire();
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->is_writer());
  EXPECT_NE((*reader)->handle(), writer);

  std::atomic<int> misses{0};
  std::atomic<int> elsewhere{0};
  auto work = [&](int first) {
    for (int i = 0; i < 50; ++i) {
      auto c = pool->acquire_writer();
      if (!c) return;
      if ((*c)->handle() != writer) ++elsewhere;
      auto tx = Transaction::begin(**c, TransactionKind::Immediate);
      // Steps of 37 spread the updates over the table, and the remainder keeps ids within 1 to
      // 2000: with first = 1000 and i = 49, 2813 % 2000 + 1 gives 814. Setting v to itself still
      // makes a write. A failed step is counted in elsewhere too, as the main thread checks only
      // the counters.
      if (!tx || !(*c)->execute_with("UPDATE t SET v = v WHERE id = ?", 1 + (first + i * 37) % 2000) || !tx->commit()) {
        ++elsewhere;
      }
      // Read while the lease is still held, because the counter belongs to the connection and the
      // other thread may use it next.
      misses += cache_misses(**c);
    }
  };
  std::thread a(work, 1), b(work, 1000);
  a.join();
  b.join();
  EXPECT_EQ(elsewhere.load(), 0) << "every write went to the writer";
  EXPECT_EQ(misses.load(), 0) << "no page was read again";
}

// A nested call on the thread that holds the writer gets another connection
// at once (the gate is re-entrant); another thread waits for the writer; a
// pool of one connection lends its writer to `acquire` rather than waiting.
TEST(Pool, TheWriterIsLentOnceAndANestedCallGetsAnotherConnection) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  auto outer = pool->acquire_writer();
  ASSERT_TRUE(outer.has_value());
  ASSERT_TRUE((*outer)->execute("CREATE TABLE t (x)"));
  {
    auto tx = Transaction::begin(**outer, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value());
    const auto asked = std::chrono::steady_clock::now();
    auto inner = pool->acquire_writer();
    ASSERT_TRUE(inner.has_value());
    // The default acquire timeout is 30 s, so a call that waited for its own thread's lease would
    // clearly exceed 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "no wait on its own turn";
    EXPECT_FALSE(inner->is_writer());
    EXPECT_NE((*inner)->handle(), (*outer)->handle());
    // SQLite allows one write transaction at a time on a database, so the outer one must end
    // before the inner connection can insert.
    ASSERT_TRUE(tx->commit());
    EXPECT_TRUE((*inner)->execute_with("INSERT INTO t VALUES (?)", 1)) << "the outer lease is not in a transaction";
  }

  // Runs on a thread of its own because the holder's thread would be given another connection
  // instead of waiting. It returns null if the lease is not the writer, so the comparison below
  // also covers that.
  auto other = std::async(std::launch::async, [&] {
    auto c = pool->acquire_writer();
    return c && c->is_writer() ? (*c)->handle() : nullptr;
  });
  EXPECT_EQ(other.wait_for(100ms), std::future_status::timeout) << "the writer is on loan";
  sqlite3* handle = (*outer)->handle();
  // Overwriting the expected with an error destroys the lease it held and so returns the writer.
  // The error itself is never read; the handle was copied out beforehand.
  outer = std::unexpected(DbError::layer(ErrorKind::Misuse, "given back"));
  EXPECT_EQ(other.get(), handle);

  SharedPool single = make_pool(dir.file("one.sqlite"), PoolLimits{.max_connections = 1, .acquire_timeout = 2s});
  ASSERT_TRUE(single);
  { ASSERT_TRUE(single->acquire_writer().has_value()); }
  // The block above made the pool's one connection the writer and gave it back, so a plain acquire
  // has nothing else to lend.
  auto only = single->acquire();
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(only->is_writer());
  EXPECT_EQ(single->size(), 1u);
}

// A long run of write transactions sees another writer waiting at the gate
// (its own turn does not count), and after its commit lets that writer in
// before its own next transaction.
TEST(Pool, ALongRunOfWritesSeesAWaitingWriterAndLetsItGoFirst) {
  TempDir dir;
  SharedPool pool = make_pool(dir.file("db.sqlite"));
  ASSERT_TRUE(pool);
  auto runner = pool->acquire();
  ASSERT_TRUE(runner.has_value());
  ASSERT_TRUE((*runner)->execute("CREATE TABLE t (x)"));
  {
    auto outer = Transaction::begin(**runner, TransactionKind::Immediate);
    ASSERT_TRUE(outer.has_value());
    EXPECT_FALSE((*runner)->writers_waiting());
    ASSERT_TRUE(outer->commit());
  }

  // Begun before the other thread starts, so that thread's write cannot finish until this
  // transaction has committed.
  auto tx = Transaction::begin(**runner, TransactionKind::Immediate);
  ASSERT_TRUE(tx.has_value());
  std::atomic<bool> wrote{false};
  auto other = std::async(std::launch::async, [&] {
    auto c = pool->acquire_writer();
    if (!c || !(*c)->execute_with("INSERT INTO t VALUES (?)", 2)) return false;
    wrote = true;
    return true;
  });
  // Without this wait the commit could come before the other thread reaches the gate, and there
  // would be no waiting writer to let in.
  ASSERT_TRUE(eventually([&] { return (*runner)->writers_waiting(); }));
  ASSERT_TRUE((*runner)->execute_with("INSERT INTO t VALUES (?)", 1));
  ASSERT_TRUE(tx->commit());
  (*runner)->let_waiting_writers_in(5s);
  auto next = Transaction::begin(**runner, TransactionKind::Immediate);
  ASSERT_TRUE(next.has_value());
  // Checked while next is open: its immediate transaction blocks other writers, so an insert not
  // made before it began could not be made now.
  EXPECT_TRUE(wrote.load()) << "the waiting writer went first";
  ASSERT_TRUE(next->commit());
  EXPECT_TRUE(other.get());
  EXPECT_FALSE((*runner)->writers_waiting());
}

// ---- the process-wide pools ----

class ProcessPools : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv(RUN_MODE_VARIABLE);
    point_at(first_);
  }
  // Pools are closed before the two folders are removed, since the fixture's members are destroyed
  // after TearDown. The resolver and the variable are cleared because they would otherwise carry
  // over into later tests of the process.
  void TearDown() override {
    close_pools();
    set_db_path_resolver({});
    ::unsetenv(RUN_MODE_VARIABLE);
  }
  void point_at(const TempDir& dir) {
    // Copies the path so that the resolver holds its own value and does not refer to the TempDir.
    // It appends the requested name, so "sales.sqlite" becomes a file of that name in the folder.
    fs::path folder = dir.path();
    set_db_path_resolver([folder](std::string_view name) -> std::expected<fs::path, std::string> {
      return folder / name;
    });
  }

  // The two folders play the old and the new business; a test switches by closing the pools and
  // calling point_at(second_).
  TempDir first_;
  TempDir second_;
};

TEST_F(ProcessPools, GetPoolReusesOnePoolUntilClosed) {
  auto a = get_pool();
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = get_pool();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->path(), first_.file("database.sqlite"));
  EXPECT_TRUE(fs::exists(first_.file("database.sqlite")));
  close_pool();
  close_pool();  // an empty slot: nothing happens
  auto c = get_pool();
  ASSERT_TRUE(c.has_value());
  // The handle a still owns the old pool, so the new one cannot reuse its address and different
  // pointers do mean different pools.
  EXPECT_NE(a->get(), c->get());
}

// A request that was making the old business's pool when a switch emptied
// the slot gets that pool, but it is not kept: the next request opens the
// new business's file.
TEST_F(ProcessPools, APoolMadeAcrossASwitchIsNotKept) {
  // The two promises fix the interleaving: resolving tells the main thread that the request is
  // inside the resolver, and switched lets it go on. A promise can be set only once, so this
  // resolver must run only once; point_at replaces it before the next request.
  std::promise<void> resolving;
  std::promise<void> switched;
  auto switched_future = switched.get_future().share();
  const fs::path old_folder = first_.path();
  set_db_path_resolver([&, old_folder](std::string_view name) -> std::expected<fs::path, std::string> {
    resolving.set_value();
    switched_future.wait();
    return old_folder / name;
  });
  std::thread late([&] {
    auto pool = get_pool();
    ASSERT_TRUE(pool.has_value());
    EXPECT_EQ((*pool)->path(), first_.file("database.sqlite"));
  });
  resolving.get_future().wait();
  // The switch: the slot is emptied and the resolver names the new folder.
  close_pool();
  // The late request is still blocked in its resolver here. Closing the slot and replacing the
  // resolver must therefore not wait for a request in progress, or the test would hang.
  point_at(second_);
  switched.set_value();
  late.join();
  auto next = get_pool();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)->path(), second_.file("database.sqlite"));
}

TEST_F(ProcessPools, ConcurrentFirstRequestsShareOnePool) {
  constexpr int kTasks = 8;
  std::latch start(kTasks);
  std::vector<SharedPool> got(kTasks);
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&, i] {
      start.arrive_and_wait();
      // A failed request is stored as null and would appear in the set, so one distinct non-null
      // pointer proves that all eight requests succeeded with the same pool. The vector keeps the
      // pools alive while their addresses are compared.
      got[i] = get_pool().value_or(nullptr);
    });
  }
  for (auto& t : tasks) t.join();
  std::set<Pool*> distinct;
  for (auto& p : got) distinct.insert(p.get());
  EXPECT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  auto again = get_pool();
  EXPECT_EQ(again.value().get(), *distinct.begin());
}

TEST_F(ProcessPools, AHandleOutlivesTheCloseAndKeepsTheOldFile) {
  auto old_pool = get_pool();
  ASSERT_TRUE(old_pool.has_value());
  auto taken = (*old_pool)->acquire();
  ASSERT_TRUE(taken.has_value());
  std::optional<PooledConnection> held(std::move(*taken));
  ASSERT_TRUE((*held)->execute("CREATE TABLE marker (business TEXT); INSERT INTO marker VALUES ('first');"));
  // Observes the pool without owning it, so the test can tell when the last owner is gone.
  std::weak_ptr<Pool> watch = *old_pool;
  // Drops the test's own reference. Once close_pools has emptied the slot, the lease in held is
  // what keeps the pool alive.
  old_pool = std::expected<SharedPool, std::string>(nullptr);

  // The business switch: the slot empties, the settings name another folder.
  close_pools();
  point_at(second_);
  EXPECT_FALSE(watch.expired()) << "the handle keeps its pool alive";
  EXPECT_EQ(pragma(**held, "SELECT business FROM marker"), "first");

  auto new_pool = get_pool();
  ASSERT_TRUE(new_pool.has_value());
  EXPECT_EQ((*new_pool)->path(), second_.file("database.sqlite"));
  auto fresh = (*new_pool)->acquire();
  ASSERT_TRUE(fresh.has_value());
  // No tables here, not even marker: the new pool works on the second folder's file while the old
  // lease still reads the first.
  EXPECT_EQ(pragma(**fresh, "SELECT COUNT(*) FROM sqlite_master"), "0");

  held.reset();
  EXPECT_TRUE(watch.expired()) << "the last holder let go";
}

TEST_F(ProcessPools, NamedPoolsAreOnePerFileName) {
  auto sales = get_named_pool("sales.sqlite");
  ASSERT_TRUE(sales.has_value()) << sales.error();
  EXPECT_EQ(get_named_pool("sales.sqlite").value().get(), sales->get());
  auto other = get_named_pool("other.sqlite");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->get(), sales->get());
  EXPECT_EQ((*other)->path(), first_.file("other.sqlite"));
  auto main = get_pool();
  EXPECT_NE(main.value().get(), sales->get());

  close_named_pools();
  close_named_pools();  // an empty map: nothing happens
  auto again = get_named_pool("sales.sqlite");
  ASSERT_TRUE(again.has_value());
  // sales is still held, so a different address proves that a new pool was made after the close.
  EXPECT_NE(again->get(), sales->get());
  EXPECT_EQ(get_pool().value().get(), main.value().get()) << "close_named_pools leaves DB_POOL alone";
}

TEST_F(ProcessPools, FailuresGiveTheirTextsAndStoreNothing) {
  set_db_path_resolver({});
  EXPECT_EQ(get_pool().error(), "Invalid database path: no database path resolver is set");
  EXPECT_EQ(get_named_pool("sales.sqlite").error(), "Invalid database path: no database path resolver is set");

  // A path that cannot be opened (its folder is missing).
  fs::path missing = first_.path() / "missing";
  // The folder is never created, so opening fails with code 14, SQLITE_CANTOPEN. The main pool's
  // text includes that cause, while a named pool's text gives only the file name.
  set_db_path_resolver([missing](std::string_view name) -> std::expected<fs::path, std::string> {
    return missing / name;
  });
  EXPECT_EQ(get_pool().error(),
            "Failed to connect to the database: error returned from database: (code: 14) unable to open database file");
  EXPECT_EQ(get_named_pool("sales.sqlite").error(), "Failed to connect to database: sales.sqlite");

  // An empty path has to be refused before opening, because SQLite would accept an empty file name
  // and open a temporary database.
  set_db_path_resolver([](std::string_view) -> std::expected<fs::path, std::string> { return fs::path(); });
  EXPECT_EQ(get_pool().error(), "Invalid database path: the path is empty");

  // The next request tries again.
  point_at(first_);
  EXPECT_TRUE(get_pool().has_value());
  EXPECT_TRUE(get_named_pool("sales.sqlite").has_value());
}

TEST_F(ProcessPools, TestRunModeSharesOneInMemoryDatabase) {
  // The value must match "test" exactly; a different case or a trailing space does not turn test
  // mode on.
  for (const char* not_test : {"Test", "test "}) {
    ::setenv(RUN_MODE_VARIABLE, not_test, 1);
    EXPECT_FALSE(is_test_mode()) << not_test;
  }
  ::setenv(RUN_MODE_VARIABLE, "test", 1);
  ASSERT_TRUE(is_test_mode());
  set_db_path_resolver({});  // the main database does not need the folder in test mode

  auto pool = get_pool();
  ASSERT_TRUE(pool.has_value()) << pool.error();
  // Stays leased to the end of the test. SQLite drops a shared in-memory database when its last
  // connection closes, so this lease also keeps the counter table alive.
  auto first = (*pool)->acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE((*first)->is_in_memory());
  ASSERT_TRUE((*first)->execute("CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"));
  EXPECT_FALSE(fs::exists(first_.file("database.sqlite")));

  // A synchronous connection of the same process sees the same database.
  auto sync = Connection::open(test_database_uri());
  ASSERT_TRUE(sync.has_value());
  EXPECT_EQ(pragma(*sync, "SELECT n FROM counter"), "0");
  EXPECT_EQ(pragma(*sync, "PRAGMA foreign_keys"), "1");

  // Writers on several connections wait for each other instead of failing.
  constexpr int kWriters = 4;
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto c = (*pool)->acquire();
      if (!c) { errors[w] = c.error().text(); return; }
      for (int i = 0; i < 20; ++i) {
        // An immediate transaction takes the write lock at the start, so writers queue here and
        // not halfway through, after they have read.
        auto tx = Transaction::begin(**c, TransactionKind::Immediate);
        if (!tx) { errors[w] = tx.error().text(); return; }
        if (auto ok = (*c)->execute("UPDATE counter SET n = n + 1"); !ok) { errors[w] = ok.error().text(); return; }
        if (auto ok = tx->commit(); !ok) { errors[w] = ok.error().text(); return; }
      }
    });
  }
  for (auto& t : writers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // 4 writers with 20 commits each must give 80; a lost update would leave the counter lower. It
  // is read through the separate connection, so the commits are visible outside the pool too.
  EXPECT_EQ(pragma(*sync, "SELECT n FROM counter"), std::to_string(kWriters * 20));
}

}  // namespace
}  // namespace belmo::db
