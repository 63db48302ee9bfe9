#include "db/connection.hpp"
#include "db/write_gate.hpp"
#include "runtime/background.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace belmo::db
