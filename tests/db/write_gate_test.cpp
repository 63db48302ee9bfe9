#include "db/connection.hpp"
#include "db/pool.hpp"
#include "db/transaction.hpp"
#include "db/write_gate.hpp"
#include "runtime/background.hpp"

#include "support/captured_output.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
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

class GateFile {
 public:
  GateFile() {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("belmo-gate-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  ~GateFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path() const { return (dir_ / "db.sqlite").string(); }
  Connection open() const {
    auto c = Connection::open(path());
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : Connection();
  }

 private:
  fs::path dir_;
};

// The order in which the writers of a test had their turn.
class TurnOrder {
 public:
  void note(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
};

// The writers queue one by one behind a turn the test holds (each one
// started once the one before waits), then the test gives its turn back and
// each writer, in its turn, notes its name and gives the turn on.
class QueuedWriters {
 public:
  explicit QueuedWriters(const GateFile& file) : file_(file), holder_(file.open()), held_(holder_.write_turn()) {}
  ~QueuedWriters() {
    for (auto& t : threads_) t.join();
  }

  void queue(const std::string& name, bool interactive) {
    const std::size_t before = waiting_writers(holder_);
    threads_.emplace_back([this, name, interactive] {
      const runtime::BackgroundWorkScope mark(!interactive);
      Connection c = file_.open();
      detail::GateTurn turn = c.write_turn();
      order_.note(name);
    });
    ASSERT_TRUE(support::eventually([&] { return waiting_writers(holder_) == before + 1; }));
  }

  // An interactive writer that waits the whole busy time-out behind the
  // turn held, and gives up.
  void wait_out() {
    const std::size_t before = waiting_writers(holder_);
    std::thread gives_up([this] {
      Connection c = file_.open();
      detail::GateTurn turn = c.write_turn();
    });
    ASSERT_TRUE(support::eventually([&] { return waiting_writers(holder_) == before + 1; }));
    gives_up.join();
    EXPECT_EQ(waiting_writers(holder_), before);
  }

  std::vector<std::string> release_and_wait() {
    held_.release();
    for (auto& t : threads_) t.join();
    threads_.clear();
    return order_.names();
  }

 private:
  const GateFile& file_;
  Connection holder_;
  detail::GateTurn held_;
  TurnOrder order_;
  std::vector<std::thread> threads_;
};

// The interactive writers go first, in order of arrival; the background
// writers then take the turn as they find it free.
TEST(WriteGate, AFreedTurnGoesToTheInteractiveWritersWaitingBeforeTheBackgroundOnes) {
  GateFile file;
  QueuedWriters writers(file);
  writers.queue("drain", false);
  writers.queue("pull", false);
  writers.queue("sale", true);
  writers.queue("refund", true);
  const std::vector<std::string> order = writers.release_and_wait();
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "sale");
  EXPECT_EQ(order[1], "refund");
  EXPECT_EQ(std::set<std::string>(order.begin() + 2, order.end()), (std::set<std::string>{"drain", "pull"}));
}

// Under a steady stream of interactive writers a waiting background writer
// still has its turn, after at most INTERACTIVE_TURNS_AHEAD of them.
TEST(WriteGate, ABackgroundWriterWaitsForAtMostSoManyInteractiveTurns) {
  GateFile file;
  QueuedWriters writers(file);
  writers.queue("drain", false);
  std::vector<std::string> expected;
  for (int i = 0; i <= INTERACTIVE_TURNS_AHEAD; ++i) {
    writers.queue("sale " + std::to_string(i), true);
    expected.push_back("sale " + std::to_string(i));
  }
  expected.insert(expected.end() - 1, "drain");
  EXPECT_EQ(writers.release_and_wait(), expected);
}

// A writer that waited the whole busy time-out goes on without the turn (and
// SQLite decides) and leaves the queue: the writers that queue after it are
// served as if it had never come.
TEST(WriteGate, AWriterThatGaveUpLeavesTheQueue) {
  GateFile file;
  QueuedWriters writers(file);
  writers.wait_out();
  writers.queue("drain", false);
  writers.queue("sale", true);
  EXPECT_EQ(writers.release_and_wait(), (std::vector<std::string>{"sale", "drain"}));
}

// The turn is re-entrant on its thread: a nested turn neither waits nor
// frees the gate when it ends.
TEST(WriteGate, ANestedTurnOfTheHolderNeitherWaitsNorFreesTheGate) {
  GateFile file;
  Connection holder = file.open();
  detail::GateTurn outer = holder.write_turn();
  std::optional<detail::GateTurn> inner(holder.write_turn());
  std::atomic<bool> took{false};
  std::thread other([&] {
    Connection c = file.open();
    detail::GateTurn turn = c.write_turn();
    took = true;
  });
  ASSERT_TRUE(support::eventually([&] { return waiting_writers(holder) == 1; }));
  inner.reset();
  EXPECT_EQ(waiting_writers(holder), 1u) << "the outer turn still holds the gate";
  EXPECT_FALSE(took.load());
  outer.release();
  other.join();
  EXPECT_TRUE(took.load());
}


// A long run of writes that lets the waiting writers in waits for the ones
// that wait when it asks, not for those that keep coming after them (a
// sale's uploads behind the sale): here another writer always waits until
// the run has gone on, or a second has passed.
TEST(WriteGate, LettingTheWaitingWritersInWaitsOnlyForThoseWaitingThen) {
  GateFile file;
  Connection run = file.open();
  Connection holder = file.open();
  std::optional<detail::GateTurn> held(holder.write_turn());
  std::atomic<bool> run_went_on{false};
  std::atomic<bool> went_on_in_time{false};
  std::thread last;
  // The first writer, once it has the turn, keeps it until a third one
  // waits behind the second.
  std::thread first([&] {
    Connection c = file.open();
    detail::GateTurn turn = c.write_turn();
    last = std::thread([&] {
      Connection other = file.open();
      detail::GateTurn its = other.write_turn();
    });
    EXPECT_TRUE(support::eventually([&] { return waiting_writers(c) == 2; }));
  });
  ASSERT_TRUE(support::eventually([&] { return waiting_writers(run) == 1; }));
  std::thread lets_in([&] {
    run.let_waiting_writers_in(std::chrono::seconds(3));
    run_went_on = true;
  });
  // The run asks while only the first writer waits; the second comes after.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread second([&] {
    Connection c = file.open();
    detail::GateTurn turn = c.write_turn();
    went_on_in_time = support::eventually([&] { return run_went_on.load(); }, std::chrono::seconds(1));
  });
  ASSERT_TRUE(support::eventually([&] { return waiting_writers(run) == 2; }));
  held.reset();
  first.join();
  second.join();
  last.join();
  lets_in.join();
  EXPECT_TRUE(went_on_in_time.load()) << "the run waited for the writers that came after it asked";
}

