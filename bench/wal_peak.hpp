// The largest size each SQLite log of a business folder reached during a
// benchmark: database.sqlite-wal, sales.sqlite-wal and sync.sqlite-wal,
// each the size of the file, kept as a maximum over every look. A log that
// was never there stays at 0. The file is never opened, so a look leaves the
// till's locks and its cache alone; and only its size is asked for, not its
// times, so a look leaves the till's syncs alone too (see file_bytes).
//
// WalPeaks is looked at by the driver where it knows a commit was just made
// (after each answered sale, after each settled upload), which is exact for
// that commit; WalSampler looks on a thread of its own every few
// milliseconds, for drivers that cannot see the commits (a drain or a pull
// inside one call), and tells its own CPU so that a driver can leave it out
// of the till's.
//
// fields() writes "wal_peak_bytes=N wal_page_size=P sales_wal_peak_bytes=N
// sales_wal_page_size=P sync_wal_peak_bytes=N sync_wal_page_size=P" (with
// `separator` "=" or " ", and "\n" between pairs for the "name value"
// outputs). The page size is that of the database the log belongs to, read
// from its file header, so that the size can be shown in pages as well.
#pragma once

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace belmo_bench {

// The size in bytes of `path`, 0 when it is not there. Only the size is
// asked for: a kernel with fine-grained file times gives a file whose
// change time was just read a new one at its next write, and marks the
// inode dirty for it, so a stat() after every commit would have the log's
// next sync write its inode too, a disk write the till does not make when
// nobody looks (about one a sale, seen as ext4_write_inode in fdatasync).
inline long long file_bytes(const std::string& path) {
  struct statx info {};
  if (statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_SIZE, &info) != 0) return 0;
  if ((info.stx_mask & STATX_SIZE) == 0) return 0;
  return static_cast<long long>(info.stx_size);
}

// The page size of the SQLite database `path` (the big-endian 16 bits at
// offset 16 of its header, 1 standing for 65536), 0 when it cannot be read.
inline long long database_page_size(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return 0;
  unsigned char header[18] = {};
  const bool read = std::fread(header, 1, sizeof header, file) == sizeof header;
  std::fclose(file);
  if (!read) return 0;
  const long long size = (static_cast<long long>(header[16]) << 8) | header[17];
  return size == 1 ? 65536 : size;
}

class WalPeaks {
 public:
  static constexpr std::array<const char*, 3> kDatabases = {"database.sqlite", "sales.sqlite", "sync.sqlite"};
  static constexpr std::array<const char*, 3> kPrefixes = {"", "sales_", "sync_"};

  explicit WalPeaks(std::string folder) : folder_(std::move(folder)) {}

  // One look at every log.
  void look() {
    for (std::size_t i = 0; i < kDatabases.size(); ++i) {
      const long long bytes = file_bytes(folder_ + "/" + kDatabases[i] + "-wal");
      long long seen = peak_[i].load(std::memory_order_relaxed);
      while (bytes > seen && !peak_[i].compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
      }
    }
  }

  long long peak(std::size_t database) const { return peak_[database].load(std::memory_order_relaxed); }

  std::string fields(const char* separator = "=", const char* between = " ") const {
    std::string out;
    for (std::size_t i = 0; i < kDatabases.size(); ++i) {
      const std::string prefix = kPrefixes[i];
      const long long page = database_page_size(folder_ + "/" + kDatabases[i]);
      out += (i ? between : "") + prefix + "wal_peak_bytes" + separator + std::to_string(peak(i)) + between + prefix +
             "wal_page_size" + separator + std::to_string(page);
    }
    return out;
  }

 private:
  std::string folder_;
  std::array<std::atomic<long long>, 3> peak_{};
};

// Looks at `peaks` every `period` until destroyed (and once more then).
class WalSampler {
 public:
  WalSampler(WalPeaks& peaks, std::chrono::microseconds period) : peaks_(peaks) {
    thread_ = std::thread([this, period] {
      clockid_t clock;
      if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        clock_.store(clock);
        clock_known_ = true;
      }
      ready_ = true;
      while (!stop_.load()) {
        peaks_.look();
        std::this_thread::sleep_for(period);
      }
      peaks_.look();
    });
    while (!ready_.load()) std::this_thread::yield();
  }
  ~WalSampler() {
    stop_ = true;
    thread_.join();
  }
  WalSampler(const WalSampler&) = delete;
  WalSampler& operator=(const WalSampler&) = delete;

  // The sampler thread's CPU so far, in seconds (0 where its clock cannot
  // be read).
  double cpu_seconds() const {
    timespec now{};
    if (!clock_known_.load() || clock_gettime(clock_.load(), &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }

 private:
  WalPeaks& peaks_;
  std::atomic<clockid_t> clock_{};
  std::atomic<bool> clock_known_{false};
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace belmo_bench
