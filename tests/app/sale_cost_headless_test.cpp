// What a signed-out sale costs on the disk, seen from outside: `belmo
// --headless` recording sales one after another, its syncs and reads of the
// business's database.sqlite and of its log counted inside the process
// (io_count_preload.c), and the log's length read after every sale. A sale
// makes its own durable commit and reads a page or two; copying the log
// back costs a few syncs now and then, not a few every sale, and the log
// stays short. (A copier that cannot start or open its connection is
// tested with the pool, tests/db/write_gate_test.cpp: how many descriptors a
// till needs at a given moment depends on what its background work has
// open, so a limit here would fail a sale as often as the copier.)
#include "headless_child.hpp"
#include "io_counts.h"

#include "db/connection.hpp"
#include "support/temp_app_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <map>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace belmo::app::test {
namespace {

namespace fs = std::filesystem;

// The child's counts, read through the file it maps.
class IoCounts {
 public:
  explicit IoCounts(fs::path path) : path_(std::move(path)) {}
  belmo_io_counts read() const {
    belmo_io_counts counts{};
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return counts;
    void* map = ::mmap(nullptr, sizeof counts, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return counts;
    const auto* shared = static_cast<const belmo_io_counts*>(map);
    counts.file_syncs = __atomic_load_n(&shared->file_syncs, __ATOMIC_RELAXED);
    counts.log_syncs = __atomic_load_n(&shared->log_syncs, __ATOMIC_RELAXED);
    counts.file_reads = __atomic_load_n(&shared->file_reads, __ATOMIC_RELAXED);
    counts.log_reads = __atomic_load_n(&shared->log_reads, __ATOMIC_RELAXED);
    ::munmap(map, sizeof counts);
    return counts;
  }

 private:
  fs::path path_;
};

std::uintmax_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

TEST(SaleCostHeadlessTest, ASignedOutSaleMakesItsOwnSyncAndTheLogStaysShort) {
  support::TempAppDir app;
  const fs::path counts_file = app.root() / "io-counts";
  std::map<std::string, std::string> env = {{"BELMO_API_BASE_URL", "http://127.0.0.1:9/api/"},
                                            {"LD_PRELOAD", BELMO_IO_COUNT_PRELOAD},
                                            {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                                            {"BELMO_TEST_IO_COUNTS", counts_file.string()},
                                            {"BELMO_TEST_IO_COUNT_NAME", "database.sqlite"}};
  HeadlessChild child{app.root().string(), env};
  open_local_business(child, "biz-1");
  const fs::path database = app.app_dir() / "businesses" / "biz-1" / "database.sqlite";
  seed_coffee_product(database);
  const fs::path log = database.string() + "-wal";

  auto sale = [&](int n) {
    const auto reply = ask_command(child, "create_sale", coffee_sale_args(1 + n % 3));
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  };
  for (int i = 0; i < 20; ++i) sale(i);  // the statements and pages of a sale, once
  const belmo_io_counts before = IoCounts(counts_file).read();
  constexpr int kSales = 3000;
  std::uintmax_t longest = 0;
  for (int i = 0; i < kSales; ++i) {
    sale(i);
    if (HasFatalFailure()) return;
    longest = std::max(longest, size_of(log));
  }
  const belmo_io_counts after = IoCounts(counts_file).read();
  const double syncs = static_cast<double>(after.file_syncs + after.log_syncs - before.file_syncs - before.log_syncs) / kSales;
  const double reads = static_cast<double>(after.file_reads + after.log_reads - before.file_reads - before.log_reads) / kSales;
  const std::string seen = fmt::format("{:.3f} syncs and {:.3f} reads a sale ({} of the file, {} of the log); longest log {} bytes",
                                       syncs, reads, after.file_syncs - before.file_syncs, after.log_syncs - before.log_syncs, longest);
  // Before the copier kept its connection and restarted the log: 1.9 syncs
  // and 20 reads a sale, and a log of 220 MB after these sales.
  EXPECT_LE(syncs, 1.2) << seen;
  EXPECT_LE(reads, 4.0) << seen;
  EXPECT_LE(longest, static_cast<std::uintmax_t>(db::LOG_HARD_PAGES + 100) * (4096 + 24)) << seen;
  EXPECT_GT(longest, 0u) << seen;
  child.close_input();
  EXPECT_EQ(child.wait_exit(), 0);
  EXPECT_EQ(child.console().find("El registro de database.sqlite no tiene"), std::string::npos);
}

}  // namespace
}  // namespace belmo::app::test
