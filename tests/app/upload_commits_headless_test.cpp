// What a sale answered and uploaded costs the business's database, seen
// from outside: `belmo --headless` against the fake backend, the commits
// counted in the file's write-ahead log. A sale made signed in is written
// once (the sale), stamped once before its request leaves (the first-send
// stamp), and settled once: the sale marked synced, its row removed and its
// deductions placed at the seq of the reply, all in one commit.
#include "settled_signed_in_till.hpp"

#include "support/fake_api_routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace belmo::app::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::uint32_t wal_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// The log as it stands: which generation of it (the salts of its header,
// new at each restart after a checkpoint) and how many commits that
// generation holds (frames of its salts whose header gives the size of the
// database after a commit).
struct WalCommits {
  std::uint64_t generation = 0;
  std::size_t commits = 0;
};

std::optional<WalCommits> read_wal_commits(const std::filesystem::path& wal) {
  std::ifstream in(wal, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr std::size_t kHeader = 32;
  constexpr std::size_t kFrameHeader = 24;
  if (bytes.size() < kHeader) return std::nullopt;
  const std::uint32_t page_size = wal_u32(&bytes[8]);
  if (page_size < 512) return std::nullopt;
  const std::uint32_t salt1 = wal_u32(&bytes[16]);
  const std::uint32_t salt2 = wal_u32(&bytes[20]);
  WalCommits out;
  out.generation = (std::uint64_t{salt1} << 32) | salt2;
  for (std::size_t at = kHeader; at + kFrameHeader + page_size <= bytes.size(); at += kFrameHeader + page_size) {
    const unsigned char* frame = &bytes[at];
    if (wal_u32(frame + 8) != salt1 || wal_u32(frame + 12) != salt2) break;  // the end of this generation
    if (wal_u32(frame + 4) != 0) ++out.commits;
  }
  return out;
}

using UploadingTill = SettledSignedInTill;

TEST(UploadCommitsHeadlessTest, ASaleAnsweredAndUploadedCommitsThreeTimesWithItsPlaceInTheSettlement) {
  UploadingTill till;
  const std::filesystem::path wal = till.database.string() + "-wal";
  constexpr int kSales = 6;
  // A checkpoint may restart the log in the middle of a measure: that one
  // is taken again.
  std::optional<std::size_t> commits;
  std::vector<std::string> ids;
  for (int attempt = 0; attempt < 3 && !commits; ++attempt) {
    const std::optional<WalCommits> before = read_wal_commits(wal);
    ASSERT_TRUE(before) << "no log at " << wal;
    for (int i = 0; i < kSales; ++i) {
      const json created = ask_command(till.child, "create_sale", coffee_sale_args(1));
      ASSERT_TRUE(created.contains("ok")) << created.dump();
      ids.push_back(created["ok"]["id"]);
      // Each sale answered and uploaded before the next is made.
      ASSERT_TRUE(till.queue_empty(20s)) << till.child.console();
    }
    const std::optional<WalCommits> after = read_wal_commits(wal);
    ASSERT_TRUE(after);
    if (after->generation == before->generation) commits = after->commits - before->commits;
  }
  ASSERT_TRUE(commits) << "the log restarted in every measure";

  for (const std::string& id : ids) {
    EXPECT_EQ(till.resources.sale_arrival_count("biz-1", id), 1) << id;
    // Placed at its reply's seq with the settlement.
    EXPECT_EQ(sql_number(till.database, "SELECT COUNT(*) FROM sale_stock_effects WHERE sale_id = '" + id +
                                            "' AND seq IS NOT NULL AND seq > 0"),
              1)
        << id;
    EXPECT_EQ(sql_number(till.database, "SELECT COUNT(*) FROM sales WHERE id = '" + id + "' AND synced_at IS NOT NULL"),
              1)
        << id;
  }
  // The sale, its stamp, its settlement: three a sale. A placement in a
  // transaction of its own made four. A pass that a change outside the sale
  // set off may add one now and then.
  EXPECT_LE(*commits, static_cast<std::size_t>(3 * kSales + 2)) << till.child.console();
}

}  // namespace
}  // namespace belmo::app::test
