/*
 * Checks that generated version 4 ids are well formed and differ between calls, threads and a
 * forked child, and that is_uuid takes only the 36-character hyphenated text, in either letter
 * case. The keys_drawn() counter shows when a thread goes to the system for randomness: for its
 * first id, and not for later ones.
 */
#include "util/uuid.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belmo::util {
namespace {

TEST(NewUuidV4, IsLowerCaseHyphenatedWithVersionAndVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    // The variant sits in the top two bits of this digit, fixed to binary 10, which leaves 8, 9, a
    // or b.
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_TRUE(is_uuid(id)) << id;
  }
}

TEST(NewUuidV4, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // No lock is needed: the outer vector has its full size already, and each thread appends only
    // to the inner vector at its own index.
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kEach; ++i) made[static_cast<size_t>(t)].push_back(new_uuid_v4());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : made) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(NewUuidsV4, GivesCountDistinctVersion4Ids) {
  EXPECT_TRUE(new_uuids_v4(0).empty());
  const std::vector<std::string> ids = new_uuids_v4(500);
  ASSERT_EQ(ids.size(), 500u);
  for (const std::string& id : ids) {
    ASSERT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

TEST(NewUuidsV4, DrawFromTheSystemOnceAThread) {
  (void)new_uuid_v4();
  // Read after this thread has made an id, so its own first draw is already counted.
  const std::uint64_t before = testing::keys_drawn();
  for (int i = 0; i < 2000; ++i) {
    (void)new_uuid_v4();
    (void)new_uuids_v4(3);
  }
  (void)new_uuids_v4(40);  // more than fit the inline buffer
  EXPECT_EQ(testing::keys_drawn(), before);
  std::thread([] { (void)new_uuid_v4(); }).join();
  EXPECT_EQ(testing::keys_drawn(), before + 1);
}

// The id made before fork() gives the parent generator state for the child to inherit.
TEST(NewUuidV4, AChildOfForkDoesNotRepeatItsParentsIds) {
  (void)new_uuid_v4();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = new_uuid_v4();
    const bool written = write(fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
    // Leaves without running the test runner's exit handlers or flushing its copied output buffers
    // a second time.
    _exit(written ? 0 : 1);
  }
  // With the parent's write end closed, read() below returns 0 instead of waiting forever if the
  // child dies without writing.
  close(fds[1]);
  const std::string parent = new_uuid_v4();
  std::string from_child(36, '\0');
  ASSERT_EQ(read(fds[0], from_child.data(), from_child.size()), 36);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(is_uuid(from_child)) << from_child;
  EXPECT_NE(from_child, parent);
}

TEST(IsUuid, AcceptsOnlyTheHyphenatedForm) {
  EXPECT_TRUE(is_uuid("3F2B8C1E-9A4D-4E7F-B2C5-0D1E6A7B8C9F"));
  EXPECT_TRUE(is_uuid("00000000-0000-0000-0000-000000000000"));
  // The braced entry is 36 characters long too, so a check of the length alone would let it
  // through.
  for (const char* bad : {"", "3f2b8c1e9a4d4e7fb2c50d1e6a7b8c9f", "3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c9", "3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c9fa",
                          "3f2b8c1e-9a4d-4e7f-b2c5_0d1e6a7b8c9f", "3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c9g",
                          "{3f2b8c1e-9a4d-4e7f-b2c5-0d1e6a7b8c}"}) {
    EXPECT_FALSE(is_uuid(bad)) << bad;
  }
}

}  // namespace
}  // namespace belmo::util