// ---- checkpoints ----

// A thread marked as running work nobody awaits, alive until the end of the
// scope (none for no kind); `commit` makes it commit a row on a connection
// of its own.
class MarkedThread {
 public:
  MarkedThread(const GateFile& file, std::optional<runtime::WorkKind> kind) : file_(file) {
    if (!kind) return;
    thread_ = std::thread([this, kind] {
      std::optional<runtime::JobWorkScope> job;
      std::optional<runtime::BackgroundWorkScope> background;
      if (*kind == runtime::WorkKind::Job) job.emplace();
      if (*kind == runtime::WorkKind::Background) background.emplace();
      Connection c = file_.open();
      std::unique_lock lock(mutex_);
      ready_ = true;
      changed_.notify_all();
      for (;;) {
        changed_.wait(lock, [this] { return stop_ || commits_ > 0; });
        if (commits_ == 0) break;
        EXPECT_TRUE(c.execute("INSERT INTO blobs (b) VALUES (x'00')").has_value());
        --commits_;
        changed_.notify_all();
      }
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~MarkedThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  MarkedThread(const MarkedThread&) = delete;
  MarkedThread& operator=(const MarkedThread&) = delete;

  void commit() {
    std::unique_lock lock(mutex_);
    ++commits_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return commits_ == 0; });
  }

 private:
  const GateFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  int commits_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// A file whose log is written by a command's connection (of this thread).
class LogFile {
 public:
  LogFile() : writer_(file_.open()) {
    EXPECT_TRUE(writer_.execute("PRAGMA synchronous = OFF; CREATE TABLE blobs (b BLOB)").has_value());
    auto size = writer_.query_one("PRAGMA page_size", [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(size.has_value());
    frame_ = size.value_or(4096) + 24;
  }
  const GateFile& file() const { return file_; }

  // About `pages` pages of the log, in commits of about ten pages.
  void write_pages(int pages) {
    for (int i = 0; i < pages / 10; ++i) {
      ASSERT_TRUE(writer_.execute("INSERT INTO blobs (b) VALUES (zeroblob(36000))").has_value());
    }
  }

  // The longest the log has been, in pages: after a complete checkpoint
  // SQLite writes it again from its start, and never shortens the file.
  std::int64_t longest_log() const {
    return static_cast<std::int64_t>(fs::file_size(file_.path() + "-wal") - 32) / frame_;
  }

 private:
  GateFile file_;
  Connection writer_;
  std::int64_t frame_ = 0;
};

// A command's commits copy the log back at SQLite's mark of 1000 pages only
// while nothing else runs; while a job or background work runs they leave
// it, up to the bound past which any commit does it.
TEST(Checkpoints, ACommandsCommitLeavesTheCopyToTheWorkNobodyAwaits) {
  struct Case {
    const char* name;
    std::optional<runtime::WorkKind> running;
    int pages;
    std::int64_t at_least;
    std::int64_t at_most;
  };
  const Case cases[] = {
      {"nothing else runs", std::nullopt, 3000, 900, 1100},
      {"a job runs", runtime::WorkKind::Job, 3000, 2900, 3500},
      {"background work runs", runtime::WorkKind::Background, 3000, 2900, 3500},
      {"past the bound", runtime::WorkKind::Job, 10000, LOG_HARD_PAGES - 100, LOG_HARD_PAGES + 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFile log;
    MarkedThread other(log.file(), c.running);
    log.write_pages(c.pages);
    EXPECT_GE(log.longest_log(), c.at_least);
    EXPECT_LE(log.longest_log(), c.at_most);
  }
}

// A transaction whose commit asks for the copy makes it as it gives its turn
// back, before the commit returns: also inside a turn its thread already
// held, since by that turn's end the connection may be another thread's.
TEST(Checkpoints, ACommitsCopyIsMadeBeforeTheCommitReturns) {
  for (const bool inside_an_outer_turn : {false, true}) {
    SCOPED_TRACE(inside_an_outer_turn ? "inside an outer turn" : "in its own turn");
    LogFile log;
    Connection holder = log.file().open();
    std::optional<detail::GateTurn> outer;
    if (inside_an_outer_turn) outer.emplace(holder.write_turn());
    {
      Connection c = log.file().open();
      auto tx = Transaction::begin(c, TransactionKind::Immediate);
      ASSERT_TRUE(tx.has_value()) << tx.error().text();
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(c.execute("INSERT INTO blobs (b) VALUES (zeroblob(36000))").has_value());
      }
      ASSERT_TRUE(tx->commit().has_value());
    }
    const std::int64_t committed = log.longest_log();
    EXPECT_GE(committed, 1500);  // past the mark of 1000 pages
    log.write_pages(500);  // from the log's start again once it was copied back whole
    EXPECT_EQ(log.longest_log(), committed) << "the copy the commit asked for was not made";
  }
}

// A file with a pool has its log copied back by the pool's copier, on a
// connection of its own: also while a job runs, when a command's commit
// would leave the copy, so that no commit past the mark copies it inside
// its turn (in a long hang the log otherwise reached the bound, and a sale
// paid for the copy of eight thousand pages with every writer waiting).
TEST(Checkpoints, APoolsFileIsCopiedBackByItsCopierWhileAJobRuns) {
  LogFile log;
  const std::size_t empty = fs::file_size(log.file().path());
  auto pool = Pool::create(PoolOptions{.path = log.file().path()});
  ASSERT_TRUE(pool.has_value()) << pool.error().text();
  MarkedThread job(log.file(), runtime::WorkKind::Job);
  {
    auto lease = (*pool)->acquire_writer();
    ASSERT_TRUE(lease.has_value()) << lease.error().text();
    for (int i = 0; i < 120; ++i) {
      ASSERT_TRUE((*lease)->execute("INSERT INTO blobs (b) VALUES (zeroblob(36000))").has_value());
    }
  }
  EXPECT_GE(log.longest_log(), 1000);
  // The pages copied back make the database file itself grow.
  EXPECT_TRUE(support::eventually([&] { return fs::file_size(log.file().path()) > empty + 1000 * 4096; },
                                  std::chrono::seconds(20)))
      << "the log was not copied back";
  pool->reset();
}

// The work nobody awaits copies the log back at its own commit, but not
// while a command's writer waits at the gate.
TEST(Checkpoints, TheWorkNobodyAwaitsCopiesTheLogWhenNoCommandWaits) {
  for (const bool command_waits : {false, true}) {
    SCOPED_TRACE(command_waits ? "a command's writer waits" : "nobody waits");
    LogFile log;
    MarkedThread job(log.file(), runtime::WorkKind::Job);
    log.write_pages(2000);
    const std::int64_t before = log.longest_log();
    {
      // A command's writer waits for a turn held by this thread while the
      // job commits (fixed SQL run with execute, which takes no turn).
      Connection holder = log.file().open();
      std::optional<detail::GateTurn> held;
      std::thread waiter;
      if (command_waits) {
        held.emplace(holder.write_turn());
        waiter = std::thread([&log] {
          Connection c = log.file().open();
          detail::GateTurn turn = c.write_turn();
        });
        ASSERT_TRUE(support::eventually([&] { return waiting_writers(holder) == 1; }));
      }
      job.commit();
      held.reset();
      if (waiter.joinable()) waiter.join();
    }
    // A log copied back is written again from its start.
    log.write_pages(1000);
    if (command_waits) {
      EXPECT_GE(log.longest_log(), before + 900);
    } else {
      EXPECT_LE(log.longest_log(), before + 10);
    }
  }
}

}  // namespace
// A pool's file keeps a short log across thousands of commits made as a
// till makes them (durable commits on the writer, a reader reading the whole
// time on a connection of its own): the copier copies the log back and has
// it written again from its start. Also when the copier cannot start its
// thread or open its connection: the commits copy it then, and the console
// says why, once. The bound holds whatever the threads' timing: a copier
// that falls behind leaves the log to the commits at LOG_HARD_PAGES (a few
// commits more may come in while the reader's last read ends). Before, the
// log of a reading till was never written again from its start.
TEST(Checkpoints, APoolsLogStaysShortWhileAReaderReadsAndWhenItsCopierCannotRun) {
  struct Case {
    const char* name;
    testing::CopierFault fault;
    const char* line;  // what the console says, or null for nothing
  };
  const Case cases[] = {
      {"the copier copies", testing::CopierFault::None, nullptr},
      {"no thread", testing::CopierFault::NoThread, "no tiene un hilo propio"},
      {"no connection", testing::CopierFault::NoConnection, "no tiene una conexión propia"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::CapturedOutput console;
    testing::set_log_copier_fault(c.fault);
    LogFile log;
    auto pool = Pool::create(PoolOptions{.path = log.file().path()});
    ASSERT_TRUE(pool.has_value()) << pool.error().text();
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::thread reader([&] {
      auto lease = (*pool)->acquire();
      ASSERT_TRUE(lease.has_value()) << lease.error().text();
      while (!stop.load()) {
        EXPECT_TRUE((*lease)->query_one("SELECT count(*) FROM blobs", [](const Row& r) { return r.int64(0); }).has_value());
        reads.fetch_add(1);
      }
    });
    std::int64_t longest = 0;
    for (int i = 0; i < 4000; ++i) {
      auto lease = (*pool)->acquire_writer();
      ASSERT_TRUE(lease.has_value()) << lease.error().text();
      auto tx = Transaction::begin(**lease, TransactionKind::Immediate);
      ASSERT_TRUE(tx.has_value()) << tx.error().text();
      ASSERT_TRUE((*lease)->execute("INSERT INTO blobs (b) VALUES (zeroblob(9000))").has_value());
      ASSERT_TRUE(tx->commit().has_value());
      if (i % 50 == 0) longest = std::max(longest, log.longest_log());
    }
    stop = true;
    reader.join();
    longest = std::max(longest, log.longest_log());
    EXPECT_GT(reads.load(), 0);
    // About 12,000 pages were written in all; a commit writes 3 or 4.
    EXPECT_LE(longest, LOG_HARD_PAGES + 100) << "the log was not copied back";
    pool->reset();
    testing::set_log_copier_fault(testing::CopierFault::None);
    int said = 0;
    for (const auto& line : console.plain_lines(support::CapturedOutput::Stream::Err)) {
      if (line.find("El registro de db.sqlite") != std::string::npos) ++said;
      if (c.line != nullptr && line.find("El registro de db.sqlite") != std::string::npos) {
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
      }
    }
    EXPECT_EQ(said, c.line != nullptr ? 1 : 0) << "the console says why once";
  }
}

}  // namespace belmo::db
