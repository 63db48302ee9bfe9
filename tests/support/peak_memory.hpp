// The resident memory of a process, from its /proc status file, for tests
// that hold a piece of work to a bound of memory. Header-only: it reports
// through GoogleTest, which only the test programs link.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace belmo::support {

// A "kB" field of a status file ("/proc/self/status", "/proc/<pid>/status"),
// such as "VmRSS:" or "VmHWM:", in bytes; 0 when it is not there.
inline std::size_t status_bytes(const std::string& status_file, std::string_view field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}

// How far this process's resident memory rose above where it stood while
// `run` ran. The peak is reset first, so an earlier test's peak cannot hide
// this one's (a test failure when it could not be).
inline std::size_t own_peak_growth(const std::function<void()>& run) {
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t before = status_bytes("/proc/self/status", "VmRSS:");
  EXPECT_LE(status_bytes("/proc/self/status", "VmHWM:"), before + (std::size_t{16} << 20))
      << "the peak could not be reset";
  run();
  const std::size_t peak = status_bytes("/proc/self/status", "VmHWM:");
  return peak > before ? peak - before : 0;
}

}  // namespace belmo::support
