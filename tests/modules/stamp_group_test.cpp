// The first-send stamps committed in groups: the pushes that come while a
// stamp commit runs share the next one, and none returns (so none sends its
// request) before the commit that holds its stamp has returned.
#include "modules/sales/stamp_group.hpp"

#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace belmo::sales {
namespace {

// The commits the groups made, each held until the test lets it end
// (`let_go`).
class Commits {
 public:
  StampCommit commit() {
    return [this](const std::vector<std::string>& ids) -> std::optional<std::string> {
      std::unique_lock lock(mutex_);
      groups_.push_back(ids);
      for (const std::string& id : ids) {
        // The commit runs while its members still wait.
        if (returned_.contains(id)) early_ = true;
      }
      changed_.notify_all();
      const std::size_t n = groups_.size();
      changed_.wait(lock, [this, n] { return may_end_ >= n; });
      return failure_;
    };
  }
  // Lets the commits up to the `n`th (from 1) end.
  void let_go(std::size_t n) {
    std::lock_guard lock(mutex_);
    may_end_ = n;
    changed_.notify_all();
  }
  void fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  void returned(const std::string& id, std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    returned_.insert(id);
    errors_[id] = std::move(error);
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return groups_.size();
  }
  bool has_returned(const std::string& id) {
    std::lock_guard lock(mutex_);
    return returned_.contains(id);
  }
  std::vector<std::set<std::string>> groups() {
    std::lock_guard lock(mutex_);
    std::vector<std::set<std::string>> out;
    for (const auto& g : groups_) out.emplace_back(g.begin(), g.end());
    return out;
  }
  std::map<std::string, std::optional<std::string>> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  bool any_returned_before_its_commit() {
    std::lock_guard lock(mutex_);
    return early_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> groups_;
  std::set<std::string> returned_;
  std::map<std::string, std::optional<std::string>> errors_;
  std::optional<std::string> failure_;
  std::size_t may_end_ = 0;
  bool early_ = false;
};

// Pushes of `file` that stamp `ids` on threads of their own, each started
// once the one before waits for its group.
class Pushes {
 public:
  Pushes(StampGroups& groups, Commits& commits) : groups_(groups), commits_(commits) {}
  ~Pushes() { join(); }
  void start(const void* file, const std::string& id) {
    const std::size_t before = groups_.waiting();
    threads_.emplace_back([this, file, id] {
      auto error = groups_.stamp(file, id, commits_.commit());
      commits_.returned(id, std::move(error));
    });
    ASSERT_TRUE(support::eventually([&] { return groups_.waiting() == before + 1; }));
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  StampGroups& groups_;
  Commits& commits_;
  std::vector<std::thread> threads_;
};

TEST(StampGroups, ThePushesThatComeDuringACommitShareTheNextOne) {
  StampGroups groups;
  Commits commits;
  const int file = 0;
  std::thread first([&] { commits.returned("a", groups.stamp(&file, "a", commits.commit())); });
  ASSERT_TRUE(support::eventually([&] { return commits.count() == 1; }));  // a's commit runs, held
  {
    Pushes pushes(groups, commits);
    for (const char* id : {"b", "c", "d"}) pushes.start(&file, id);
    EXPECT_EQ(groups.waiting(), 3u);
    for (const char* id : {"a", "b", "c", "d"}) EXPECT_FALSE(commits.has_returned(id)) << id;
    commits.let_go(1);
    first.join();
    // b, c and d's commit runs: none of them goes before it ends.
    ASSERT_TRUE(support::eventually([&] { return commits.count() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char* id : {"b", "c", "d"}) EXPECT_FALSE(commits.has_returned(id)) << id;
    commits.let_go(2);
    pushes.join();
  }
  EXPECT_EQ(commits.groups(), (std::vector<std::set<std::string>>{{"a"}, {"b", "c", "d"}}));
  EXPECT_FALSE(commits.any_returned_before_its_commit());
  for (const auto& [id, error] : commits.errors()) EXPECT_FALSE(error.has_value()) << id;
}

// A failed commit is told to every member of its group, and only to them; a
// push of another file is not written in this file's commit.
TEST(StampGroups, AFailureReachesEveryMemberAndAGroupHoldsOneFile) {
  StampGroups groups;
  Commits commits;
  const int file = 0;
  const int other_file = 0;
  std::thread first([&] { commits.returned("a", groups.stamp(&file, "a", commits.commit())); });
  ASSERT_TRUE(support::eventually([&] { return commits.count() == 1; }));
  {
    Pushes pushes(groups, commits);
    pushes.start(&file, "b");
    pushes.start(&other_file, "x");
    pushes.start(&file, "c");
    commits.fail_with("disco lleno");
    commits.let_go(3);
    first.join();
    pushes.join();
  }
  const auto made = commits.groups();
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], (std::set<std::string>{"a"}));
  const std::set<std::set<std::string>> rest(made.begin() + 1, made.end());
  EXPECT_EQ(rest, (std::set<std::set<std::string>>{{"b", "c"}, {"x"}}));
  for (const auto& [id, error] : commits.errors()) EXPECT_EQ(error, "disco lleno") << id;
}

// An exception out of the commit reaches the push that led the group, after
// its members were told; the next push leads a group of its own.
TEST(StampGroups, AThrowingCommitFailsItsGroupAndFreesTheNext) {
  StampGroups groups;
  const int file = 0;
  EXPECT_THROW(groups.stamp(&file, "a", [](const std::vector<std::string>&) -> std::optional<std::string> {
    throw std::runtime_error("sin memoria");
  }),
               std::runtime_error);
  std::vector<std::string> written;
  auto error = groups.stamp(&file, "b", [&](const std::vector<std::string>& ids) {
    written = ids;
    return std::optional<std::string>();
  });
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(written, (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace belmo::sales
